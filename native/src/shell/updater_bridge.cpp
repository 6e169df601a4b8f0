#include "shell/shell_commands.h"

namespace peld::shell {

void run_updater_command(AppHandle&, const std::string& cmd, const nlohmann::json&, EmitToFn, const std::string&,
                         ShellReplyFn reply) {
  reply(false, "Command plugin:updater|" + cmd + " is not available yet");
}

}  // namespace peld::shell

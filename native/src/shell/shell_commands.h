// The window shell's own page interfaces ("plugin:<service>|<command>"), answered after the
// page permissions allowed the call.
#pragma once

#include "core/app_handle.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace peld::manifest {
struct AppDescription;
}

namespace peld::shell {

struct ShellCall {
  std::string command;  // full name, "plugin:window|title"
  nlohmann::json args;
  std::string window_label;  // the calling window
};

using EmitToFn = std::function<void(const std::string& label, const std::string& event, const nlohmann::json& payload)>;
using ShellReplyFn = std::function<void(bool ok, const nlohmann::json& value)>;

// Answers through `reply`, possibly later and from another thread.
void run_shell_command(AppHandle& app, const ShellCall& call, EmitToFn emit_to, ShellReplyFn reply);

// The updater's page interfaces: check, download_and_install (progress is emitted to the
// calling window on the channel the page names).
void run_updater_command(AppHandle& app, const std::string& cmd, const nlohmann::json& args, EmitToFn emit_to,
                         const std::string& window_label, ShellReplyFn reply);

// Runs f later on the GUI thread, from any thread. False (f dropped) once the event loop has
// returned and the application is closing.
bool post_to_gui(std::function<void()> f);

// Facts of the running shell (main thread only).
std::vector<std::string> shell_window_labels();
QWidget* shell_window_widget(const std::string& label);
const manifest::AppDescription* shell_description();

}  // namespace peld::shell

#include "gateway/local_tools.h"

#include "core/logging.h"

#include <fmt/format.h>

namespace peld::gateway {

Task<LocalToolResult> execute_local_tool(std::string tool_name, std::string arguments_json) {
  log::target("peld::gateway::local_tools").info("Executing local tool: {} with args: {}", tool_name, arguments_json);
  co_return LocalToolResult{{}, fmt::format("Unknown local tool: {}", tool_name)};
}

}  // namespace peld::gateway

// The local tools the gateway may ask the desktop to run during a session.
#pragma once

#include "core/runtime.h"

#include <string>

namespace peld::gateway {

// Exactly one of the two texts is non-empty.
struct LocalToolResult {
  std::string result;  // the tool's answer on success
  std::string error;   // the failure text on failure
};

// Runs the named tool with its JSON argument text and answers its result; never fails in
// any other way. No tool is built in yet, so every name answers "Unknown local tool: {}".
Task<LocalToolResult> execute_local_tool(std::string tool_name, std::string arguments_json);

}  // namespace peld::gateway

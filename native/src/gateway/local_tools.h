// The local tools the gateway may ask the desktop to run during a session.
#pragma once

#include "core/runtime.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace peld::gateway {

// Exactly one of the two texts is non-empty, except that a tool handing back a program's
// output answers an empty result when the program printed nothing.
struct LocalToolResult {
  std::string result;  // the tool's answer on success
  std::string error;   // the failure text on failure
};

// The longest text a tool answers: every answer goes back in one gateway message, and the
// gateway takes messages of up to 4 MiB. A longer result or error is cut at a character
// boundary and ends with a line saying so.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{2} << 20;

// Runs the named tool with its JSON argument text and answers its result; never fails in
// any other way. Programs and HTTP requests are awaited without holding a runtime thread;
// `set_timer` leaves a detached timer task behind and answers at once.
Task<LocalToolResult> execute_local_tool(std::string tool_name, std::string arguments_json);

// A reminder's due date cut at every blank, hyphen, colon and capital T; empty pieces kept.
std::vector<std::string> split_due_date(std::string_view due_date);

// Tests: how long one second of a timer lasts (a second unless changed).
void set_timer_second_for_tests(Clock::duration second);
// Tests: the bound of each weather request (30 s unless changed).
void set_weather_bound_for_tests(Clock::duration bound);

}  // namespace peld::gateway

// Running the operating system's programs for the local tools: by name, with an argument
// vector and no shell, both output streams captured, and the wait done on the async
// runtime rather than on one of its threads.
#pragma once

#include "core/runtime.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peld::gateway {

// A run's outcome: the program's trimmed standard output, or a failure text.
struct RunOutcome {
  bool ok = false;
  std::string text;
};

// How long a program may run. The longest a session waits for its answer is 120 s: a tool
// that takes longer can no longer help the session that asked for it.
inline constexpr std::chrono::milliseconds kRunTimeBound{120'000};
// What is kept of each output stream; the rest is read and dropped, and the text says so.
// Far more than any tool answers, and well below the gateway's 4 MiB message limit.
inline constexpr std::size_t kKeptOutputBytes = std::size_t{1} << 20;

// Runs `program` (looked up on PATH) with `arguments`, standard input, working directory and
// environment inherited, in a process group of its own. Failures: "Failed to run {program}:
// {cause}" when it cannot be started (an argument holding a NUL byte included) or waited for,
// or when it runs past kRunTimeBound (it is then killed with every process of its group);
// "{program} error: {stderr}" when it ends with another status than 0 or by a signal. A
// stream longer than kKeptOutputBytes is cut there and ends with a line saying how much the
// program printed. The answer comes when the program ends, even if something it started
// still holds its output; what it started is then left running. Quitting while it runs
// kills its group too.
Task<RunOutcome> run_command(std::string_view program, std::vector<std::string> arguments);

// run_command("osascript", {"-e", script}).
Task<RunOutcome> run_osascript(std::string_view script);

// For the inside of a double-quoted script literal: backslashes doubled, double quotes
// preceded by a backslash, everything else unchanged.
std::string escape_applescript_quotes(std::string_view text);

// Program output as text: invalid UTF-8 replaced by U+FFFD, Unicode white space trimmed
// at both ends.
std::string decode_output(std::string_view bytes);

// Tests: a shorter time bound (nullopt restores kRunTimeBound).
void set_run_time_bound_for_tests(std::optional<std::chrono::milliseconds> bound);
// Tests: watch the program's end as on a kernel without process descriptors (false), or as
// the kernel allows (true, the default).
void set_use_pidfd_for_tests(bool use);

}  // namespace peld::gateway

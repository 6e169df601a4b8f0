// What the two local service programs share: the folder they keep their files in, waiting
// for the signal that ends them, and how they log what clients send.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace peld::localsvc {

// <the program's per-user data folder>/local-services
std::filesystem::path default_data_dir();

// Catches SIGINT and SIGTERM from now on, on whichever thread they arrive.
void catch_stop_signals();
// Waits for SIGINT or SIGTERM.
void wait_for_stop_signal();

// Installs the logger with PELD_LOG's filter: on standard error, or in `file` alone
// (re-created, readable by the user only, as the program keeps its own log).
void install_logging(const std::optional<std::filesystem::path>& file = std::nullopt);

// Text from a client as it may stand in a log line: control characters, backslashes and
// undecodable bytes written as escapes (so no line break can start a line of its own), and
// at most about `max_bytes` of it.
std::string loggable(std::string_view text, std::size_t max_bytes = 320);

}  // namespace peld::localsvc

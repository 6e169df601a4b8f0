// What the two local service programs share: the folder they keep their files in, waiting
// for the signal that ends them, and how they log what clients send.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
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

// A warning that a client can cause with every request or call it makes: the first one is
// logged at once, then at most one line in 10 s, saying how many there were since the last
// line, so that a client making them in a loop cannot fill the log.
class OccasionalWarning {
 public:
  OccasionalWarning(const char* target, const char* what) : target_(target), what_(what) {}
  // `detail` (already loggable) follows the text of the line, when it is written.
  void note(const std::string& detail = {});

 private:
  const char* const target_;
  const char* const what_;
  std::mutex m_;
  std::size_t count_ = 0;
  std::chrono::steady_clock::time_point last_{};
  std::chrono::steady_clock::time_point next_{};
};

}  // namespace peld::localsvc

// Each account's usage as the local speech gateway counts it, kept in one JSON file:
// words dictated, time saved against typing, and the days with at least one session.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace peld::localsvc {

struct UsageFigures {
  std::int64_t streak = 0;               // days in a row with a session, up to today or yesterday
  std::int64_t total_time_saved_ms = 0;  // typing time of the words at 40 per minute, less the speaking time
  std::int64_t total_words = 0;
};

class UsageStats {
 public:
  using Clock = std::chrono::system_clock;

  // Reads the file when it exists. One that does not read as figures starts them afresh,
  // and is set aside (renamed beside itself, with a warning) before the first save, so that
  // whatever it holds is not written over.
  explicit UsageStats(std::filesystem::path file);

  // One finished session of `uid`: the words of its text and how long the user spoke.
  // Answers the failure to save, if any.
  std::optional<std::string> record(const std::string& uid, std::int64_t words, std::int64_t spoken_ms,
                                    Clock::time_point when = Clock::now());
  UsageFigures figures(const std::string& uid, Clock::time_point now = Clock::now()) const;

  // The local calendar day of an instant, "YYYY-MM-DD".
  static std::string day_of(Clock::time_point t);

 private:
  struct Account {
    std::int64_t words = 0;
    std::int64_t saved_ms = 0;
    std::set<std::string> days;
  };
  const std::filesystem::path file_;
  mutable std::mutex m_;
  bool set_aside_first_ = false;
  std::map<std::string, Account> accounts_;
};

}  // namespace peld::localsvc

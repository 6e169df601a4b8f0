// Each account's usage figures as the local speech gateway keeps them.
#include "usage_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using peld::localsvc::UsageStats;
using namespace std::chrono_literals;

namespace {

// Noon of a local calendar day, so that day steps never cross midnight.
UsageStats::Clock::time_point local_noon(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return UsageStats::Clock::from_time_t(std::mktime(&tm));
}

TEST(UsageStats, StreakCountsCalendarDaysUpToTodayOrYesterday) {
  const fs::path file = fs::temp_directory_path() / ("peld-usage-" + std::to_string(::getpid()) + ".json");
  fs::remove(file);
  UsageStats stats(file);
  // 28 March 2027 is a daylight-saving change in much of the world: a 23-hour day.
  for (int d : {20, 26, 27, 28, 29}) ASSERT_FALSE(stats.record("u1", 1, 0, local_noon(2027, 3, d)));
  struct Case {
    int day;
    std::int64_t streak;
  };
  const Case cases[] = {{29, 4}, {30, 4}, {31, 0}, {27, 2}, {21, 1}};
  for (const auto& c : cases) EXPECT_EQ(stats.figures("u1", local_noon(2027, 3, c.day)).streak, c.streak) << c.day;
  EXPECT_EQ(stats.figures("nobody", local_noon(2027, 3, 29)).streak, 0);
  fs::remove(file);
}

TEST(UsageStats, WordsAndTimeSavedAddUpAndSurviveARestart) {
  const fs::path file = fs::temp_directory_path() / ("peld-usage-sum-" + std::to_string(::getpid()) + ".json");
  fs::remove(file);
  {
    UsageStats stats(file);
    ASSERT_FALSE(stats.record("u1", 10, 4'000));   // 10 words typed take 15 s: 11 s saved
    ASSERT_FALSE(stats.record("u1", 1, 5'000));    // slower than typing: nothing saved, nothing lost
    ASSERT_FALSE(stats.record("u2", 3, 0));
  }
  UsageStats again(file);
  auto f = again.figures("u1");
  EXPECT_EQ(f.total_words, 11);
  EXPECT_EQ(f.total_time_saved_ms, 11'000);
  EXPECT_EQ(f.streak, 1);
  EXPECT_EQ(again.figures("u2").total_words, 3);
  fs::remove(file);
}

// A file that does not read as figures may still hold other accounts' figures (written by
// a newer version, or damaged in part): it is moved aside before the first save, never
// written over.
TEST(UsageStats, AFileThatDoesNotReadIsSetAsideNotOverwritten) {
  const fs::path dir = fs::temp_directory_path() / ("peld-usage-aside-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "usage.json";
  const std::string cases[] = {
      "{\"u2\": {\"total_words\": 40, \"total_time_saved_ms\": 1000, \"days\": [\"2027-03-20\"]",
      "{\"u2\": {\"total_words\": \"forty\", \"total_time_saved_ms\": 1000, \"days\": []}}",
      "[1, 2, 3]",
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const auto& damaged : cases) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    std::ofstream(file) << damaged;
    UsageStats stats(file);
    EXPECT_EQ(stats.figures("u2").total_words, 0) << damaged;
    ASSERT_FALSE(stats.record("u1", 3, 0)) << damaged;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind("usage.json.unreadable-", 0) == 0) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u) << damaged;
    std::stringstream kept;
    kept << std::ifstream(aside[0]).rdbuf();
    EXPECT_EQ(kept.str(), damaged);
    EXPECT_EQ(UsageStats(file).figures("u1").total_words, 3) << "the new file reads";
  }
  fs::remove_all(dir);
}

}  // namespace

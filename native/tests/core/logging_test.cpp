/*
 * Checks the log's line format, its per-target level filter, and the installed logger writing to a
 * real file. The first two call the formatting and filter functions directly with fixed input, so
 * they need no logger. The last one installs a process-wide logger, logs through named targets and
 * reads the file back; each install replaces the one before, so its steps depend on their order.
 */
#include "core/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Takes calendar values in UTC: tm counts years from 1900 and months from 0, and timegm ignores
// the local time zone. The added 999 ms show that formatting cuts fractions off, since rounding
// would turn second 07 into 08.
std::chrono::system_clock::time_point at(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(999);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

TEST(LogLine, Form) {
  struct Case {
    spdlog::level::level_enum level;
    std::string target, message, want;
  };
  auto when = at(2026, 1, 31, 9, 5, 7);
  // Level names are padded to five characters, so INFO and WARN are followed by two spaces. Each
  // further line of a message is indented by four spaces.
  std::vector<Case> cases = {
      {spdlog::level::info, "peld", "Peld Desktop starting", "[2026-01-31T09:05:07Z INFO  peld] Peld Desktop starting\n"},
      {spdlog::level::warn, "peld::auth", "w", "[2026-01-31T09:05:07Z WARN  peld::auth] w\n"},
      {spdlog::level::err, "peld::gateway::client", "e", "[2026-01-31T09:05:07Z ERROR peld::gateway::client] e\n"},
      {spdlog::level::debug, "peld", "d", "[2026-01-31T09:05:07Z DEBUG peld] d\n"},
      {spdlog::level::trace, "peld", "t", "[2026-01-31T09:05:07Z TRACE peld] t\n"},
      {spdlog::level::info, "peld", "one\ntwo\nthree", "[2026-01-31T09:05:07Z INFO  peld] one\n    two\n    three\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peld::log::format_line(when, c.level, c.target, c.message, false), c.want) << c.message;
  }
  // Only the presence of an escape sequence is checked, not which colours are chosen.
  auto coloured = peld::log::format_line(when, spdlog::level::info, "peld", "x", true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

TEST(LogFilter, Directives) {
  using spdlog::level::level_enum;
  struct Case {
    std::string filter, target;
    level_enum want;
  };
  // The longest matching target prefix wins, and it matches whole segments: a rule for peld::auth
  // covers peld::auth::token_store but not peld::authx. A bare level is the default for the rest;
  // without one, unmatched targets are off.
  std::vector<Case> cases = {
      {"info", "peld", spdlog::level::info},
      {"warn", "peld::auth", spdlog::level::warn},
      {"TRACE", "peld", spdlog::level::trace},
      {"info,peld::auth=debug", "peld::auth", spdlog::level::debug},
      {"info,peld::auth=debug", "peld::auth::token_store", spdlog::level::debug},
      {"info,peld::auth=debug", "peld::authx", spdlog::level::info},
      {"info,peld::auth=debug", "peld", spdlog::level::info},
      {"peld::gateway=trace", "peld", spdlog::level::off},
      {"peld=warn,peld::gateway::client=trace", "peld::gateway::client", spdlog::level::trace},
      {"peld=warn,peld::gateway::client=trace", "peld::gateway", spdlog::level::warn},
      {"off", "peld", spdlog::level::off},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peld::log::level_for(peld::log::parse_filter(c.filter), c.target), c.want) << c.filter << " / " << c.target;
  }
}

TEST(Logger, FileIsTruncatedAndFilterApplies) {
  auto dir = std::filesystem::temp_directory_path() / "peld-log-test";
  std::filesystem::create_directories(dir);
  auto file = dir / "peld.log";
  {
    std::ofstream f(file);
    f << "left from an earlier run\n";
  }
  // Sets mode 0644 explicitly, because a strict umask could already have created the file as 0600
  // and the permission check below would then prove nothing.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  // Discards the copy meant for the console and keeps the test's output clear of it.
  int devnull = ::open("/dev/null", O_WRONLY);
  peld::log::install({"warn,peld::special=debug", peld::log::Style::Auto, file, devnull});
  peld::log::target("peld").info("not written");
  peld::log::target("peld").warn("written");
  peld::log::target("peld::special").debug("special");
  peld::log::target("peld").error("a\nb");
  // Read straight after the last call with no flush, so each line must have reached the file by
  // the time its log call returns.
  auto text = slurp(file);
  EXPECT_EQ(text.find("earlier run"), std::string::npos);
  // Dictated text and e-mail addresses: the earlier run's file was readable to others.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_NE(text.find(" WARN  peld] written\n"), std::string::npos);
  EXPECT_NE(text.find(" DEBUG peld::special] special\n"), std::string::npos);
  EXPECT_NE(text.find(" ERROR peld] a\n    b\n"), std::string::npos);
  EXPECT_EQ(text.find("\x1b["), std::string::npos);  // auto style: no colour in the file

  peld::log::install({"info", peld::log::Style::Always, file, devnull});
  peld::log::target("peld").info("colour");
  EXPECT_NE(slurp(file).find("\x1b["), std::string::npos);
  // Moves the logger off the file and devnull before the one is closed and the other deleted,
  // leaving it on standard error for whatever runs later in this process.
  peld::log::install({"info", peld::log::Style::Never, std::nullopt, 2});
  ::close(devnull);
  std::filesystem::remove_all(dir);
}

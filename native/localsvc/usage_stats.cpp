/*
 * Keeps per-account usage totals in memory and mirrors them to one JSON file. The constructor
 * loads the file once; after that, each record updates the map and rewrites the whole file, while
 * figures answers from memory alone. Both hold the same mutex, record through its save too, so
 * saves never overlap and a reader waits for one in progress. Days are stored as local-date text,
 * from which the streak is worked out on request.
 */
#include "usage_stats.h"

#include "core/atomic_file.h"
#include "core/json_reader.h"
#include "core/logging.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace peld::localsvc {

namespace {

using Json = nlohmann::json;

// An average typist's pace, against which dictation saves time.
constexpr std::int64_t kTypingMsPerWord = 60'000 / 40;
// Days kept per account: enough for any streak worth showing.
constexpr std::size_t kDaysKept = 400;

}  // namespace

namespace {

// The local date becomes a plain day count with no time zone attached, so taking one day off it
// always gives the previous calendar date.
std::chrono::sys_days local_date(UsageStats::Clock::time_point t) {
  const std::time_t tt = UsageStats::Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return std::chrono::year{tm.tm_year + 1900} / std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)} /
         std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
}

std::string format_day(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd{d};
  char buf[16];
  // Zero padding makes text order match date order, so the first element of an account's day set
  // is its oldest day, the one dropped when the set is full.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace

std::string UsageStats::day_of(Clock::time_point t) { return format_day(local_date(t)); }

UsageStats::UsageStats(std::filesystem::path file) : file_(std::move(file)) {
  const auto found = read_whole_file(file_);
  if (found.state == FileState::Missing) return;
  try {
    if (found.state == FileState::Unreadable) throw std::runtime_error(found.error);
    auto parsed = json::parse_limited(found.text);
    if (!parsed.value) throw std::runtime_error(parsed.error);
    const auto& j = *parsed.value;
    if (!j.is_object()) throw std::runtime_error("not an object");
    // Filled aside and moved in only once every account has parsed: a bad entry halfway leaves
    // accounts_ empty, not partly loaded.
    std::map<std::string, Account> accounts;
    for (const auto& [uid, a] : j.items()) {
      Account acc;
      acc.words = a.at("total_words").get<std::int64_t>();
      acc.saved_ms = a.at("total_time_saved_ms").get<std::int64_t>();
      for (const auto& d : a.at("days")) acc.days.insert(d.get<std::string>());
      accounts[uid] = std::move(acc);
    }
    accounts_ = std::move(accounts);
  } catch (const std::exception& e) {
    log::target("local_gateway").warn("{} does not read as usage figures ({}); they start afresh", file_.string(), e.what());
    set_aside_first_ = true;
  }
}

std::optional<std::string> UsageStats::record(const std::string& uid, std::int64_t words, std::int64_t spoken_ms,
                                              Clock::time_point when) {
  std::lock_guard lk(m_);
  auto& acc = accounts_[uid];
  acc.words += words;
  // 20 words spoken in 12,000 ms save 20 * 1,500 - 12,000 = 18,000 ms; a session slower than
  // typing adds 0 and never lowers the total.
  acc.saved_ms += std::max<std::int64_t>(0, words * kTypingMsPerWord - spoken_ms);
  acc.days.insert(day_of(when));
  while (acc.days.size() > kDaysKept) acc.days.erase(acc.days.begin());
  Json j = Json::object();
  for (const auto& [id, a] : accounts_) {
    j[id] = {{"total_words", a.words}, {"total_time_saved_ms", a.saved_ms}, {"days", a.days}};
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (set_aside_first_) {
    // On failure the flag stays set and nothing is written, so the next record tries again; the
    // new counts remain in memory for that save.
    if (auto err = set_aside_unreadable(file_, "local_gateway")) return "Failed to save usage figures: " + *err;
    set_aside_first_ = false;
  }
  if (auto err = write_file_atomic(file_, j.dump(2))) return "Failed to save usage figures: " + *err;
  return std::nullopt;
}

UsageFigures UsageStats::figures(const std::string& uid, Clock::time_point now) const {
  std::lock_guard lk(m_);
  UsageFigures f;
  auto it = accounts_.find(uid);
  if (it == accounts_.end()) return f;
  f.total_words = it->second.words;
  f.total_time_saved_ms = it->second.saved_ms;
  // Calendar days, not 24-hour steps, which skip a day across a daylight-saving change. A
  // streak is still alive on a day that has no session yet.
  const auto& days = it->second.days;
  std::chrono::sys_days day = local_date(now);
  // With sessions on Monday and Tuesday, Wednesday steps back to Tuesday and counts 2; Thursday
  // steps back to an empty Wednesday and counts 0.
  if (!days.count(format_day(day))) day -= std::chrono::days(1);
  while (days.count(format_day(day))) {
    ++f.streak;
    day -= std::chrono::days(1);
  }
  return f;
}

}  // namespace peld::localsvc

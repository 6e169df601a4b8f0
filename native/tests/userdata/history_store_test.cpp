/*
 * Checks the history list kept newest first in one JSON file: its exact bytes, its length limit,
 * filtered pages, unreadable files, failures and use from several threads. Adding puts an entry in
 * front and cuts the list, removing rewrites the file without the matches, and clearing deletes
 * the file or sets an unreadable one aside. Small helpers build entries from an id and reduce
 * lists to their ids, so order can be compared directly. The threaded tests put the thread and a
 * running number in each id, which lets the final list show whether a change was lost or undone.
 */
#include "userdata/history_store.h"

#include "core/logging.h"
#include "test_files.h"
#include "userdata/data_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

using namespace peld::userdata;
using peld::testing::FakeApp;
using peld::testing::read_text;
using peld::testing::write_text;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

// The id also makes the text, and the time is the same for each entry, so the order in these tests
// comes from the place in the list and not from the timestamps. The id is used twice and therefore
// copied; just the mode is moved.
HistoryEntry entry(std::string id, std::string mode = "dictation") {
  return {id, "text " + id, std::nullopt, std::move(mode), 1000};
}

// Keeps the order of the list, so a matcher on the result checks order as well as content.
std::vector<std::string> ids(const std::vector<HistoryEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

// Entries "0".."n-1" with "0" newest.
std::vector<HistoryEntry> numbered(int n) {
  std::vector<HistoryEntry> out;
  for (int i = 0; i < n; ++i) out.push_back(entry(std::to_string(i)));
  return out;
}

}  // namespace

TEST(HistoryStore, FirstAddCreatesTheFile) {
  FakeApp app;
  EXPECT_THAT(load_history(app), IsEmpty());
  // The quotes must be escaped in the file, and the timestamp needs more than 32 bits. It differs
  // from the id by one, so mixing up the two would show.
  HistoryEntry e{"1700000000000", "Hello \"you\"", "what I said", "command", 1700000000001};
  ASSERT_EQ(add_history_entry(app, e), std::nullopt);
  EXPECT_EQ(read_text(app.data_dir() / "history.json"),
            R"([{"id":"1700000000000","text":"Hello \"you\"","input":"what I said","mode":"command","timestamp_ms":1700000000001}])");
  EXPECT_THAT(load_history(app), ElementsAre(e));
}

TEST(HistoryStore, KeepsAtMostFiveHundredNewestFirst) {
  FakeApp app;
  ASSERT_EQ(save_history(app, numbered(500)), std::nullopt);
  // The list is full with "0" to "499". The new entry makes 501, so the oldest, "499", is dropped
  // and "498" becomes the last.
  ASSERT_EQ(add_history_entry(app, entry("new")), std::nullopt);
  auto list = load_history(app);
  ASSERT_THAT(list, SizeIs(500));
  EXPECT_EQ(list.front().id, "new");
  EXPECT_EQ(list.back().id, "498");

  // A longer file written elsewhere is listed whole; a delete keeps the rest, an add cuts.
  ASSERT_EQ(save_history(app, numbered(600)), std::nullopt);
  // Neither the plain save nor the load applies the limit of 500; the cut happens when an entry is
  // added.
  EXPECT_THAT(load_history(app), SizeIs(600));
  ASSERT_EQ(remove_history_entry(app, "5"), std::nullopt);
  EXPECT_THAT(load_history(app), SizeIs(599));
  ASSERT_EQ(add_history_entry(app, entry("newer")), std::nullopt);
  list = load_history(app);
  ASSERT_THAT(list, SizeIs(500));
  EXPECT_EQ(list.front().id, "newer");
  EXPECT_EQ(list[1].id, "0");
  EXPECT_EQ(list.back().id, "499");  // "5" is gone, so the 499 stored ones reach "499"
}

TEST(HistoryStore, QueryFiltersAndPages) {
  FakeApp app;
  ASSERT_EQ(save_history(app, {entry("d1"), entry("c1", "command"), entry("c2", "command"), entry("c3", "command"),
                               entry("a1", "agent"), entry("e1", "")}),
            std::nullopt);
  struct Case {
    std::optional<std::string> mode;
    std::optional<std::uint64_t> limit, offset;
    std::vector<std::string> want;
  };
  // The mode filter comes first, then the offset, then the limit. For "command" with limit 2 and
  // offset 1, the filter leaves c1, c2 and c3, the offset skips c1, and c2 and c3 remain. Modes
  // match exactly, including case, and an empty mode selects entries whose mode is empty, unlike
  // no mode at all. An offset at or past the end gives an empty page. In the last case the sum of
  // offset and limit would wrap around, so the page end can't be found by simply adding them.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, {"d1", "c1", "c2", "c3", "a1", "e1"}},
      {"command", 2, 1, {"c2", "c3"}},
      {"command", 0, std::nullopt, {}},
      {"command", std::nullopt, 3, {}},
      {"command", std::nullopt, 99, {}},
      {"command", 100, std::nullopt, {"c1", "c2", "c3"}},
      {"Dictation", std::nullopt, std::nullopt, {}},
      {"", std::nullopt, std::nullopt, {"e1"}},
      {std::nullopt, 2, 4, {"a1", "e1"}},
      {std::nullopt, UINT64_MAX, UINT64_MAX, {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ids(query_history(app, c.mode, c.limit, c.offset)), ElementsAreArray(c.want))
        << c.mode.value_or("<all>") << " " << c.limit.value_or(50) << " " << c.offset.value_or(0);
  }

  // Without a limit a page holds 50 entries, so of these 60 it ends with "49".
  ASSERT_EQ(save_history(app, numbered(60)), std::nullopt);
  auto page = query_history(app, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_THAT(page, SizeIs(50));
  EXPECT_EQ(page.back().id, "49");
}

TEST(HistoryStore, RemoveRewritesAndDropsEveryMatch) {
  FakeApp app;
  auto path = app.data_dir() / "history.json";
  // A null input and an unknown key read fine and vanish at the next save.
  write_text(path, R"([{"id":"1","text":"a","input":null,"mode":"agent","timestamp_ms":3,"extra":true},)"
                   R"({"id":"2","text":"b","mode":"dictation","timestamp_ms":2},)"
                   R"({"id":"1","text":"c","mode":"dictation","timestamp_ms":1}])");
  // An id that matches nothing still causes a rewrite. The three entries stay in order, but the
  // null input and the unknown key are gone from the file.
  ASSERT_EQ(remove_history_entry(app, "none"), std::nullopt);
  EXPECT_EQ(read_text(path), R"([{"id":"1","text":"a","mode":"agent","timestamp_ms":3},)"
                             R"({"id":"2","text":"b","mode":"dictation","timestamp_ms":2},)"
                             R"({"id":"1","text":"c","mode":"dictation","timestamp_ms":1}])");
  // Both entries with the id "1" go, not just the first.
  ASSERT_EQ(remove_history_entry(app, "1"), std::nullopt);
  EXPECT_THAT(ids(load_history(app)), ElementsAre("2"));
}

TEST(HistoryStore, ClearDeletesTheFileOnly) {
  FakeApp app;
  EXPECT_EQ(clear_history(app), std::nullopt);  // nothing to delete
  ASSERT_EQ(add_history_entry(app, entry("1")), std::nullopt);
  EXPECT_EQ(clear_history(app), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "history.json"));
  EXPECT_TRUE(std::filesystem::is_directory(app.data_dir()));
  EXPECT_THAT(load_history(app), IsEmpty());
  // An add after a clear creates the file again, with none of the cleared entries.
  ASSERT_EQ(add_history_entry(app, entry("2")), std::nullopt);
  EXPECT_THAT(ids(load_history(app)), ElementsAre("2"));
}

TEST(HistoryStore, UnreadableFileIsSetAsideNotLost) {
  FakeApp app;
  auto log_file = app.data_dir().parent_path() / (app.data_dir().filename().string() + ".log");
  // Sends the program's log to a file for this test, so the warning about the moved file can be
  // read back. The logger is shared by the process, so it is set back at the end.
  peld::log::install({.filter = "info", .style = peld::log::Style::Never, .file = log_file});

  auto path = app.data_dir() / "history.json";
  // Apart from the byte-order mark this is a valid list. The history reader refuses the mark, so
  // the whole file counts as unreadable.
  const std::string broken = "\xEF\xBB\xBF[{\"id\":\"1\",\"text\":\"precious\",\"mode\":\"d\",\"timestamp_ms\":1}]";
  write_text(path, broken);

  // Reading leaves it alone.
  EXPECT_THAT(load_history(app), IsEmpty());
  EXPECT_THAT(query_history(app, std::nullopt, std::nullopt, std::nullopt), IsEmpty());
  EXPECT_EQ(read_text(path), broken);
  EXPECT_THAT(peld::testing::files_starting(app.data_dir(), "history.json.unreadable-"), IsEmpty());

  // The next save moves it aside, then writes the new list.
  ASSERT_EQ(add_history_entry(app, entry("2")), std::nullopt);
  EXPECT_THAT(ids(load_history(app)), ElementsAre("2"));
  auto aside = peld::testing::files_starting(app.data_dir(), "history.json.unreadable-");
  ASSERT_THAT(aside, SizeIs(1));
  EXPECT_EQ(read_text(aside[0]), broken);
  // The regular expression must match the whole name, so the suffix is exactly 13 digits.
  EXPECT_THAT(aside[0].filename().string(), ::testing::MatchesRegex("history\\.json\\.unreadable-[0-9]{13}"));
  // The log must be flushed before the file is read, or the warning might not be in it yet.
  peld::log::flush();
  auto log = read_text(log_file);
  EXPECT_THAT(log, HasSubstr("WARN  peld::userdata]"));
  EXPECT_THAT(log, HasSubstr(path.string()));
  EXPECT_THAT(log, HasSubstr(aside[0].string()));

  // Clearing an unreadable file keeps it too, under a second name.
  write_text(path, "not json");
  // A clear of a readable file deletes it, but this one is renamed. The file set aside earlier
  // stays as well, which makes two.
  ASSERT_EQ(clear_history(app), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_THAT(peld::testing::files_starting(app.data_dir(), "history.json.unreadable-"), SizeIs(2));

  // Logging leaves the file before the file is deleted, so later tests don't write to it.
  peld::log::install({});
  std::filesystem::remove(log_file);
}

TEST(HistoryStore, DirectoryAndWriteFailures) {
  FakeApp base;
  std::filesystem::create_directories(base.data_dir());
  write_text(base.data_dir() / "plain-file", "x");

  peld::testing::DirApp under_file(base.data_dir() / "plain-file" / "data");
  auto err = add_history_entry(under_file, entry("1"));
  ASSERT_TRUE(err.has_value());
  // The history store returns the bare system message, without the prefix that the dictionary and
  // snippet stores put before theirs.
  EXPECT_EQ(*err, std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_EQ(remove_history_entry(under_file, "1"), err);
  EXPECT_EQ(clear_history(under_file), err);
  EXPECT_THAT(load_history(under_file), IsEmpty());

  peld::testing::DirApp deep(peld::testing::deep_directory(base.data_dir()));
  EXPECT_EQ(add_history_entry(deep, entry("1")), "File name too long");
  // A failed write leaves nothing behind, not even a temporary file.
  EXPECT_THAT(peld::testing::files_starting(deep.data_dir(), ""), IsEmpty());

  peld::testing::DirApp unresolved("");
  EXPECT_TRUE(add_history_entry(unresolved, entry("1")).has_value());
  EXPECT_THAT(load_history(unresolved), IsEmpty());
}

// Sessions append from worker threads while the page deletes: no change may be lost.
TEST(HistoryStore, ConcurrentAppendsAndDeletesLoseNothing) {
  FakeApp app;
  std::vector<HistoryEntry> seeds;
  for (int i = 0; i < 40; ++i) seeds.push_back(entry("seed-" + std::to_string(i)));
  ASSERT_EQ(save_history(app, seeds), std::nullopt);

  // The 120 appended entries and 40 seeds make at most 160, well under the limit of 500, so a
  // missing entry can't be the result of the cut.
  constexpr int kThreads = 4, kEach = 30;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(add_history_entry(app, entry(std::to_string(t) + "-" + std::to_string(i))), std::nullopt);
      }
    });
  }
  // Each add or remove reads the list, changes it and writes it back. If two of them overlapped,
  // the later write would undo the other: an appended entry would vanish or a deleted seed would
  // return.
  threads.emplace_back([&] {
    for (const auto& s : seeds) EXPECT_EQ(remove_history_entry(app, s.id), std::nullopt);
  });
  for (auto& th : threads) th.join();

  auto list = load_history(app);
  // Exactly 120 entries means that each append is there and each seed is gone.
  ASSERT_THAT(list, SizeIs(kThreads * kEach));
  std::map<int, int> next_expected;  // per thread, newest first: kEach-1 down to 0
  for (int t = 0; t < kThreads; ++t) next_expected[t] = kEach - 1;
  // Threads may interleave in any way, but the entries of one thread must appear as 29, 28 and so
  // on down to 0. The id "2-17" is read as thread 2, number 17.
  for (const auto& e : list) {
    int t = std::stoi(e.id.substr(0, e.id.find('-')));
    EXPECT_EQ(std::stoi(e.id.substr(e.id.find('-') + 1)), next_expected[t]--) << e.id;
  }
}

// A clear that meets appends: what was appended before it never comes back, and what was
// appended after it is all there.
TEST(HistoryStore, ConcurrentAppendsAndClears) {
  FakeApp app;
  constexpr int kThreads = 3, kEach = 40;
  std::array<std::atomic<int>, kThreads> completed{};
  std::atomic<int> running = kThreads;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(add_history_entry(app, entry(std::to_string(t) + "-" + std::to_string(i))), std::nullopt);
        // Set after the append has returned, so a value of 5 means that entries 0 to 4 are already
        // saved.
        completed[t] = i + 1;
      }
      --running;
    });
  }
  int clears = 0;
  // The second condition gives at least one clear even if the threads finish before the loop
  // starts.
  while (running > 0 || clears == 0) {
    std::array<int, kThreads> before{};
    // The counts must be read before the clear starts. Read after it, they could include entries
    // that were rightly saved later, and the check below would fail without cause.
    for (int t = 0; t < kThreads; ++t) before[t] = completed[t];
    ASSERT_EQ(clear_history(app), std::nullopt);
    ++clears;
    for (const auto& e : load_history(app)) {
      int t = std::stoi(e.id.substr(0, e.id.find('-')));
      int i = std::stoi(e.id.substr(e.id.find('-') + 1));
      // With a count of 5, entries 0 to 4 must be gone. Entry 5 may be there or not, since its
      // append can fall on either side of the clear.
      EXPECT_GE(i, before[t]) << "entry " << e.id << " survived a clear that began after it was saved";
    }
  }
  for (auto& th : threads) th.join();

  // Each thread's surviving entries are the unbroken tail of what it appended.
  std::map<int, std::vector<int>> seen;
  // Read after the threads are joined, so the list no longer changes. A thread whose entries were
  // all cleared has no key here and is not checked.
  for (const auto& e : load_history(app)) {
    seen[std::stoi(e.id.substr(0, e.id.find('-')))].push_back(std::stoi(e.id.substr(e.id.find('-') + 1)));
  }
  for (const auto& [t, seq] : seen) {
    // With 40 appends per thread and newest first, the numbers must run 39, 38, 37 without a gap.
    // A gap would mean that an append after the last clear was lost.
    for (std::size_t k = 0; k < seq.size(); ++k) EXPECT_EQ(seq[k], kEach - 1 - static_cast<int>(k)) << t;
  }
}

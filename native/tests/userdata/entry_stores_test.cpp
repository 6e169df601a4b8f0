/*
 * Runs the dictionary and snippet stores through load, save, upsert and remove, and checks both
 * the returned values and what is then on disk. An upsert edits the first entry with the given id,
 * or puts a fresh entry with a time-based id at the front when no entry matches. Loads report no
 * error and give an empty list for a file they can't read, so the tests look at the raw file to
 * tell the cases apart. The word list for a session comes from the same dictionary file, cut to a
 * byte budget.
 */
#include "userdata/entry_stores.h"

#include "test_files.h"
#include "userdata/data_files.h"
#include "userdata/session_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace peld::userdata;
using peld::testing::FakeApp;
using peld::testing::read_text;
using peld::testing::write_text;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

TEST(DictionaryStore, FirstSaveCreatesOneEntry) {
  FakeApp app;
  EXPECT_THAT(load_dictionary_entries(app), IsEmpty());
  // Read before the upsert, so it is a lower bound for the creation time. The new id is that same
  // time in decimal digits, which is why the id can be checked without knowing the clock.
  auto before = unix_ms_now();
  auto r = upsert_dictionary_entry(app, std::nullopt, "Kubernetes");
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& e = r.value();
  EXPECT_EQ(e.word, "Kubernetes");
  EXPECT_GE(e.created_at, before);
  EXPECT_EQ(e.id, std::to_string(e.created_at));
  EXPECT_EQ(e.updated_at, e.created_at);
  // The file is a compact array with no spaces and no final newline, so one entry is its own
  // serialized form between brackets.
  EXPECT_EQ(read_text(app.data_dir() / "dictionary.json"), "[" + serialize_dictionary_entry(e).value() + "]");
  EXPECT_THAT(load_dictionary_entries(app), ElementsAre(e));
}

TEST(SnippetStore, EditKeepsPlaceIdAndCreationTime) {
  FakeApp app;
  // The entry to edit is the last of three and has an old creation time. A store that moved an
  // edited entry to the front, or renewed its creation time, would fail below.
  std::vector<SnippetEntry> list = {{"30", "c", "C", 30, 30}, {"20", "b", "B", 20, 21}, {"10", "a", "A", 10, 10}};
  ASSERT_EQ(save_snippet_entries(app, list), std::nullopt);

  auto before = unix_ms_now();
  auto r = upsert_snippet_entry(app, "10", "addr", "1 Main St\nSpringfield");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().id, "10");
  EXPECT_EQ(r.value().created_at, 10);
  EXPECT_GE(r.value().updated_at, before);
  // With the returned entry put in the third place, one comparison shows that the order and the
  // other two entries are unchanged.
  list[2] = r.value();
  EXPECT_EQ(load_snippet_entries(app), list);
  EXPECT_EQ(list[2].title, "addr");
  EXPECT_EQ(list[2].content, "1 Main St\nSpringfield");
}

TEST(DictionaryStore, UnknownIdGivesAFreshEntryFirst) {
  FakeApp app;
  ASSERT_EQ(save_dictionary_entries(app, {{"5", "old", 5, 5}}), std::nullopt);
  // An id that matches nothing is not adopted: the new entry gets its own id and goes before "5".
  auto r = upsert_dictionary_entry(app, "ghost", "new");
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r.value().id, "ghost");
  EXPECT_EQ(r.value().id, std::to_string(r.value().created_at));
  auto list = load_dictionary_entries(app);
  ASSERT_THAT(list, SizeIs(2));
  EXPECT_EQ(list[0], r.value());
  EXPECT_EQ(read_text(app.data_dir() / "dictionary.json").find("ghost"), std::string::npos);

  // With an empty list an id is never looked up either.
  FakeApp empty;
  auto fresh = upsert_dictionary_entry(empty, "5", "w");
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh.value().id, "5");
}

TEST(DictionaryStore, SharedIdsAndStoredTexts) {
  FakeApp app;
  auto path = app.data_dir() / "dictionary.json";
  // Missing times read as 0 and are written back as 0; unknown keys disappear.
  write_text(path, R"([{"id":"7","word":"first","extra":[1]},{"id":"7","word":"second"},{"id":"1","word":"x"}])");

  // Two entries share the id "7". An edit changes just the first of them, while the removal
  // further down drops both.
  auto r = upsert_dictionary_entry(app, "7", "  spaced  ");
  ASSERT_TRUE(r.ok());
  auto list = load_dictionary_entries(app);
  ASSERT_THAT(list, SizeIs(3));
  EXPECT_EQ(list[0].word, "  spaced  ");  // stored as given, only the first "7" changed
  // An edit doesn't fill in a missing creation time; it stays 0.
  EXPECT_EQ(list[0].created_at, 0);
  EXPECT_EQ(list[1], (DictionaryEntry{"7", "second", 0, 0}));

  // Removing an id that isn't there is a success and leaves the list as it was.
  ASSERT_EQ(remove_dictionary_entry(app, "nothing"), std::nullopt);
  EXPECT_EQ(load_dictionary_entries(app), list);
  ASSERT_EQ(remove_dictionary_entry(app, "7"), std::nullopt);
  EXPECT_EQ(read_text(path), R"([{"id":"1","word":"x","created_at":0,"updated_at":0}])");
}

TEST(DictionaryStore, WordsForTheSessionKeepOrderEmptiesAndRepeats) {
  FakeApp app;
  EXPECT_THAT(dictionary_words(app), IsEmpty());
  ASSERT_EQ(save_dictionary_entries(app, {{"3", "gRPC", 3, 3}, {"2", "", 2, 2}, {"1", "gRPC", 1, 1}}), std::nullopt);
  EXPECT_THAT(dictionary_words(app), ElementsAre("gRPC", "", "gRPC"));
  // A missing time reads as 0, but a null one makes the whole file unreadable, so even the word
  // "w" is not given.
  write_text(app.data_dir() / "dictionary.json", R"([{"id":"1","word":"w","created_at":null}])");
  EXPECT_THAT(dictionary_words(app), IsEmpty());
}

TEST(SnippetStore, UnreadableFileIsSetAsideBeforeTheNextSave) {
  FakeApp app;
  auto path = app.data_dir() / "snippets.json";
  const std::string broken = R"([{"id":"1","title":"t","content":"c","created_at":null}])";
  write_text(path, broken);
  EXPECT_THAT(load_snippet_entries(app), IsEmpty());
  EXPECT_EQ(read_text(path), broken);

  auto r = upsert_snippet_entry(app, "1", "t2", "c2");
  ASSERT_TRUE(r.ok());
  // The broken file loads as an empty list, so its "1" can't be matched and the edit becomes a new
  // entry.
  EXPECT_NE(r.value().id, "1");
  EXPECT_THAT(load_snippet_entries(app), ElementsAre(r.value()));
  auto aside = peld::testing::files_starting(app.data_dir(), "snippets.json.unreadable-");
  ASSERT_THAT(aside, SizeIs(1));
  EXPECT_EQ(read_text(aside[0]), broken);
}

TEST(EntryStores, FailureTexts) {
  FakeApp base;
  write_text(base.data_dir() / "plain-file", "x");
  // The parent of this data directory is a regular file, so the directory can't be created.
  peld::testing::DirApp under_file(base.data_dir() / "plain-file" / "data");
  const std::string no_dir = "Failed to create data dir: " + std::make_error_code(std::errc::not_a_directory).message();
  EXPECT_EQ(upsert_dictionary_entry(under_file, std::nullopt, "w").error(), no_dir);
  EXPECT_EQ(upsert_snippet_entry(under_file, std::nullopt, "t", "c").error(), no_dir);
  EXPECT_EQ(remove_dictionary_entry(under_file, "1"), no_dir);
  EXPECT_EQ(save_snippet_entries(under_file, {}), no_dir);
  EXPECT_THAT(load_dictionary_entries(under_file), IsEmpty());

  // Here the failure comes from writing the file, not from creating the directory, so the text has
  // another prefix.
  peld::testing::DirApp deep(peld::testing::deep_directory(base.data_dir()));
  EXPECT_EQ(upsert_dictionary_entry(deep, std::nullopt, "w").error(), "Write: File name too long");
  EXPECT_EQ(remove_snippet_entry(deep, "1"), "Write: File name too long");

  FakeApp app;
  // The byte 0xFF never occurs in UTF-8, so the entry can't be serialized. That happens before the
  // file is written, so none is created.
  auto s = upsert_snippet_entry(app, std::nullopt, "bad \xff", "c");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().starts_with("Serialize: ")) << s.error();
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "snippets.json"));
}

TEST(EntryStores, TextsBeyondTheirBoundAreRefusedAndTheFileKept) {
  FakeApp app;
  // Characters, not bytes: "é" is two bytes.
  auto chars = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\xC3\xA9";
    return s;
  };
  // At the bound: stored.
  ASSERT_TRUE(upsert_dictionary_entry(app, std::nullopt, chars(kMaxWordChars)).ok());
  // A content of 50000 characters is 100000 bytes here, so a bound counted in bytes would refuse
  // it.
  ASSERT_TRUE(upsert_snippet_entry(app, std::nullopt, chars(kMaxSnippetTitleChars), chars(kMaxSnippetContentChars)).ok());

  // Taken after the saves at the bound, so any write by a refused call below would show as a
  // difference.
  const std::string dict_now = read_text(app.data_dir() / "dictionary.json");
  const std::string snip_now = read_text(app.data_dir() / "snippets.json");
  // Past it, new or edited: refused, the files untouched.
  auto word = upsert_dictionary_entry(app, std::nullopt, chars(kMaxWordChars + 1));
  // Uses the id of the stored entry, so the bound is checked on an edit too, with 5242880 one-byte
  // characters.
  auto big_word = upsert_dictionary_entry(app, load_dictionary_entries(app)[0].id, std::string(5 << 20, 'w'));
  auto title = upsert_snippet_entry(app, std::nullopt, chars(kMaxSnippetTitleChars + 1), "c");
  auto content = upsert_snippet_entry(app, std::nullopt, "t", chars(kMaxSnippetContentChars + 1));
  ASSERT_FALSE(word.ok());
  EXPECT_EQ(word.error(), "The word is longer than 500 characters");
  ASSERT_FALSE(big_word.ok());
  EXPECT_EQ(big_word.error(), "The word is longer than 500 characters");
  ASSERT_FALSE(title.ok());
  EXPECT_EQ(title.error(), "The snippet title is longer than 500 characters");
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error(), "The snippet content is longer than 50000 characters");
  EXPECT_EQ(read_text(app.data_dir() / "dictionary.json"), dict_now);
  EXPECT_EQ(read_text(app.data_dir() / "snippets.json"), snip_now);
}

TEST(DictionaryWords, AWordTooLargeForTheStartMessageIsLeftOut) {
  // A file written by hand or by an older version: one word of 5 MiB among ordinary ones,
  // then enough words to pass the budget.
  FakeApp app;
  // The plain save doesn't apply the word bound that the upsert does, which is how the 5 MiB word
  // gets into the file.
  std::vector<DictionaryEntry> list = {{"3", "Kubernetes", 3, 3}, {"2", std::string(5 << 20, 'w'), 2, 2}, {"1", "", 1, 1}};
  const std::string filler(400, 'f');
  // The division rounds down by less than one filler, so the ten extra ones put the total more
  // than 3600 bytes past the budget.
  for (std::size_t i = 0; i < (kMaxDictionaryBytes / filler.size()) + 10; ++i) list.push_back({"0", filler, 0, 0});
  ASSERT_EQ(save_dictionary_entries(app, list), std::nullopt);

  auto words = dictionary_words(app);
  ASSERT_GE(words.size(), 2u);
  EXPECT_EQ(words[0], "Kubernetes");
  EXPECT_EQ(words[1], "") << "the long word is left out, the empty one kept";
  std::size_t total = 0;
  for (const auto& w : words) total += w.size();
  EXPECT_LE(total, kMaxDictionaryBytes);
  // The words fill the budget until the next 400-byte filler no longer fits, so less than one
  // filler's length may stay unused.
  EXPECT_GT(total, kMaxDictionaryBytes - filler.size());
}

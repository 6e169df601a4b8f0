/*
 * Pins the JSON form of the stored history, dictionary and snippet records from both sides. The
 * writer tests compare exact bytes, so key order, spacing and escaping are part of what they hold
 * fixed, and the escaping cases also go back through the parser. The reader tests feed whole files
 * as text and expect either the full list of records or nullopt, with nothing in between. Tables
 * of named cases drive most of this; the name is printed on failure, and no test touches the disk.
 */
#include "userdata/entries.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace peld::userdata;

namespace {

HistoryEntry history(std::string id, std::string text, std::optional<std::string> input, std::string mode,
                     std::int64_t ts) {
  return {std::move(id), std::move(text), std::move(input), std::move(mode), ts};
}

}  // namespace

TEST(RecordWriter, FormOfEachRecord) {
  // With no input the key is left out altogether rather than written as null; the next record
  // shows its place, between text and mode.
  EXPECT_EQ(serialize_history_entry(history("17", "hi", std::nullopt, "dictation", 17)).value(),
            R"({"id":"17","text":"hi","mode":"dictation","timestamp_ms":17})");
  EXPECT_EQ(serialize_history_entry(history("1", "out", "said", "command", -5)).value(),
            R"({"id":"1","text":"out","input":"said","mode":"command","timestamp_ms":-5})");
  EXPECT_EQ(serialize_dictionary_entry({"3", "gRPC", 3, 4}).value(),
            R"({"id":"3","word":"gRPC","created_at":3,"updated_at":4})");
  EXPECT_EQ(serialize_snippet_entry({"9", "sig", "Bob\nCEO", 0, 9}).value(),
            R"({"id":"9","title":"sig","content":"Bob\nCEO","created_at":0,"updated_at":9})");
  // An empty list is still an array. In the longer list, id 1 stays ahead of id 0, so the writer
  // keeps the caller's order and does not sort.
  EXPECT_EQ(serialize_dictionary({}).value(), "[]");
  EXPECT_EQ(serialize_dictionary({{"1", "a", 1, 1}, {"0", "b", 0, 0}}).value(),
            R"([{"id":"1","word":"a","created_at":1,"updated_at":1},{"id":"0","word":"b","created_at":0,"updated_at":0}])");
}

TEST(RecordWriter, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in, want;
  };
  // `want` includes the surrounding quotes. The control-character case gives its length, 3,
  // because a string built from the bare literal would end at the leading zero byte. DEL, the
  // slash, HTML characters and non-ASCII text must come out unescaped.
  std::vector<Case> cases = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\path", R"("C:\\path")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/<>&'", "\"\x7f/<>&'\""},
      {"café 中文 😀 \u00a0", "\"café 中文 😀 \u00a0\""},
  };
  for (const auto& c : cases) {
    auto text = serialize_dictionary_entry({"1", c.in, 0, 0});
    ASSERT_TRUE(text.ok()) << c.want;
    EXPECT_EQ(text.value(), R"({"id":"1","word":)" + c.want + R"(,"created_at":0,"updated_at":0})");
    // The parser takes a file, whose top level is an array, so the single record is wrapped in
    // brackets before the round trip.
    auto back = parse_dictionary("[" + text.value() + "]");
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->at(0).word, c.in);
  }
}

TEST(RecordWriter, RefusesTextThatIsNotUtf8) {
  // Four ways to be ill-formed: a byte that UTF-8 never uses, a lead byte with nothing after it,
  // an encoded surrogate (U+D800), and an overlong form of the slash.
  for (std::string bad : {"a\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    auto r = serialize_history({history("1", bad, std::nullopt, "dictation", 0)});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("invalid UTF-8"), std::string::npos) << r.error();
  }
}

TEST(RecordReader, HistoryFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<HistoryEntry>> want;  // nullopt: the file does not read
  };
  // `rec` has no input key and `one` is what it reads as, so cases that differ only in spacing,
  // key order, a null input or extra keys can share the expected value.
  const std::string rec = R"({"id":"1","text":"t","mode":"dictation","timestamp_ms":5})";
  const std::vector<HistoryEntry> one = {history("1", "t", std::nullopt, "dictation", 5)};
  // Duplicate keys are refused at the level of the record, even unknown ones, yet the repeated "y"
  // nested inside the ignored "x" is accepted. Timestamps must be written as plain integers: 5.0
  // and 1e3 fail although their values are whole, and one step beyond either int64 limit fails
  // rather than wrapping. The truncated case keeps 20 bytes of `rec`, which ends just after the
  // text value with object and array still open.
  std::vector<Case> cases = {
      {"empty array", "[]", std::vector<HistoryEntry>{}},
      {"valid", "[" + rec + "]", one},
      {"white space around", " \n\t[" + rec + "]\r\n ", one},
      {"with input", R"([{"id":"1","text":"t","input":"i","mode":"agent","timestamp_ms":5}])",
       std::vector{history("1", "t", "i", "agent", 5)}},
      {"null input", R"([{"id":"1","text":"t","input":null,"mode":"dictation","timestamp_ms":5}])", one},
      {"keys in any order, unknown keys ignored",
       R"([{"timestamp_ms":5,"x":{"y":[1,{"y":2,"y":3}]},"mode":"dictation","text":"t","id":"1","z":null}])", one},
      {"escapes", R"([{"id":"1","text":"\u00e9\n\ud83d\ude00","mode":"dictation","timestamp_ms":5}])",
       std::vector{history("1", "é\n😀", std::nullopt, "dictation", 5)}},
      {"largest timestamp", R"([{"id":"1","text":"t","mode":"d","timestamp_ms":9223372036854775807}])",
       std::vector{history("1", "t", std::nullopt, "d", INT64_MAX)}},
      {"smallest timestamp", R"([{"id":"1","text":"t","mode":"d","timestamp_ms":-9223372036854775808}])",
       std::vector{history("1", "t", std::nullopt, "d", INT64_MIN)}},
      {"missing timestamp", R"([{"id":"1","text":"t","mode":"dictation"}])", std::nullopt},
      {"missing id", R"([{"text":"t","mode":"dictation","timestamp_ms":5}])", std::nullopt},
      {"null mode", R"([{"id":"1","text":"t","mode":null,"timestamp_ms":5}])", std::nullopt},
      {"duplicate key", R"([{"id":"1","text":"t","text":"u","mode":"d","timestamp_ms":5}])", std::nullopt},
      {"duplicate unknown key", R"([{"id":"1","x":1,"x":2,"text":"t","mode":"d","timestamp_ms":5}])", std::nullopt},
      {"one bad record spoils the file", "[" + rec + R"(,{"id":"2","text":"t","mode":"d"}])", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF[" + rec + "]", std::nullopt},
      {"timestamp as text", R"([{"id":"1","text":"t","mode":"d","timestamp_ms":"5"}])", std::nullopt},
      {"fractional timestamp", R"([{"id":"1","text":"t","mode":"d","timestamp_ms":5.0}])", std::nullopt},
      {"exponent timestamp", R"([{"id":"1","text":"t","mode":"d","timestamp_ms":1e3}])", std::nullopt},
      {"timestamp above range", R"([{"id":"1","text":"t","mode":"d","timestamp_ms":9223372036854775808}])",
       std::nullopt},
      {"timestamp below range", R"([{"id":"1","text":"t","mode":"d","timestamp_ms":-9223372036854775809}])",
       std::nullopt},
      {"numeric id", R"([{"id":1,"text":"t","mode":"d","timestamp_ms":5}])", std::nullopt},
      {"input of wrong type", R"([{"id":"1","text":"t","input":3,"mode":"d","timestamp_ms":5}])", std::nullopt},
      {"text after the array", "[" + rec + "] x", std::nullopt},
      {"second array", "[][]", std::nullopt},
      {"object at top", rec, std::nullopt},
      {"element not an object", "[1]", std::nullopt},
      {"nested array element", "[[]]", std::nullopt},
      {"empty file", "", std::nullopt},
      {"truncated", "[" + rec.substr(0, 20), std::nullopt},
      {"invalid UTF-8 in a text", "[{\"id\":\"1\",\"text\":\"\xff\",\"mode\":\"d\",\"timestamp_ms\":5}]", std::nullopt},
      {"lone surrogate escape", R"([{"id":"1","text":"\ud800","mode":"d","timestamp_ms":5}])", std::nullopt},
      {"raw control character", "[{\"id\":\"1\",\"text\":\"a\nb\",\"mode\":\"d\",\"timestamp_ms\":5}]", std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing the optionals keeps "[]" (an empty list) apart from "" (nullopt), a difference
    // that a check on size alone would lose.
    EXPECT_EQ(parse_history(c.text), c.want) << c.name;
  }
}

TEST(RecordReader, DictionaryAndSnippetFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<DictionaryEntry>> want;
  };
  // Unlike the history timestamp, both times may be absent and then read as 0; a time that is
  // present but null or fractional still refuses the file.
  std::vector<Case> dictionary = {
      {"valid", R"([{"id":"2","word":"w","created_at":1,"updated_at":2}])",
       std::vector<DictionaryEntry>{{"2", "w", 1, 2}}},
      {"times absent read as 0", R"([{"word":"w","id":"2"}])", std::vector<DictionaryEntry>{{"2", "w", 0, 0}}},
      {"null time", R"([{"id":"2","word":"w","created_at":null}])", std::nullopt},
      {"fractional time", R"([{"id":"2","word":"w","updated_at":1.5}])", std::nullopt},
      {"missing word", R"([{"id":"2"}])", std::nullopt},
      {"null word", R"([{"id":"2","word":null}])", std::nullopt},
      {"duplicate id", R"([{"id":"2","id":"3","word":"w"}])", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF[]", std::nullopt},
  };
  for (const auto& c : dictionary) {
    EXPECT_EQ(parse_dictionary(c.text), c.want) << c.name;
  }

  // The parentheses around the expected vector are needed: the preprocessor does not treat braces
  // as grouping, so the commas inside would split the macro's arguments.
  EXPECT_EQ(parse_snippets(R"([{"id":"1","title":"t","content":"c"}])"),
            (std::vector<SnippetEntry>{{"1", "t", "c", 0, 0}}));
  EXPECT_EQ(parse_snippets(R"([{"id":"1","title":"t"}])"), std::nullopt);
  EXPECT_EQ(parse_snippets(R"([{"id":"1","title":"t","content":["c"]}])"), std::nullopt);
}

/*
 * Checks snippet expansion in three ways: a table of hand-written cases, a comparison with a slow
 * reference on generated data, and a run against a real snippet file. Expansion first compares the
 * trimmed text with each title and, on a match, returns that content alone; otherwise it replaces
 * titles inside the text, one snippet after another in list order. The reference shares only
 * `lower_ascii` and ICU with the code under test as far as its own steps go, and favours plainness
 * over speed. List order therefore matters in every table here.
 */
#include "userdata/snippet_expansion.h"

#include "core/text.h"
#include "test_files.h"
#include "userdata/entry_stores.h"
#include "userdata/record_json.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <random>

using namespace peld::userdata;

namespace {

// Ids count up from "0" and both times are 0; only the order of the pairs carries meaning, since
// the first matching title wins.
std::vector<SnippetEntry> snippets(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  std::vector<SnippetEntry> out;
  int n = 0;
  for (const auto& [title, content] : pairs) out.push_back({std::to_string(n++), title, content, 0, 0});
  return out;
}

// The rules read literally, one character at a time: every search lowers the text again from
// the scan position and tries each character as the start of an occurrence.
namespace reference {

std::vector<std::string> lowered_chars(std::string_view s, std::size_t from, std::vector<std::size_t>& starts) {
  std::vector<std::string> out;
  starts.clear();
  for (std::size_t i = from; i < s.size();) {
    starts.push_back(i);
    UChar32 c;
    auto pos = static_cast<int32_t>(i);
    U8_NEXT(s.data(), pos, static_cast<int32_t>(s.size()), c);
    std::string raw(s.substr(i, static_cast<std::size_t>(pos) - i));
    i = static_cast<std::size_t>(pos);
    // U8_NEXT yields a negative value for ill-formed bytes; they pass through unchanged, so the
    // two lists stay in step.
    if (c < 0) {
      out.push_back(raw);
      continue;
    }
    UChar src[2] = {};
    int32_t src_len = 0;
    UBool bad = false;
    U16_APPEND(src, src_len, 2, c, bad);
    UChar dst[16];
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale is ICU's root locale, so the result does not depend on the machine's
    // language. With a single character as input, rules that look at neighbours cannot apply: a
    // capital sigma gives the same small letter at the end of a word as elsewhere.
    int32_t dst_len = u_strToLower(dst, 16, src, src_len, "", &status);
    char utf8[64];
    int32_t utf8_len = 0;
    UErrorCode status2 = U_ZERO_ERROR;
    u_strToUTF8(utf8, sizeof utf8, &utf8_len, dst, dst_len, &status2);
    out.push_back(U_FAILURE(status) || U_FAILURE(status2) || bad ? raw : std::string(utf8, static_cast<std::size_t>(utf8_len)));
  }
  // The extra last entry is the end of the text, which makes `starts[j + 1]` valid even when a
  // match ends on the final character.
  starts.push_back(s.size());
  return out;
}

std::string lower(std::string_view s) {
  std::vector<std::size_t> starts;
  std::string out;
  for (auto& c : lowered_chars(s, 0, starts)) out += c;
  return out;
}

bool is_white(UChar32 c) { return u_isUWhiteSpace(c); }

std::string expand(const std::vector<SnippetEntry>& list, std::string_view text) {
  // Without snippets the text comes back untouched, outer white space included.
  if (list.empty()) return std::string(text);
  std::size_t b = 0, e = text.size();
  for (;;) {
    auto pos = static_cast<int32_t>(b);
    UChar32 c;
    // Checked before decoding, as U8_NEXT reads a byte without testing for the end. Text that is
    // all white space leaves `b` equal to `e`, and the trimmed string empty.
    if (b >= e) break;
    U8_NEXT(text.data(), pos, static_cast<int32_t>(e), c);
    if (!is_white(c)) break;
    b = static_cast<std::size_t>(pos);
  }
  while (e > b) {
    auto pos = static_cast<int32_t>(e);
    UChar32 c;
    U8_PREV(text.data(), 0, pos, c);
    if (!is_white(c)) break;
    e = static_cast<std::size_t>(pos);
  }
  const std::string trimmed(text.substr(b, e - b));
  // Whole-text match: only ASCII letters may differ in case, and the title itself is not trimmed.
  // The content replaces everything, so the surrounding white space goes too. An empty title can
  // match here, when the trimmed text is empty.
  for (const auto& s : list) {
    if (peld::text::lower_ascii(s.title) == peld::text::lower_ascii(trimmed) && s.title.size() == trimmed.size()) {
      return s.content;
    }
  }
  std::string out(text);
  // Each snippet works on the output of the ones before it. With x→"yy" then y→"z", "x y" becomes
  // "yy y" and then "zz z"; in the opposite order it ends as "yy z".
  for (const auto& s : list) {
    if (s.title.empty()) continue;
    const std::string target = lower(s.title);
    std::size_t scan = 0;
    for (;;) {
      std::vector<std::size_t> starts;
      auto chars = lowered_chars(out, scan, starts);
      std::optional<std::pair<std::size_t, std::size_t>> found;
      for (std::size_t i = 0; i < chars.size() && !found; ++i) {
        std::string run;
        for (std::size_t j = i; j < chars.size() && run.size() < target.size(); ++j) {
          run += chars[j];
          if (run == target) found = std::pair{starts[i], starts[j + 1]};
        }
      }
      if (!found) break;
      out.replace(found->first, found->second - found->first, s.content);
      // Resuming after the inserted content keeps a snippet from expanding its own title again and
      // makes the loop end. For "a sig, a SIG" with content "sig: Bob", the match at 2 moves the
      // scan to 2 + 8 = 10, the comma.
      scan = found->first + s.content.size();
    }
  }
  return out;
}

}  // namespace reference

}  // namespace

TEST(SnippetExpansion, Cases) {
  struct Case {
    const char* name;
    std::vector<SnippetEntry> list;
    std::string text, want;
  };
  const std::string email = "me@example.com";
  std::vector<Case> cases = {
      {"no snippets", {}, "  My Email \n", "  My Email \n"},
      {"whole text, other case, white space dropped", snippets({{"my email", email}}), "  My EMAIL \n", email},
      {"whole text with Unicode white space", snippets({{"my email", email}}), "\u00a0\u3000my email\u2028", email},
      {"whole text: the newer of two equal titles wins", snippets({{"SIG", "new"}, {"sig", "old"}}), "Sig", "new"},
      {"whole text: the title is not trimmed", snippets({{" sig", "X"}}), "sig", "sig"},
      {"in a sentence, any case", snippets({{"my email", email}}), "Send it to MY Email, please.",
       "Send it to " + email + ", please."},
      {"three occurrences", snippets({{"ab", "X"}}), "ab Ab aB!", "X X X!"},
      {"inside a longer word", snippets({{"cat", "[c]"}}), "Concatenate", "Con[c]enate"},
      {"content holding its own title", snippets({{"sig", "sig: Bob"}}), "a sig, a SIG", "a sig: Bob, a sig: Bob"},
      {"later title found in earlier content", snippets({{"x", "yy"}, {"y", "z"}}), "x y", "zz z"},
      {"earlier title not found in later content", snippets({{"y", "z"}, {"x", "yy"}}), "x y", "yy z"},
      {"Cyrillic whole text: no ASCII-only match, replaced in place", snippets({{"Привет", "Hello"}}), " привет \n",
       " Hello \n"},
      {"Cyrillic whole text in the same case", snippets({{"Привет", "Hello"}}), " Привет ", "Hello"},
      {"capital I with dot above before an occurrence", snippets({{"cat", "dog"}}), "\u0130\u0130 cat",
       "\u0130\u0130 dog"},
      {"capital I with dot above inside an occurrence", snippets({{"\u0130stanbul", "IST"}}),
       "to \u0130STANBUL or i\u0307stanbul", "to IST or IST"},
      {"capital I with dot above never half-matches", snippets({{"i", "1"}}), "\u0130", "\u0130"},
      {"Kelvin sign in the text", snippets({{"k", "kilo"}}), "5\u212a!", "5kilo!"},
      {"Kelvin sign in the title", snippets({{"o\u212a", "fine"}}), "it is OK.", "it is fine."},
      {"empty title never used in the text", snippets({{"", "X"}}), "hello", "hello"},
      {"empty title matches white space only", snippets({{"", "X"}}), " \t\n", "X"},
      {"empty text", snippets({{"a", "b"}}), "", ""},
  };
  for (const auto& c : cases) {
    auto got = expand_with(c.list, c.text);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(peld::text::is_valid_utf8(got)) << c.name;
  }
}

// A user's worth of snippets over a minute of dictation: titles inside words, in other letter
// cases, with characters whose lower-case form is longer or shorter, contents holding titles
// (their own and later ones), repeated and empty titles; the whole-text match included.
TEST(SnippetExpansion, LargeTableGivesTheSameResultsAsTheRulesReadLiterally) {
  const std::vector<std::string> words = {
      "meeting", "Monday", "office", "address", "signature", "cat", "concatenate", "sig", "ab", "Привет",
      "\u0130stanbul", "o\u212a", "stra\u00dfe", "STRASSE", "caf\u00e9", "\u03a3\u03bf\u03c6\u03af\u03b1", "na\u00efve", "e-mail",
      "the", "and", "to", "please", "thanks", "regards", "kind", "i\u0307", "\u212a", "x", "yy", "\u00c5ngstr\u00f6m"};
  // The fixed seed lets a failing text come up again on the next run. Adding or removing a `pick`
  // call shifts all the data generated after it.
  std::mt19937 rng(20240611);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto recase = [&](const std::string& w) {
    std::string out = w;
    switch (pick(3)) {
      case 0: return out;
      case 1:
        // Changes ASCII letters only, so the bytes of multi-byte characters stay intact.
        for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        return out;
      default:
        for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return out;
    }
  };

  std::vector<SnippetEntry> list;
  for (int i = 0; i < 500; ++i) {
    std::string title;
    switch (pick(6)) {
      case 0: title = words[pick(words.size())]; break;  // an everyday word: found often
      case 1: title = recase(words[pick(words.size())]) + " " + words[pick(words.size())]; break;
      case 2: title = words[pick(words.size())].substr(0, 2 + pick(3)); break;  // inside words
      case 3: title = i % 50 == 0 ? "" : "zq" + std::to_string(i); break;      // never said
      case 4: title = "\u0130" + words[pick(words.size())]; break;
      default: title = recase(words[pick(words.size())]); break;
    }
    // The number shows in the output which snippet supplied each piece.
    std::string content = "<" + std::to_string(i) + ">";
    if (pick(4) == 0) content += " " + title;                     // its own title
    if (pick(4) == 0) content += " " + words[pick(words.size())];  // a later title, maybe
    list.push_back({std::to_string(i), title, content, 0, 0});
  }

  std::vector<std::string> texts;
  for (int t = 0; t < 8; ++t) {
    std::string text = t % 2 ? "  " : "";
    for (int w = 0; w < 160; ++w) {  // a minute of speech
      text += recase(words[pick(words.size())]);
      // About one gap in seven gets a further word with no spaces around it, which puts titles
      // inside longer runs of letters.
      text += pick(8) == 0 ? ", " : pick(6) == 0 ? words[pick(words.size())] : " ";
    }
    texts.push_back(text + ".\n");
  }
  texts.push_back(" " + recase(list[7].title) + " \n");  // the whole text is a title
  texts.push_back("\u00a0" + list[123].title + "\u3000");

  for (const auto& text : texts) {
    const auto want = reference::expand(list, text);
    const auto got = expand_with(list, text);
    EXPECT_EQ(got, want) << text;
    EXPECT_TRUE(peld::text::is_valid_utf8(got));
  }
}

// The same text is expanded against no file, a saved snippet and a file that does not parse. The
// last must act like an empty list, returning " hi " with its spaces.
TEST(SnippetExpansion, ReadsTheSnippetFileEachTime) {
  peld::testing::FakeApp app;
  EXPECT_EQ(expand_snippets(app, " hi "), " hi ");
  ASSERT_TRUE(upsert_snippet_entry(app, std::nullopt, "hi", "hello").ok());
  EXPECT_EQ(expand_snippets(app, " hi "), "hello");
  peld::testing::write_text(app.data_dir() / "snippets.json", "[{]");
  EXPECT_EQ(expand_snippets(app, " hi "), " hi ");
}

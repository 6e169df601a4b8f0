#include "userdata/snippet_expansion.h"

#include "core/text.h"
#include "test_files.h"
#include "userdata/entry_stores.h"
#include "userdata/record_json.h"

#include <gtest/gtest.h>

using namespace peld::userdata;

namespace {

std::vector<SnippetEntry> snippets(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  std::vector<SnippetEntry> out;
  int n = 0;
  for (const auto& [title, content] : pairs) out.push_back({std::to_string(n++), title, content, 0, 0});
  return out;
}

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

TEST(SnippetExpansion, ReadsTheSnippetFileEachTime) {
  peld::testing::FakeApp app;
  EXPECT_EQ(expand_snippets(app, " hi "), " hi ");
  ASSERT_TRUE(upsert_snippet_entry(app, std::nullopt, "hi", "hello").ok());
  EXPECT_EQ(expand_snippets(app, " hi "), "hello");
  peld::testing::write_text(app.data_dir() / "snippets.json", "[{]");
  EXPECT_EQ(expand_snippets(app, " hi "), " hi ");
}

// Reading a response's status and body as text.
#include "core/http.h"

#include <gtest/gtest.h>

namespace peld::testing {
namespace {

// The phrases are compared as whole strings because the commands' failure messages carry them in
// place of the server's own reason. A code without a phrase, be it 299 or the out-of-range 999,
// keeps its number and gets a fixed placeholder.
TEST(HttpText, StatusLinesUseTheProgramsOwnPhrases) {
  EXPECT_EQ(http::status_line(200), "200 OK");
  EXPECT_EQ(http::status_line(401), "401 Unauthorized");
  EXPECT_EQ(http::status_line(422), "422 Unprocessable Entity");
  EXPECT_EQ(http::status_line(502), "502 Bad Gateway");
  EXPECT_EQ(http::status_line(203), "203 Non Authoritative Information");
  EXPECT_EQ(http::status_line(299), "299 <unknown status code>");
  EXPECT_EQ(http::status_line(999), "999 <unknown status code>");
}

TEST(HttpText, BodiesAreDecodedByTheirCharsetWithReplacements) {
  struct Case {
    std::string body, content_type, want;
  };
  // The wanted text is UTF-8 whatever charset came in. An empty type or an unknown charset falls
  // back to UTF-8, so a lone E9 becomes U+FFFD there but a whole two-byte character under Latin-1.
  // A byte order mark outranks the named charset and is dropped from the text.
  const Case cases[] = {
      {"plain", "", "plain"},
      {"caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=iso-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain;charset=\"Latin1\"", "caf\xC3\xA9"},
      {"\x80 \x81", "text/html; charset=windows-1252", "\xE2\x82\xAC \xC2\x81"},
      {"caf\xE9", "text/plain; charset=no-such-charset", "caf\xEF\xBF\xBD"},
      {std::string("h\0i\0", 4), "text/plain; charset=utf-16le", "hi"},
      {std::string("\0h\0i", 4), "text/plain; charset=UTF-16BE", "hi"},
      {std::string("\xFF\xFEh\0", 4), "text/plain; charset=iso-8859-1", "h"},  // the mark decides
      {"\xEF\xBB\xBFhi", "", "hi"},
      // Invalid UTF-8: one U+FFFD per maximal invalid subpart.
      {"a\xFF" "b", "", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "", "\xEF\xBF\xBD"},
      {"\xE2\x82x", "", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF0\x9F\x98\x80", "", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(http::decode_text(c.body, c.content_type), c.want) << c.content_type;
}

TEST(HttpText, ACharacterSplitAcrossPiecesIsDecodedWhole) {
  // One character of each UTF-8 length, 1 to 4 bytes, plus a final z: 11 bytes, so the loop tries
  // 12 cuts, the first and last with an empty piece.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  for (std::size_t i = 0; i <= text.size(); ++i) {
    http::Utf8StreamDecoder d;
    auto out = d.feed(text.substr(0, i));
    out += d.feed(text.substr(i));
    out += d.finish();
    EXPECT_EQ(out, text) << i;
  }
  // A tail that could still grow into a character is held back by feed; finish has to be called to
  // turn it into one U+FFFD.
  http::Utf8StreamDecoder d;
  EXPECT_EQ(d.feed("x\xF0\x9F"), "x");
  EXPECT_EQ(d.finish(), "\xEF\xBF\xBD");
}

TEST(HttpText, UrlEncodingKeepsOnlyTheAsciiUnreservedCharacters) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b&c=d/e?f#g%h+i", "a%20b%26c%3Dd%2Fe%3Ff%23g%25h%2Bi"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      // Bytes that an 8-bit locale would call letters are encoded all the same.
      {"\xAA\xB5\xBA\xC0\xDF\xE9\xFF\x80", "%AA%B5%BA%C0%DF%E9%FF%80"},
      {std::string("\0\x1F\x7F", 3), "%00%1F%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::url_encode(c.in), c.want) << c.in;
  // A space becomes %20, not the plus sign of HTML forms, and an empty value keeps its equals
  // sign.
  EXPECT_EQ(http::form_encode({{"a b", "\xE9"}, {"c", ""}}), "a%20b=%E9&c=");
}

}  // namespace
}  // namespace peld::testing

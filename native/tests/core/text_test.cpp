// The shared byte-level text helpers: UTF-8 checking and lossy decoding, percent decoding,
// ASCII lower-casing.
#include "core/http.h"
#include "core/text.h"

#include <gtest/gtest.h>

#include <array>

namespace peld::testing {
namespace {

// Every string of up to four bytes drawn from the values where the UTF-8 rules change.
std::vector<std::string> boundary_strings() {
  static constexpr std::array<unsigned char, 20> kBytes = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                                           0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> out{""};
  std::vector<std::string> level{""};
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::string> next;
    for (const auto& prefix : level) {
      for (unsigned char b : kBytes) next.push_back(prefix + static_cast<char>(b));
    }
    out.insert(out.end(), next.begin(), next.end());
    level = std::move(next);
  }
  return out;
}

// The lossy decoder and the byte-stream decoder are written independently; they must agree
// byte for byte, and the validity check must agree with both.
TEST(Text, LossyUtf8DecodingAgreesWithTheStreamDecoder) {
  for (const auto& s : boundary_strings()) {
    http::Utf8StreamDecoder stream;
    std::string streamed = stream.feed(s);
    streamed += stream.finish();
    const std::string lossy = text::replace_invalid_utf8(s);
    ASSERT_EQ(lossy, streamed) << ::testing::PrintToString(s);
    ASSERT_EQ(text::is_valid_utf8(s), lossy == s) << ::testing::PrintToString(s);
  }
}

TEST(Text, Utf8SequencesDecodeAndWriteBack) {
  struct Case {
    std::string bytes;
    char32_t cp;
  };
  const Case cases[] = {
      {"A", U'A'},           {"\x7F", 0x7F},           {"\xC2\x80", 0x80},          {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800}, {"\xED\x9F\xBF", 0xD7FF}, {"\xEE\x80\x80", 0xE000},    {"\xEF\xBF\xBD", 0xFFFD},
      {"\xF0\x90\x80\x80", 0x10000}, {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& c : cases) {
    const std::string s = "x" + c.bytes;
    ASSERT_EQ(text::utf8_sequence_length(s, 1), c.bytes.size()) << static_cast<std::uint32_t>(c.cp);
    EXPECT_EQ(text::decode_utf8(s, 1, c.bytes.size()), c.cp);
    std::string written;
    text::append_utf8(written, c.cp);
    EXPECT_EQ(written, c.bytes);
  }
}

TEST(Text, PercentDecodingTakesOnlyTwoHexDigits) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a%20b", "a b"},      {"%2e%2E", ".."},   {"%41", "A"},     {"%4", "%4"},      {"%", "%"},
      {"x%", "x%"},          {"%zz%4g", "%zz%4g"}, {"%%41", "%A"}, {"%00", std::string(1, '\0')},
      {"%C3%a9", "\xC3\xA9"}, {"100%", "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::percent_decode(c.in), c.want) << c.in;
}

TEST(Text, LowerCasingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(text::lower_ascii("Content-TYPE: @[`{Z"), "content-type: @[`{z");
  EXPECT_EQ(text::lower_ascii("\xC0\xC9\xDE\xC3\x89"), "\xC0\xC9\xDE\xC3\x89");
}

}  // namespace
}  // namespace peld::testing

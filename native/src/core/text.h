// Byte-level text helpers shared across the program: UTF-8 checking, decoding and writing,
// and percent decoding. No dependencies, so the asset table can use them too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace peld::text {

// U+FFFD, written for each undecodable part of a text.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at s[i] (i < s.size()), or 0 when none starts there
// (stray continuation bytes, overlong forms, surrogates, values beyond U+10FFFF, a cut-off end).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
// The same; when it answers 0, *invalid_length is the length of the maximal ill-formed subpart
// at s[i] (at least 1): the bytes that one U+FFFD stands for in lossy decoding.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t* invalid_length);

bool is_valid_utf8(std::string_view s);

// The code point of the well-formed sequence of `length` bytes at s[i].
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t length);

// Writes a code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Lossy decoding: the bytes as UTF-8, each maximal ill-formed subpart replaced by one U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

// Code points in valid UTF-8 (every byte that is not a continuation byte counts one).
std::size_t utf8_char_count(std::string_view s);

// The longest beginning of `s` made of whole UTF-8 characters and at most `max_bytes` long.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// A-Z lower-cased; every other byte as it is, whatever the C locale says.
std::string lower_ascii(std::string_view s);

// Unicode White_Space.
bool is_white_space(char32_t c);

// 0-15 for an ASCII hex digit of either case, -1 for anything else.
int hex_digit_value(char c);

// "%XY" with two hex digits becomes that byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

}  // namespace peld::text

/*
 * Checks, decodes, writes and cuts UTF-8 byte by byte, with a few ASCII helpers beside it. The
 * four-argument utf8_sequence_length holds the validity rules; validation and lossy decoding both
 * step through a text by the length it reports. decode_utf8, utf8_char_count and utf8_prefix do no
 * checking of their own and count on well-formed input. Nothing here keeps state between calls.
 */
#include "core/text.h"

namespace peld::text {

std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t* invalid_length) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t n = s.size() - i;
  const unsigned char b = at(0);
  *invalid_length = 1;
  if (b < 0x80) return 1;
  std::size_t need;
  // The first continuation byte's range is narrower after some lead bytes: that is what rules
  // out overlong forms (E0, F0), surrogates (ED) and values beyond U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The invalid length grows with each continuation byte accepted, so on failure it covers just
  // the good beginning. For E2 82 41 it reaches 2 before 41 fails, and 41 is then read afresh as a
  // letter. For ED A0 80 the A0 exceeds 9F at once, so it stays 1.
  for (std::size_t k = 1; k < need; ++k) {
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (k >= n || at(k) < l || at(k) > h) return 0;
    *invalid_length = k + 1;
  }
  return need;
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  std::size_t invalid_length;
  return utf8_sequence_length(s, i, &invalid_length);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The length must come from a successful utf8_sequence_length: any value other than 1, 2 or 3
// reads four bytes. E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t length) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (length) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string text;
  // Only a first guess: one bad byte becomes three, so the result can outgrow it.
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t invalid = 1;
    const std::size_t n = utf8_sequence_length(bytes, i, &invalid);
    if (n == 0) {
      text += kReplacement;
      // At least 1, so the loop moves forward on any input.
      i += invalid;
    } else {
      text.append(bytes.substr(i, n));
      i += n;
    }
  }
  return text;
}

std::size_t utf8_char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // The text is longer than max_bytes here, so s[cut] exists. It is the first byte left out; while
  // that is a continuation byte, the cut would split a character and moves back. With bytes 61 E2
  // 82 AC and a limit of 3, it goes from 3 to 1 and keeps only the 61.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the end is copied as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int high = hex_digit_value(s[i + 1]);
      const int low = hex_digit_value(s[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // Together with the loop's own step this passes all three characters. Decoded bytes are
        // not looked at again: "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace peld::text

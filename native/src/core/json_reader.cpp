/*
 * Reads JSON text byte by byte into caller-supplied variables, and checks nesting before a DOM
 * parse. The record templates drive Reader: a begin call opens a container, the next calls step
 * through it, and the value calls in between move the shared cursor pos_. depth_ counts the open
 * containers, and first_ holds one flag for each of them, so an opening and its matching close
 * must come in pairs. A failed step returns false and leaves the cursor where it stopped, so the
 * caller must give up there. parse_limited stands apart from Reader and hands text to the JSON
 * library once nesting_error finds no excess depth.
 */
#include "core/json_reader.h"

#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

namespace peld::json {

namespace {

// enter refuses a container when depth_ + 1 reaches this number, so with kMaxNesting at 127 the
// budget is 128: the 127th open container passes and the 128th fails.
constexpr int kDepthBudget = kMaxNesting + 1;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The shortest decimal that reads back as the same double; a whole value keeps ".0".
std::string float_text(double v) {
  // The shortest form of any double fits well within 64 bytes, so the result code is not looked
  // at.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // The 'n' in the set catches "inf" and "nan", which must not gain a fraction. 5.0 prints as "5"
  // and becomes "5.0", while 1e+22 already shows by its 'e' that it is a float.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// " at line {} column {}" of the position just after the byte that ends the reading.
std::string position_text(std::string_view text, std::size_t pos) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, pos - line_start);
}

// The power of ten of a JSON number's leading non-zero digit ("123.4" 2, "0.05" -2, "5e3" 3;
// zero answers the lowest value): tells a number too large for a double from one too small.
std::int64_t leading_power(std::string_view number) {
  constexpr std::int64_t kFar = std::int64_t{1} << 40;  // beyond any double either way
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  const std::size_t e = number.find_first_of("eE");
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool minus = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    // Capping at each step keeps the product within 64 bits however many exponent digits were
    // written; the cap is still far outside the range of a double, so the sign of the answer
    // holds.
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), kFar);
    if (minus) exponent = -exponent;
  }
  const std::string_view mantissa = number.substr(0, e);
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  std::int64_t power;
  // With no point or exponent mark the substr calls above take the whole text. In "123.4" the lead
  // is at 0 of 3 digits, giving 3 - 0 - 1 = 2; in "0.05" the whole part is all zeros and the
  // fraction's lead is at 1, giving -(1 + 1) = -2.
  if (const std::size_t lead = whole.find_first_not_of('0'); lead != std::string_view::npos) {
    power = static_cast<std::int64_t>(whole.size() - lead - 1);
  } else if (const std::size_t lead_f = fraction.find_first_not_of('0'); lead_f != std::string_view::npos) {
    power = -static_cast<std::int64_t>(lead_f + 1);
  } else {
    // Returned before the exponent is added, because adding a negative exponent to the lowest
    // value would overflow.
    return std::numeric_limits<std::int64_t>::min();
  }
  return power + exponent;
}

}  // namespace

namespace detail {

std::string type_desc(std::string_view name) { return "struct " + std::string(name); }

// The count picks the plural: 1 gives "1 element", 0 and 2 give "0 elements" and "2 elements".
std::string length_desc(std::string_view name, std::size_t count) {
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

}  // namespace detail

// read_json_value writes the value out and reads that text again, so a line and column would point
// into a dump the caller never sees.
ReadOptions value_options() {
  ReadOptions o;
  o.positions = false;
  o.long_array = LongArray::FewerElements;
  return o;
}

Reader::Reader(std::string_view text, ReadOptions options) : text_(text), options_(options) {}

// Returns false so that callers can write "return fail(...)". The first message stays and later
// ones are dropped, which lets outer steps fail again without hiding the cause. A message must not
// be empty, since failed() tests error_ for emptiness.
bool Reader::fail_at(std::string message, std::size_t pos) {
  if (failed()) return false;
  if (options_.positions) message += position_text(text_, pos);
  error_ = std::move(message);
  return false;
}

bool Reader::fail(std::string message) { return fail_at(std::move(message), pos_); }

// For a byte that was looked at but not consumed. The extra one makes the column name that byte;
// the min keeps an error at the end of the text from pointing past it.
bool Reader::fail_peek(std::string message) { return fail_at(std::move(message), std::min(pos_ + 1, text_.size())); }

void Reader::skip_ws() {
  while (!at_end() && is_ws(peek())) ++pos_;
}

// Counts a container in but does not consume its bracket: the caller steps over it and pushes to
// first_ afterwards. On failure the cursor is put on the bracket, so the error names it.
bool Reader::enter(std::size_t bracket_pos) {
  if (depth_ + 1 >= kDepthBudget) {
    pos_ = bracket_pos;
    return fail_peek("recursion limit exceeded");
  }
  ++depth_;
  return true;
}

// The caller has consumed the first letter, so `rest` is "ull" for null. What follows the word is
// not checked here: in "nullx" the x is left for the next step to refuse.
bool Reader::literal(std::string_view rest) {
  for (char c : rest) {
    if (at_end()) return fail("EOF while parsing a value");
    if (text_[pos_++] != c) return fail("expected ident");
  }
  return true;
}

bool Reader::hex4(unsigned& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) return fail("EOF while parsing a string");
    const int d = text::hex_digit_value(text_[pos_++]);
    if (d < 0) return fail("invalid escape");
    // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 14, 14 * 16 + 9 = 233.
    // Four digits give at most 0xFFFF.
    out = out * 16 + static_cast<unsigned>(d);
  }
  return true;
}

// Starts after the opening quote and consumes the closing one. `out` is cleared first and filled
// as bytes are read, so after a failure it holds the part before the bad byte.
bool Reader::string_body(std::string& out) {
  out.clear();
  for (;;) {
    if (at_end()) return fail("EOF while parsing a string");
    const char c = peek();
    // char may be signed, in which case bytes from 0x80 up would compare as negative and look like
    // control characters.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (b < 0x20) {
      ++pos_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (b >= 0x80) {
      // A length of 0 marks a malformed sequence; otherwise the whole sequence is copied unchanged
      // and the cursor jumps past it, so its later bytes are never examined on their own.
      std::size_t n = text::utf8_sequence_length(text_, pos_);
      if (n == 0) {
        ++pos_;
        return fail("invalid unicode code point");
      }
      out.append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    ++pos_;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (at_end()) return fail("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned cp;
        if (!hex4(cp)) return false;
        // A low surrogate means nothing without a high one before it, so it is refused before the
        // pair handling below.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (at_end() || peek() != '\\') return fail("unexpected end of hex escape");
          ++pos_;
          if (at_end() || peek() != 'u') return fail("unexpected end of hex escape");
          ++pos_;
          unsigned low;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, cp);
        break;
      }
      default:
        return fail("invalid escape");
    }
  }
}

// The cursor must be on '-' or a digit, as peek() is called without an end check. The grammar is
// walked by hand first, then the span is converted: to an integer where it fits in 64 bits,
// otherwise to a double. Callers rely on Signed meaning strictly negative.
bool Reader::number(Number& out) {
  const std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  if (at_end()) return fail("EOF while parsing a value");
  if (!is_digit(peek())) {
    ++pos_;
    return fail("invalid number");
  }
  if (peek() == '0') {
    ++pos_;
    // JSON allows no leading zeros, so "0" and "0.5" pass while "07" fails at the 7.
    if (!at_end() && is_digit(peek())) return fail_peek("invalid number");
  } else {
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (!at_end() && peek() == '.') {
    is_float = true;
    ++pos_;
    if (at_end()) return fail("EOF while parsing a value");
    if (!is_digit(peek())) return fail_peek("invalid number");
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    is_float = true;
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (at_end()) return fail("EOF while parsing a value");
    if (!is_digit(peek())) return fail_peek("invalid number");
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  // The sign is left out because the magnitude is read as unsigned, which gives positive numbers
  // the full 64-bit range.
  const std::string_view digits = text_.substr(negative ? start + 1 : start, int_end - (negative ? start + 1 : start));
  if (!is_float) {
    std::uint64_t mag = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    (void)p;
    // A magnitude that overflows is no error here. 18446744073709551616, one past the unsigned
    // range, falls through and is read as a float.
    if (ec == std::errc()) {
      if (!negative) {
        out.kind = Number::Unsigned;
        out.u = mag;
        return true;
      }
      // Written -0 is a float; a magnitude beyond the signed range is one too.
      if (mag != 0 && mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out.kind = Number::Signed;
        // The lowest signed value has no positive counterpart, so negating its magnitude
        // 9223372036854775808 as a signed number would overflow; it is chosen directly.
        out.i = mag == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                    ? std::numeric_limits<std::int64_t>::min()
                    : -static_cast<std::int64_t>(mag);
        return true;
      }
    }
  }
  // from_chars, not strtod: the C locale is the user's once the window toolkit has set it up,
  // and a comma-decimal locale would stop strtod at the point.
  const std::string_view whole = text_.substr(start, pos_ - start);
  double v = 0;
  const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), v);
  // from_chars gives this one code for both too large and too small, and leaves v alone. The
  // leading power separates them: 1e400 gives 400 and fails, 1e-400 gives -400 and becomes zero
  // with its sign kept.
  if (ec == std::errc::result_out_of_range) {
    if (leading_power(whole) > 0) return fail("number out of range");
    v = negative ? -0.0 : 0.0;  // below the smallest double: it rounds to zero
  } else if (ec != std::errc() || end != whole.data() + whole.size()) {
    return fail("invalid number");
  }
  out.kind = Number::Float;
  out.f = v;
  return true;
}

std::string Reader::describe_number(const Number& n) const {
  switch (n.kind) {
    case Number::Unsigned:
      return fmt::format("integer `{}`", n.u);
    case Number::Signed:
      return fmt::format("integer `{}`", n.i);
    default:
      return "floating point `" + float_text(n.f) + "`";
  }
}

std::string Reader::describe_string(const std::string& s) const {
  if (!options_.quote_found_strings) return "string";
  std::string out = "string \"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Returns false on every path. A scalar is read to its end, so the position lies after it, and a
// malformed one reports its own error instead of the wrong type. An array or object is named from
// its bracket alone and not entered, so the position stays just before it.
bool Reader::invalid_type(std::string_view expected) {
  if (at_end()) return fail_peek("EOF while parsing a value");
  std::string found;
  switch (peek()) {
    case 'n':
      ++pos_;
      if (!literal("ull")) return false;
      found = "null";
      break;
    case 't':
      ++pos_;
      if (!literal("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!literal("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      std::string s;
      if (!string_body(s)) return false;
      found = describe_string(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (peek() == '-' || is_digit(peek())) {
        Number n{};
        if (!number(n)) return false;
        found = describe_number(n);
      } else {
        return fail_peek("expected value");
      }
  }
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Reader::text(std::string& out) {
  skip_ws();
  // The end of the text also falls through to invalid_type, which has the message for it.
  if (!at_end() && peek() == '"') {
    ++pos_;
    return string_body(out);
  }
  return invalid_type("a string");
}

bool Reader::boolean(bool& out) {
  skip_ws();
  if (!at_end() && peek() == 't') {
    ++pos_;
    // Set before the remaining letters are checked, so `out` can change even when the call fails.
    out = true;
    return literal("rue");
  }
  if (!at_end() && peek() == 'f') {
    ++pos_;
    out = false;
    return literal("alse");
  }
  return invalid_type("a boolean");
}

bool Reader::whole_number(Number& n, std::string_view expected) {
  skip_ws();
  if (at_end() || !(peek() == '-' || is_digit(peek()))) return invalid_type(expected);
  if (!number(n)) return false;
  // The kind decides, not the value: 5.0 and 1e3 are refused although they are whole, and so are
  // -0 and integers too large for 64 bits, which number() hands back as floats.
  if (n.kind == Number::Float) return fail(fmt::format("invalid type: {}, expected {}", describe_number(n), expected));
  return true;
}

bool Reader::signed_number(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  Number n{};
  if (!whole_number(n, expected)) return false;
  // An Unsigned result needs just the upper bound and a Signed one, being negative, just the
  // lower. The comparison is made unsigned before any cast, so 2147483648 fails for i32 instead of
  // wrapping. `max` must not be negative.
  const bool in_range = n.kind == Number::Unsigned ? n.u <= static_cast<std::uint64_t>(max) : n.i >= min;
  if (!in_range) return fail(fmt::format("invalid value: {}, expected {}", describe_number(n), expected));
  out = n.kind == Number::Unsigned ? static_cast<std::int64_t>(n.u) : n.i;
  return true;
}

bool Reader::i32(std::int32_t& out) {
  std::int64_t v = 0;
  if (!signed_number(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32")) {
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

bool Reader::i64(std::int64_t& out) {
  return signed_number(out, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
}

bool Reader::u64(std::uint64_t& out, std::string_view expected) {
  Number n{};
  if (!whole_number(n, expected)) return false;
  // Signed means below zero here, so no range check is needed.
  if (n.kind == Number::Signed) return fail(fmt::format("invalid value: {}, expected {}", describe_number(n), expected));
  out = n.u;
  return true;
}

bool Reader::f64(double& out) {
  skip_ws();
  if (at_end() || !(peek() == '-' || is_digit(peek()))) return invalid_type("f64");
  Number n{};
  if (!number(n)) return false;
  // Integers beyond 2^53 may be rounded to the nearest double: 9007199254740993 becomes
  // 9007199254740992.
  out = n.kind == Number::Unsigned ? static_cast<double>(n.u)
        : n.kind == Number::Signed ? static_cast<double>(n.i)
                                   : n.f;
  return true;
}

// False has two meanings, so the caller must ask failed() before reading a value, as read_value
// does. A word that starts with n but is not null sets the error.
bool Reader::take_null() {
  skip_ws();
  if (at_end() || peek() != 'n') return false;
  ++pos_;
  return literal("ull");
}

bool Reader::begin_record(std::string_view type_desc, bool& is_array) {
  skip_ws();
  if (at_end()) return fail_peek("EOF while parsing a value");
  const char c = peek();
  // With record_array_form off, a '[' goes to invalid_type and is reported as a sequence where a
  // struct was expected.
  if (c == '{' || (c == '[' && options_.record_array_form)) {
    if (!enter(pos_)) return false;
    ++pos_;
    is_array = c == '[';
    first_.push_back(true);
    return true;
  }
  return invalid_type(type_desc);
}

// Valid between begin_record and end_record_object, since first_.back() needs an open container.
// The caller must read the colon and the value before asking for the next key.
bool Reader::next_key(std::string& key, bool& done) {
  done = false;
  skip_ws();
  if (at_end()) return fail_peek("EOF while parsing an object");
  char c = peek();
  if (c == '}') {
    done = true;
    return true;
  }
  // The flag tells the first member, which takes no comma, from later ones, which must have one.
  // Thus "{,": the comma fails as a key that is not a string.
  if (first_.back()) {
    first_.back() = false;
  } else {
    if (c != ',') return fail_peek("expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    c = peek();
    if (c == '}') return fail_peek("trailing comma");
  }
  if (c != '"') return fail_peek("key must be a string");
  ++pos_;
  return string_body(key);
}

bool Reader::member_colon() {
  skip_ws();
  if (at_end()) return fail_peek("EOF while parsing an object");
  if (peek() != ':') return fail_peek("expected `:`");
  ++pos_;
  return true;
}

// read_record calls this before it looks for missing fields, so that error's position falls just
// after the brace.
void Reader::end_record_object() {
  // next_key stopped at the closing brace.
  ++pos_;
  --depth_;
  first_.pop_back();
}

// The index, not the first_ flag, decides whether a comma is due. An early ']' makes the index the
// number of elements found: [1,2] for three fields fails with "invalid length 2".
bool Reader::next_record_element(std::size_t index, std::string_view length_desc) {
  skip_ws();
  if (at_end()) return fail_peek("EOF while parsing a list");
  char c = peek();
  if (c == ']') {
    ++pos_;
    return fail(fmt::format("invalid length {}, expected {}", index, length_desc));
  }
  if (index > 0) {
    if (c != ',') return fail_peek("expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (peek() == ']') return fail_peek("trailing comma");
  }
  return true;
}

// On success this undoes what begin_record pushed and counted. On failure both are left as they
// are, since no further reading follows.
bool Reader::end_record_array(std::size_t count, std::string_view length_desc) {
  skip_ws();
  if (at_end()) return fail_peek("EOF while parsing a list");
  if (peek() == ']') {
    ++pos_;
    --depth_;
    first_.pop_back();
    return true;
  }
  if (options_.long_array != LongArray::TrailingCharacters && peek() == ',') {
    // Count what is left, as a reader of an already parsed value would see it.
    std::size_t total = count;
    // `total` starts at the fields already read: [1,2,3,4] for two fields counts 3, then 4, and
    // reports 4. A malformed extra element fails with its own error before any length is given.
    while (!at_end() && peek() == ',') {
      ++pos_;
      if (!skip_value()) return false;
      ++total;
      skip_ws();
    }
    if (at_end()) return fail_peek("EOF while parsing a list");
    if (peek() != ']') return fail_peek("expected `,` or `]`");
    ++pos_;
    if (options_.long_array == LongArray::FewerElements) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", total));
    }
    return fail(fmt::format("invalid length {}, expected {}", total, length_desc));
  }
  if (peek() == ',') {
    ++pos_;
    // The white space is skipped so that the error names the first byte of the extra element, not
    // the gap before it.
    skip_ws();
    if (!at_end() && peek() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  return fail_peek("trailing characters");
}

bool Reader::begin_sequence() {
  skip_ws();
  if (!at_end() && peek() == '[') {
    if (!enter(pos_)) return false;
    ++pos_;
    first_.push_back(true);
    return true;
  }
  return invalid_type("a sequence");
}

// Unlike next_key, this consumes the closing bracket and drops the container itself, so no end
// call follows and it must not be called again after `done`. When it returns true without `done`,
// the caller has to read exactly one value.
bool Reader::next_sequence_element(bool& done) {
  done = false;
  skip_ws();
  if (at_end()) return fail_peek("EOF while parsing a list");
  char c = peek();
  if (c == ']') {
    ++pos_;
    --depth_;
    first_.pop_back();
    done = true;
    return true;
  }
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (c != ',') return fail_peek("expected `,` or `]`");
  ++pos_;
  skip_ws();
  if (at_end()) return fail_peek("EOF while parsing a value");
  if (peek() == ']') return fail_peek("trailing comma");
  return true;
}

// Skipped text is still checked: strings, numbers and words go through the same readers, so 1e999
// under an unknown key fails. Keys are read and dropped without being compared, and depth_ is not
// touched.
bool Reader::skip_value() {
  // Iterative, so a skipped value may nest as deep as it likes.
  std::vector<char> open;  // '{' or '['
  // True when a value must come next; false after a value, with `open` then holding at least one
  // container. In {"a":[1]} the key and colon are taken at '{', then '[' and 1 are read, and the
  // two closers empty the stack.
  bool expect_value = true;
  for (;;) {
    skip_ws();
    if (expect_value) {
      if (at_end()) return fail_peek("EOF while parsing a value");
      const char c = peek();
      if (c == '{' || c == '[') {
        ++pos_;
        open.push_back(c);
        skip_ws();
        if (at_end()) return fail_peek(c == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
        // An empty container closes here, because the general path would demand a value or a key
        // after the opening bracket.
        if (peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          expect_value = false;
        } else if (c == '{') {
          if (peek() != '"') return fail_peek("key must be a string");
          ++pos_;
          std::string key;
          if (!string_body(key) || !member_colon()) return false;
        }
        if (open.empty()) return true;
        continue;
      }
      if (c == '"') {
        ++pos_;
        std::string s;
        if (!string_body(s)) return false;
      } else if (c == 'n') {
        ++pos_;
        if (!literal("ull")) return false;
      } else if (c == 't') {
        ++pos_;
        if (!literal("rue")) return false;
      } else if (c == 'f') {
        ++pos_;
        if (!literal("alse")) return false;
      } else if (c == '-' || is_digit(c)) {
        Number n{};
        if (!number(n)) return false;
      } else {
        return fail_peek("expected value");
      }
      expect_value = false;
      if (open.empty()) return true;
      continue;
    }
    // After a value inside a container.
    const bool in_object = open.back() == '{';
    if (at_end()) return fail_peek(in_object ? "EOF while parsing an object" : "EOF while parsing a list");
    const char c = peek();
    if (c == (in_object ? '}' : ']')) {
      ++pos_;
      open.pop_back();
      // The closed container was itself the value being skipped; otherwise it counts as a finished
      // element of the one around it.
      if (open.empty()) return true;
      continue;
    }
    if (c != ',') return fail_peek(in_object ? "expected `,` or `}`" : "expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    if (peek() == (in_object ? '}' : ']')) return fail_peek("trailing comma");
    // Key and colon are consumed together with the comma, so the top of the loop can treat both
    // container kinds alike.
    if (in_object) {
      if (peek() != '"') return fail_peek("key must be a string");
      ++pos_;
      std::string key;
      if (!string_body(key) || !member_colon()) return false;
    }
    expect_value = true;
  }
}

bool Reader::finish() {
  // An earlier error stands and no further input is looked at.
  if (failed()) return false;
  skip_ws();
  if (!at_end()) return fail_peek("trailing characters");
  return true;
}

// Counts brackets outside strings only; whether the text is JSON at all is the parser's
// business afterwards.
std::optional<std::string> nesting_error(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped byte, so \" does not end the string. A backslash at the very end
        // moves i past the size and the loop stops.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // The 128th open bracket fails, the same limit as in enter, and i + 1 puts the position just
      // after it.
      if (++depth > kMaxNesting) return "recursion limit exceeded" + position_text(text, i + 1);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

DomResult parse_limited(std::string_view text, const nlohmann::json::parser_callback_t& callback) {
  DomResult out;
  // Must run before the parse, so that a value nested too deeply is not built at all.
  if (auto deep = nesting_error(text)) {
    out.error = std::move(*deep);
    return out;
  }
  try {
    out.value = nlohmann::json::parse(text.begin(), text.end(), callback);
  } catch (const nlohmann::json::exception& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace peld::json

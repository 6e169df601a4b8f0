// The program's one reader of JSON into typed records. A record is described once (its name
// and its fields in order, each bound to a member); reading either yields the whole record
// or one error text such as "invalid type: integer `5`, expected a string at line 1 column 14".
//
// It reads JSON text directly instead of going through a DOM, for three reasons: a key given
// twice must be an error (a DOM keeps the last), the error must carry the position where the
// reading stopped, and unknown keys are skipped without being built.
//
// Kinds of member and what they accept:
//   std::string                 a JSON string ("a string")
//   std::int32_t / std::int64_t an integer without fraction or exponent in range ("i32" / "i64")
//   std::uint64_t               the same, not negative ("u64")
//   double                      any number ("f64")
//   bool                        true or false ("a boolean")
//   std::vector<X>              an array of X ("a sequence")
//   a record type R             R's object or array form (R has `json_record(const R*)`)
//   std::optional<X>            X, or null; a missing key gives none
// Every other member is required: a missing key fails with "missing field `{}`", unless the
// field is declared with `defaulted`, which keeps the member's value when the key is absent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace peld::json {

// Records and lists nest at most this deep (arrays and objects counted alike); anything
// deeper does not read. Readers of JSON that go through a DOM hold to the same limit.
inline constexpr int kMaxNesting = 127;

// Outside text (a service's reply, a message from another process) parsed into a JSON value,
// its nesting held to kMaxNesting: a deeper value is never built, so nothing that walks it
// afterwards (writing it out, reading it as a record) can exhaust the stack. On failure
// `value` is empty and `error` says why: "recursion limit exceeded at line {} column {}"
// for the nesting, the JSON library's own message for text that is not JSON.
struct DomResult {
  std::optional<nlohmann::json> value;
  std::string error;
};
DomResult parse_limited(std::string_view text, const nlohmann::json::parser_callback_t& callback = nullptr);

// Only the nesting of `parse_limited`: the error text when brackets outside strings open
// deeper than kMaxNesting.
std::optional<std::string> nesting_error(std::string_view text);

// What a record given as an array with more elements than fields answers.
enum class LongArray {
  TrailingCharacters,  // "trailing characters" at the extra element (reading text)
  FewerElements,       // "invalid length {n}, expected fewer elements in array" (reading a parsed value)
  RecordLength,        // "invalid length {n}, expected struct X with N elements"
};

struct ReadOptions {
  bool positions = true;            // end every error with " at line {} column {}"
  bool quote_found_strings = true;  // "string \"abc\"" rather than just "string"
  bool record_array_form = true;    // a record may be written as an array of its fields
  LongArray long_array = LongArray::TrailingCharacters;
  bool unique_unknown_keys = false;  // an unknown key given twice fails as well
};

// Reading options for a value that was parsed already and is handed over as a JSON value:
// it has no positions to report, and a record array that is too long says so by length.
ReadOptions value_options();

// The low-level pull reader the record layer drives. A failed step returns false and keeps
// its error; the first error is the only one.
class Reader {
 public:
  Reader(std::string_view text, ReadOptions options = {});
  Reader(std::string&&, ReadOptions = {}) = delete;  // the reader keeps a view of the text

  const std::string& error() const { return error_; }
  const ReadOptions& options() const { return options_; }

  // Values by kind. Each skips leading white space first.
  bool text(std::string& out);
  bool i32(std::int32_t& out);
  bool i64(std::int64_t& out);
  bool u64(std::uint64_t& out, std::string_view expected = "u64");
  bool f64(double& out);
  bool boolean(bool& out);
  // Consumes a null when one comes next; answers false when anything else comes (or on error,
  // which `error()` then holds).
  bool take_null();

  // A record: begins its object or array form (false on error; `is_array` tells which).
  bool begin_record(std::string_view type_desc, bool& is_array);
  // Object form: the next member's key, or `done` at the closing brace (then consumed).
  bool next_key(std::string& key, bool& done);
  bool member_colon();
  // Array form: the array must hold an element for field `index`.
  bool next_record_element(std::size_t index, std::string_view length_desc);
  // Array form: the array must end after `count` fields.
  bool end_record_array(std::size_t count, std::string_view length_desc);
  void end_record_object();
  // A sequence (list member).
  bool begin_sequence();
  bool next_sequence_element(bool& done);

  bool skip_value();
  // After the outermost value only white space may follow.
  bool finish();

  // Fails at the current position (just after the last byte read).
  bool fail(std::string message);
  bool failed() const { return !error_.empty(); }

 private:
  bool fail_peek(std::string message);  // one byte past the byte looked at
  bool fail_at(std::string message, std::size_t pos);
  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool enter(std::size_t bracket_pos);
  bool literal(std::string_view rest);
  bool string_body(std::string& out);  // after the opening quote
  struct Number {
    enum Kind { Unsigned, Signed, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  bool number(Number& out);
  bool hex4(unsigned& out);
  // A number without fraction or exponent, or a failure naming `expected`.
  bool whole_number(Number& n, std::string_view expected);
  bool signed_number(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  // Reads whatever value comes as the description of a wrong type, then fails with it.
  bool invalid_type(std::string_view expected);
  std::string describe_number(const Number& n) const;
  std::string describe_string(const std::string& s) const;

  std::string_view text_;
  ReadOptions options_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<bool> first_;  // per open container: no element read yet
  std::string error_;
};

// ---- record descriptions ---------------------------------------------------------------

template <class T>
struct Field {
  std::string_view key;
  bool required = true;
  std::function<bool(Reader&, T&)> read;
};

template <class T>
struct Record {
  std::string_view name;  // "GetWeatherArgs"
  std::vector<Field<T>> fields;
};

template <class R>
concept IsRecord = requires(const R* r) {
  { json_record(r) };
};

template <class V>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

template <class V>
bool read_value(Reader& r, V& out);

template <class T>
bool read_record(Reader& r, const Record<T>& rec, T& out);

namespace detail {

template <class V>
struct IsVector : std::false_type {};
template <class V>
struct IsVector<std::vector<V>> : std::true_type {};

std::string type_desc(std::string_view name);
std::string length_desc(std::string_view name, std::size_t count);

}  // namespace detail

template <class V>
bool read_value(Reader& r, V& out) {
  if constexpr (IsOptional<V>::value) {
    if (r.take_null()) {
      out.reset();
      return true;
    }
    if (r.failed()) return false;
    typename V::value_type v{};
    if (!read_value(r, v)) return false;
    out = std::move(v);
    return true;
  } else if constexpr (std::is_same_v<V, std::string>) {
    return r.text(out);
  } else if constexpr (std::is_same_v<V, bool>) {
    return r.boolean(out);
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    return r.i32(out);
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return r.i64(out);
  } else if constexpr (std::is_same_v<V, std::uint64_t>) {
    return r.u64(out);
  } else if constexpr (std::is_same_v<V, double>) {
    return r.f64(out);
  } else if constexpr (detail::IsVector<V>::value) {
    if (!r.begin_sequence()) return false;
    out.clear();
    for (;;) {
      bool done = false;
      if (!r.next_sequence_element(done)) return false;
      if (done) return true;
      typename V::value_type v{};
      if (!read_value(r, v)) return false;
      out.push_back(std::move(v));
    }
  } else {
    static_assert(IsRecord<V>, "a member kind the reader does not know");
    return read_record(r, json_record(static_cast<const V*>(nullptr)), out);
  }
}

// A field bound to a member; required unless the member is optional.
template <class T, class M>
Field<T> field(std::string_view key, M T::*member) {
  return {key, !IsOptional<M>::value, [member](Reader& r, T& t) { return read_value(r, t.*member); }};
}

// A field that keeps the member's value when the key is absent (null is still an error).
template <class T, class M>
Field<T> defaulted(std::string_view key, M T::*member) {
  return {key, false, [member](Reader& r, T& t) { return read_value(r, t.*member); }};
}

template <class T>
bool read_record(Reader& r, const Record<T>& rec, T& out) {
  bool is_array = false;
  if (!r.begin_record(detail::type_desc(rec.name), is_array)) return false;
  const auto& fields = rec.fields;
  if (is_array) {
    const std::string length = detail::length_desc(rec.name, fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!r.next_record_element(i, length)) return false;
      if (!fields[i].read(r, out)) return false;
    }
    return r.end_record_array(fields.size(), length);
  }
  std::vector<bool> seen(fields.size(), false);
  std::set<std::string> unknown;
  std::string key;
  for (;;) {
    bool done = false;
    if (!r.next_key(key, done)) return false;
    if (done) break;
    std::size_t i = 0;
    while (i < fields.size() && fields[i].key != key) ++i;
    if (i < fields.size()) {
      if (seen[i]) return r.fail("duplicate field `" + key + "`");
      seen[i] = true;
      if (!r.member_colon() || !fields[i].read(r, out)) return false;
    } else {
      if (r.options().unique_unknown_keys && !unknown.insert(key).second) {
        return r.fail("duplicate field `" + key + "`");
      }
      if (!r.member_colon() || !r.skip_value()) return false;
    }
  }
  r.end_record_object();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].required) return r.fail("missing field `" + std::string(fields[i].key) + "`");
  }
  return true;
}

// A whole text read as one value of kind V (a record, a list of records, a scalar...).
// Answers the error text on failure; `out` may then be partly filled and must be dropped.
template <class V>
std::optional<std::string> read_json(std::string_view text, V& out, ReadOptions options = {}) {
  Reader r(text, options);
  if (read_value(r, out) && r.finish()) return std::nullopt;
  return r.error();
}

// A value already parsed, read as kind V (no positions in the error text).
template <class V>
std::optional<std::string> read_json_value(const nlohmann::json& value, V& out, ReadOptions options = value_options()) {
  return read_json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), out, options);
}
template <class V>
std::optional<std::string> read_json_value(const nlohmann::ordered_json& value, V& out,
                                           ReadOptions options = value_options()) {
  return read_json(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), out, options);
}

}  // namespace peld::json

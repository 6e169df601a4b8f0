// The JSON text of the data files, written and read by hand rather than through a DOM:
// the files must come out byte for byte in one form (keys in field order, compact, only
// the escapes JSON requires, UTF-8 unchanged), and a record with a key given twice must
// not read, which a DOM parser would silently accept by keeping the last value.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace peld::userdata {

// Compact writer of one JSON value made of objects, texts and integers. Texts must be
// valid UTF-8; the first invalid one is kept as error() and the output is then unusable.
class JsonWriter {
 public:
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void key(std::string_view k);
  void text(std::string_view s);
  void integer(std::int64_t v);

  const std::string& out() const { return out_; }
  std::string take() { return std::move(out_); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  void open(char c);
  void close(char c);
  void separate();
  void escaped(std::string_view s);

  std::string out_;
  std::optional<std::string> error_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

// True when every byte sequence is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// One record of a file as read: its keys in file order with their values. Values of
// records are kept only as far as the typed readers need them: scalars as they are, a
// nested array or object as an empty array or object.
using RawRecord = std::vector<std::pair<std::string, nlohmann::json>>;

// Reads a data file's text: one JSON array of objects with nothing around it but white
// space. Answers nullopt for anything else, including a byte-order mark, bytes that are
// not UTF-8 and an object that names a key twice.
std::optional<std::vector<RawRecord>> read_record_array(std::string_view text);

// Typed access to one field of a record; each answers false when the field breaks its
// rule, which makes the whole record unreadable.
const nlohmann::json* find_field(const RawRecord& r, std::string_view key);
bool read_text(const RawRecord& r, std::string_view key, std::string& out);                  // required
bool read_opt_text(const RawRecord& r, std::string_view key, std::optional<std::string>& out);  // absent or null: none
bool read_int64(const RawRecord& r, std::string_view key, std::int64_t& out);                // required
bool read_int64_or_zero(const RawRecord& r, std::string_view key, std::int64_t& out);        // absent: 0; null: error

}  // namespace peld::userdata

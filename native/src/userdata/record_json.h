// The JSON text of the data files, written by hand rather than through a DOM: the files
// must come out byte for byte in one form (keys in field order, compact, only the escapes
// JSON requires, UTF-8 unchanged). They are read with the program's JSON reader.
#pragma once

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

}  // namespace peld::userdata

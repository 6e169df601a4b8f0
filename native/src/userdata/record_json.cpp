/*
 * Appends JSON to one string and lets two flags decide the punctuation: need_comma_ is set once a
 * value has ended, after_key_ while a key waits for its value. Nesting is not checked, so callers
 * must pair the begin and end calls themselves.
 */
#include "userdata/record_json.h"

#include <cstdio>

#include "core/text.h"

namespace peld::userdata {

void JsonWriter::separate() {
  // need_comma_ may still be set from the previous member, so this case has to win: after
  // {"a":1,"b": no comma may follow.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_ += ',';
}

void JsonWriter::open(char c) {
  separate();
  out_ += c;
  need_comma_ = false;
}

void JsonWriter::close(char c) {
  out_ += c;
  need_comma_ = true;
}

void JsonWriter::key(std::string_view k) {
  separate();
  escaped(k);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::text(std::string_view s) {
  separate();
  escaped(s);
  need_comma_ = true;
}

void JsonWriter::integer(std::int64_t v) {
  separate();
  out_ += std::to_string(v);
  need_comma_ = true;
}

void JsonWriter::escaped(std::string_view s) {
  out_ += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Plain char may be signed, and bytes from 0x80 up would then compare as negative.
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      std::size_t n = text::utf8_sequence_length(s, i);
      if (n == 0) {
        if (!error_) {
          char buf[80];
          std::snprintf(buf, sizeof buf, "invalid UTF-8 byte at index %zu: 0x%02X", i, b);
          error_ = buf;
        }
        // Steps over just the bad byte, so the loop always advances.
        n = 1;
      }
      out_.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (b) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        if (b < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", b);
          out_ += buf;
        } else {
          out_ += static_cast<char>(b);
        }
    }
    ++i;
  }
  out_ += '"';
}

}  // namespace peld::userdata

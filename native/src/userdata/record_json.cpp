#include "userdata/record_json.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace peld::userdata {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && at(i + k) >= lo && at(i + k) <= hi;
  };
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Builds the records of the top-level array and refuses every other shape.
class RecordSax {
 public:
  using json = nlohmann::json;

  std::vector<RawRecord> records;

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(json(v)); }
  bool string(json::string_t& v) { return scalar(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (depth_ == 0) return false;
    if (depth_ == 1) records.emplace_back();
    if (depth_ == 2) store(json::object());
    ++depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ != 2) return true;
    auto& r = records.back();
    if (std::any_of(r.begin(), r.end(), [&](const auto& f) { return f.first == k; })) return false;
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 1) return false;  // an element that is not an object
    if (depth_ == 2) store(json::array());
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool scalar(json v) {
    if (depth_ < 2) return false;  // a bare value at the top or as an element
    if (depth_ == 2) store(std::move(v));
    return true;
  }
  void store(json v) { records.back().emplace_back(std::move(key_), std::move(v)); }

  int depth_ = 0;
  std::string key_;
};

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void JsonWriter::separate() {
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
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      std::size_t n = utf8_sequence_length(s, i);
      if (n == 0) {
        if (!error_) {
          char buf[80];
          std::snprintf(buf, sizeof buf, "invalid UTF-8 byte at index %zu: 0x%02X", i, b);
          error_ = buf;
        }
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

std::optional<std::vector<RawRecord>> read_record_array(std::string_view text) {
  // The JSON library would skip a byte-order mark; these files must not have one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  if (!is_valid_utf8(text)) return std::nullopt;
  RecordSax sax;
  if (!nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, /*strict=*/true)) {
    return std::nullopt;
  }
  return std::move(sax.records);
}

const nlohmann::json* find_field(const RawRecord& r, std::string_view key) {
  for (const auto& [k, v] : r) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool read_text(const RawRecord& r, std::string_view key, std::string& out) {
  const auto* v = find_field(r, key);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool read_opt_text(const RawRecord& r, std::string_view key, std::optional<std::string>& out) {
  const auto* v = find_field(r, key);
  if (!v || v->is_null()) {
    out.reset();
    return true;
  }
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

namespace {

bool as_int64(const nlohmann::json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  return false;
}

}  // namespace

bool read_int64(const RawRecord& r, std::string_view key, std::int64_t& out) {
  const auto* v = find_field(r, key);
  return v && as_int64(*v, out);
}

bool read_int64_or_zero(const RawRecord& r, std::string_view key, std::int64_t& out) {
  const auto* v = find_field(r, key);
  if (!v) {
    out = 0;
    return true;
  }
  return as_int64(*v, out);
}

}  // namespace peld::userdata

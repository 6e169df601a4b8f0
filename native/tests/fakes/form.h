// Decoding of application/x-www-form-urlencoded texts for the loopback fakes.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace peld::testing {

// Turns "+" into a space and "%XX" into one byte, so "a%2Fb+c" gives "a/b c". A "%" without two
// hex digits after it stays as it is: "100%" comes back unchanged.
inline std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size()) {
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) {
        out += c;
        continue;
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// "a=1&b=2" -> {a: 1, b: 2}; the first of a repeated name wins.
inline std::map<std::string, std::string> parse_form(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    auto amp = s.find('&');
    auto pair = s.substr(0, amp);
    // Splitting comes before decoding, so %26 and %3D inside a value cannot cut it: "a=x%26y"
    // gives "x&y".
    auto eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    out.emplace(std::move(name), std::move(value));
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace peld::testing

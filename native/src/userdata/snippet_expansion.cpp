#include "userdata/snippet_expansion.h"

#include "userdata/entry_stores.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <optional>

namespace peld::userdata {

namespace {

// One character of the text being searched, with its lower-case form in UTF-8.
struct Unit {
  std::size_t begin, end;
  std::string lower;
};

std::string lower_of(UChar32 c, std::string_view raw) {
  if (c < 0) return std::string(raw);  // a malformed byte only ever matches itself
  if (c < 0x80) return std::string(1, static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
  UChar src[2];
  int32_t src_len = 0;
  UBool bad = false;
  U16_APPEND(src, src_len, 2, c, bad);
  UChar dst[16];
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language-specific rules (no Turkish dotless i).
  int32_t dst_len = u_strToLower(dst, 16, src, src_len, "", &status);
  if (U_FAILURE(status) || bad) return std::string(raw);
  char out[64];
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out, sizeof out, &out_len, dst, dst_len, &status);
  if (U_FAILURE(status)) return std::string(raw);
  return std::string(out, static_cast<std::size_t>(out_len));
}

// Steps over the character at s[i]; answers the code point (negative when malformed).
UChar32 next_char(std::string_view s, std::size_t& i) {
  UChar32 c;
  auto len = static_cast<int32_t>(s.size());
  auto pos = static_cast<int32_t>(i);
  U8_NEXT(s.data(), pos, len, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

std::vector<Unit> units_from(std::string_view s, std::size_t from) {
  std::vector<Unit> units;
  for (std::size_t i = from; i < s.size();) {
    std::size_t b = i;
    UChar32 c = next_char(s, i);
    units.push_back({b, i, lower_of(c, s.substr(b, i - b))});
  }
  return units;
}

std::string lower_text(std::string_view s) {
  std::string out;
  for (auto& u : units_from(s, 0)) out += u.lower;
  return out;
}

// Byte span of the first run of whole characters at or after `from` lowering to `target`.
std::optional<std::pair<std::size_t, std::size_t>> find_lowered(std::string_view s, std::size_t from,
                                                                std::string_view target) {
  auto units = units_from(s, from);
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::size_t matched = 0;
    for (std::size_t j = i; j < units.size(); ++j) {
      const auto& l = units[j].lower;
      if (target.substr(matched, l.size()) != l) break;
      matched += l.size();
      if (matched == target.size()) return std::pair{units[i].begin, units[j].end};
    }
  }
  return std::nullopt;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t i = b;
    if (!u_isUWhiteSpace(next_char(s, i))) break;
    b = i;
  }
  std::size_t e = s.size();
  while (e > b) {
    auto pos = static_cast<int32_t>(e);
    UChar32 c;
    U8_PREV(s.data(), 0, pos, c);
    if (!u_isUWhiteSpace(c)) break;
    e = static_cast<std::size_t>(pos);
  }
  return s.substr(b, e - b);
}

bool equal_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string expand_with(const std::vector<SnippetEntry>& snippets, std::string_view text) {
  if (snippets.empty()) return std::string(text);

  auto trimmed = trim_white_space(text);
  for (const auto& s : snippets) {
    if (equal_ascii_case_insensitive(s.title, trimmed)) return s.content;
  }

  std::string out(text);
  for (const auto& s : snippets) {
    if (s.title.empty()) continue;
    auto target = lower_text(s.title);
    std::size_t pos = 0;
    while (auto span = find_lowered(out, pos, target)) {
      out.replace(span->first, span->second - span->first, s.content);
      pos = span->first + s.content.size();
    }
  }
  return out;
}

std::string expand_snippets(AppHandle& app, std::string_view text) {
  return expand_with(load_snippet_entries(app), text);
}

}  // namespace peld::userdata

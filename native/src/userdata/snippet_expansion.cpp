#include "userdata/snippet_expansion.h"

#include "userdata/entry_stores.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace peld::userdata {

namespace {

// Appends the lower-case form of the character `raw` (code point `c`, negative when the bytes
// are malformed: those only ever match themselves).
void append_lower(std::string& out, UChar32 c, std::string_view raw) {
  if (c >= 0 && c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return;
  }
  if (c < 0) {
    out += raw;
    return;
  }
  UChar src[2] = {};
  int32_t src_len = 0;
  UBool bad = false;
  U16_APPEND(src, src_len, 2, c, bad);
  UChar dst[16];
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language-specific rules (no Turkish dotless i).
  int32_t dst_len = u_strToLower(dst, 16, src, src_len, "", &status);
  if (U_FAILURE(status) || bad) {
    out += raw;
    return;
  }
  char utf8[64];
  int32_t utf8_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(utf8, sizeof utf8, &utf8_len, dst, dst_len, &status);
  if (U_FAILURE(status)) {
    out += raw;
    return;
  }
  out.append(utf8, static_cast<std::size_t>(utf8_len));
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

constexpr std::size_t kInsideChar = static_cast<std::size_t>(-1);

// A text's lower-case form, built once and searched for every title: an occurrence counts
// only where it starts and ends on the lowered form of whole characters, and `source_at`
// maps those edges back to byte offsets of the text (kInsideChar everywhere else).
struct LoweredText {
  std::string lower;
  std::vector<std::size_t> source_at;

  explicit LoweredText(std::string_view s) {
    lower.reserve(s.size() + s.size() / 8);
    source_at.reserve(s.size() + 1);
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t b = i;
      const UChar32 c = next_char(s, i);
      source_at.push_back(b);
      append_lower(lower, c, s.substr(b, i - b));
      source_at.resize(lower.size(), kInsideChar);
    }
    source_at.push_back(s.size());
  }

  // Byte span in the text of the first run of whole characters lowering to `target` whose
  // lowered form starts at or after `from`; `from` is then set past it.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view target, std::size_t& from) const {
    const std::string_view hay(lower);
    for (std::size_t at = hay.find(target, from); at != std::string_view::npos; at = hay.find(target, at + 1)) {
      const std::size_t end = at + target.size();
      if (source_at[at] == kInsideChar || source_at[end] == kInsideChar) continue;
      from = end;
      return std::pair{source_at[at], source_at[end]};
    }
    from = hay.size();
    return std::nullopt;
  }
};

std::string lower_text(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t b = i;
    const UChar32 c = next_char(s, i);
    append_lower(out, c, s.substr(b, i - b));
  }
  return out;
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

  // Each snippet searches the text as the snippets before it left it. Scanning goes on after
  // each inserted content, so one snippet's search never looks into what it inserted itself,
  // and the lowered form made before its turn serves its whole turn; it is made again only
  // after a turn that changed the text.
  std::string out(text);
  std::optional<LoweredText> lowered;
  for (const auto& s : snippets) {
    if (s.title.empty()) continue;
    if (!lowered) lowered.emplace(out);
    const std::string target = lower_text(s.title);
    if (target.empty()) continue;
    std::size_t from = 0;
    auto span = lowered->find(target, from);
    if (!span) continue;
    std::string next;
    next.reserve(out.size() + s.content.size());
    std::size_t copied = 0;
    for (; span; span = lowered->find(target, from)) {
      next.append(out, copied, span->first - copied);
      next += s.content;
      copied = span->second;
    }
    next.append(out, copied, std::string::npos);
    out = std::move(next);
    lowered.reset();
  }
  return out;
}

std::string expand_snippets(AppHandle& app, std::string_view text) {
  return expand_with(load_snippet_entries(app), text);
}

}  // namespace peld::userdata

// Replaces snippet titles in a session's final text by their contents.
#pragma once

#include "core/app_handle.h"
#include "userdata/entries.h"

#include <string>
#include <string_view>
#include <vector>

namespace peld::userdata {

// Reads snippets.json anew and expands `text` with it (see expand_with). Never fails and
// logs nothing; a missing or unreadable snippet file leaves the text unchanged. Blocking
// file work: from the async runtime call it through run_blocking.
std::string expand_snippets(AppHandle& app, std::string_view text);

// The expansion itself, for a given snippet list in list order:
// 1. When the text without its leading and trailing Unicode white space equals a title
//    with only ASCII letters compared without regard to case, the first such snippet's
//    content alone is the result.
// 2. Otherwise each snippet with a non-empty title, in turn, replaces every run of whole
//    characters whose lower-case form equals its title's lower-case form, scanning on
//    after each inserted content (so a content is never searched for its own title).
// Lower-casing is Unicode's full per-character mapping, without context: a character may
// become several (U+0130 becomes "i" and U+0307), and a final capital sigma lowers to
// the ordinary small sigma on both sides alike.
std::string expand_with(const std::vector<SnippetEntry>& snippets, std::string_view text);

}  // namespace peld::userdata

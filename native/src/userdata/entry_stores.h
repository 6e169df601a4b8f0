// The dictionary and snippet files: newest created first, edits keep an entry's place,
// no limit on the number of entries. Every operation loads the whole file; changing ones write it back whole,
// under the file's lock. Blocking file work: from the async runtime call these through
// run_blocking.
#pragma once

#include "core/app_handle.h"
#include "userdata/entries.h"
#include "userdata/result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peld::userdata {

// Newest first; a missing or unreadable file, or a directory failure, gives an empty list.
std::vector<DictionaryEntry> load_dictionary_entries(AppHandle& app);
std::vector<SnippetEntry> load_snippet_entries(AppHandle& app);

// Replace the whole file. Failures read "Failed to create data dir: {}", "Serialize: {}"
// or "Write: {}".
std::optional<std::string> save_dictionary_entries(AppHandle& app, const std::vector<DictionaryEntry>& list);
std::optional<std::string> save_snippet_entries(AppHandle& app, const std::vector<SnippetEntry>& list);

// Longest texts an entry may hold, in characters. Every dictionary word goes to the speech
// gateway in each session's start message, whose size the gateway bounds.
inline constexpr std::size_t kMaxWordChars = 500;
inline constexpr std::size_t kMaxSnippetTitleChars = 500;
inline constexpr std::size_t kMaxSnippetContentChars = 50'000;

// With the id of an entry: changes the first such entry in place and stamps updated_at.
// Otherwise (no id, or one no entry has): a new entry with a fresh id, put first. A text
// beyond its bound is refused before the file is touched ("The word is longer than 500
// characters" and the like).
Result<DictionaryEntry> upsert_dictionary_entry(AppHandle& app, const std::optional<std::string>& id,
                                                const std::string& word);
Result<SnippetEntry> upsert_snippet_entry(AppHandle& app, const std::optional<std::string>& id,
                                          const std::string& title, const std::string& content);

// Remove every entry with that id and save, also when none matched.
std::optional<std::string> remove_dictionary_entry(AppHandle& app, const std::string& id);
std::optional<std::string> remove_snippet_entry(AppHandle& app, const std::string& id);

}  // namespace peld::userdata

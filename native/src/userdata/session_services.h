// What the voice session controller uses of the user data stores. All three calls do
// blocking file work and are safe from any thread (each file has its own lock); from a
// session task call them through co_await run_blocking(...).
//
//   // At session start, once the stream is open: the words for the start message.
//   std::vector<std::string> words = userdata::dictionary_words(app);
//
//   // When the session has a final text: expand first, then record the session.
//   std::string text = userdata::expand_snippets(app, final_text);
//   userdata::HistoryEntry entry;
//   entry.id = std::to_string(userdata::unix_ms_now());
//   entry.text = text;
//   if (kind_name == "agent" || kind_name == "command") entry.input = raw_text;  // when there is one
//   entry.mode = kind_name;  // "dictation", "command" or "agent"
//   entry.timestamp_ms = userdata::unix_ms_now();  // a second clock reading
//   if (auto err = userdata::add_history_entry(app, entry)) {
//     log::target("peld").warn("Failed to save history entry: {}", *err);
//   }
#pragma once

#include "core/app_handle.h"
#include "userdata/data_files.h"         // unix_ms_now
#include "userdata/history_store.h"      // HistoryEntry, add_history_entry
#include "userdata/snippet_expansion.h"  // expand_snippets

#include <cstddef>
#include <string>
#include <vector>

namespace peld::userdata {

// Most bytes of dictionary words one session start carries.
inline constexpr std::size_t kMaxDictionaryBytes = 1 << 20;

// The word of every dictionary entry in list order (newest first), empty and repeated
// words included; an unreadable or missing file gives none. Words longer than an entry may
// be, and words past kMaxDictionaryBytes in all, are left out with a warning.
std::vector<std::string> dictionary_words(AppHandle& app);

}  // namespace peld::userdata

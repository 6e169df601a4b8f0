// The history file: one record per session that ended with a final text, newest first,
// at most 500. Every operation loads the whole file; changing ones write it back whole,
// under the file's lock. Blocking file work: from the async runtime call these through
// run_blocking.
#pragma once

#include "core/app_handle.h"
#include "userdata/entries.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace peld::userdata {

inline constexpr std::size_t kHistoryLimit = 500;
inline constexpr std::uint64_t kDefaultHistoryPage = 50;

// Newest first; a missing or unreadable file, or a directory failure, gives an empty list.
std::vector<HistoryEntry> load_history(AppHandle& app);
// Replaces the whole file with the list. Answers the failure text, nullopt on success.
std::optional<std::string> save_history(AppHandle& app, const std::vector<HistoryEntry>& list);
// Puts a copy of the entry first, drops what is beyond 500, saves.
std::optional<std::string> add_history_entry(AppHandle& app, const HistoryEntry& entry);
// The entries whose mode equals `mode` exactly (all when none), from `offset` (default 0),
// at most `limit` (default 50). Never fails; writes nothing.
std::vector<HistoryEntry> query_history(AppHandle& app, const std::optional<std::string>& mode,
                                        std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset);
// Removes every entry with that id and saves, also when none matched.
std::optional<std::string> remove_history_entry(AppHandle& app, const std::string& id);
// Deletes the file (success when there is none). An unreadable file is moved aside instead.
std::optional<std::string> clear_history(AppHandle& app);

}  // namespace peld::userdata

/*
 * Turns each history operation into one pass over a single file: resolve the path, take that
 * file's lock, parse, and for changes serialize and replace. The FileState found by the load goes
 * along to the save, so the replacement knows what it is replacing. Adding and removing share this
 * path and supply only the edit, while queries filter and page their own copy once the lock is
 * released.
 */
#include "userdata/history_store.h"

#include "userdata/data_files.h"

#include <algorithm>
#include <system_error>

namespace peld::userdata {

namespace fs = std::filesystem;

namespace {

LoadedList<HistoryEntry> load_locked(const fs::path& path) { return load_list<HistoryEntry>(path, parse_history); }

// The caller must hold the file's lock, and `before` must come from a load under that same lock. A
// list that fails to serialize returns before the file is touched.
std::optional<std::string> save_locked(const fs::path& path, const std::vector<HistoryEntry>& list,
                                       FileState before) {
  auto text = serialize_history(list);
  if (!text.ok()) return "Serialize: " + text.error();
  return replace_data_file(path, text.value(), before);
}

// Loads under the file's lock, lets `change` edit the list, and saves it.
template <class Change>
std::optional<std::string> change_history(AppHandle& app, Change change) {
  auto path = history_file_path(app);
  if (!path.ok()) return path.error();
  std::lock_guard lk(data_file_lock(path.value()));
  auto loaded = load_locked(path.value());
  // Runs with the lock held from load to save, so two concurrent changes cannot overwrite each
  // other's result.
  change(loaded.list);
  return save_locked(path.value(), loaded.list, loaded.state);
}

}  // namespace

std::vector<HistoryEntry> load_history(AppHandle& app) {
  auto path = history_file_path(app);
  if (!path.ok()) return {};
  std::lock_guard lk(data_file_lock(path.value()));
  return load_locked(path.value()).list;
}

std::optional<std::string> save_history(AppHandle& app, const std::vector<HistoryEntry>& list) {
  auto path = history_file_path(app);
  if (!path.ok()) return path.error();
  std::lock_guard lk(data_file_lock(path.value()));
  // The parsed list is discarded; this load only supplies the state that save_locked needs.
  return save_locked(path.value(), list, load_locked(path.value()).state);
}

std::optional<std::string> add_history_entry(AppHandle& app, const HistoryEntry& entry) {
  return change_history(app, [&](std::vector<HistoryEntry>& list) {
    list.insert(list.begin(), entry);
    // With 500 entries stored, the insert makes 501 and this drops the last, which is the oldest.
    if (list.size() > kHistoryLimit) list.resize(kHistoryLimit);
  });
}

std::vector<HistoryEntry> query_history(AppHandle& app, const std::optional<std::string>& mode,
                                        std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset) {
  auto list = load_history(app);
  // Filtering comes before paging, so offset and limit count matching entries only.
  if (mode) std::erase_if(list, [&](const HistoryEntry& e) { return e.mode != *mode; });
  std::uint64_t skip = offset.value_or(0);
  std::uint64_t take = limit.value_or(kDefaultHistoryPage);
  // Must precede the subtraction below, which would wrap for a larger skip. With 120 matches,
  // offset 100 and limit 50, count is min(50, 20) = 20.
  if (skip >= list.size()) return {};
  auto first = list.begin() + static_cast<std::ptrdiff_t>(skip);
  auto count = std::min<std::uint64_t>(take, list.size() - skip);
  return {first, first + static_cast<std::ptrdiff_t>(count)};
}

std::optional<std::string> remove_history_entry(AppHandle& app, const std::string& id) {
  return change_history(app, [&](std::vector<HistoryEntry>& list) {
    std::erase_if(list, [&](const HistoryEntry& e) { return e.id == id; });
  });
}

std::optional<std::string> clear_history(AppHandle& app) {
  auto path = history_file_path(app);
  if (!path.ok()) return path.error();
  std::lock_guard lk(data_file_lock(path.value()));
  std::error_code ec;
  if (!fs::exists(path.value(), ec)) return std::nullopt;
  // Contents the program never managed to read are kept, not deleted unseen.
  if (load_locked(path.value()).state == FileState::Unreadable) return set_aside_unreadable(path.value());
  // A false answer without an error code means the file was already gone, which counts as success.
  if (!fs::remove(path.value(), ec) && ec) return ec.message();
  return std::nullopt;
}

}  // namespace peld::userdata

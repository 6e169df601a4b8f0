// Where the data files live and how they are read and replaced.
//
// Every operation resolves the per-user data directory anew and creates it when missing.
// Each file has one process-wide lock, held across a whole read-change-write so that a
// session's append and a page's delete never lose each other's change. A file that exists
// but does not read is never overwritten: the next save first moves it aside to
// "<name>.unreadable-<unix ms>" and logs a warning naming both paths.
#pragma once

#include "core/app_handle.h"
#include "core/atomic_file.h"
#include "userdata/result.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peld::userdata {

// The history form of the directory step: a creation failure is the system's text alone.
Result<std::filesystem::path> history_file_path(AppHandle& app);
// The dictionary and snippets form: a creation failure reads "Failed to create data dir: {}".
Result<std::filesystem::path> ensure_data_dir(AppHandle& app);

// Unix milliseconds of the system clock; 0 before 1970.
std::int64_t unix_ms_now();

// The lock of one data file (the same object for the same path, for the process's life).
std::mutex& data_file_lock(const std::filesystem::path& path);

using peld::FileState;
using peld::FileText;

template <class Entry>
struct LoadedList {
  std::vector<Entry> list;
  FileState state = FileState::Missing;
};

// The whole file's text and whether it exists and reads at all (parsing is the caller's).
FileText read_data_file(const std::filesystem::path& path);

// Reads a file into its list; a file that is missing or does not read gives an empty list.
template <class Entry, class Parse>
LoadedList<Entry> load_list(const std::filesystem::path& path, Parse parse) {
  LoadedList<Entry> out;
  auto f = read_data_file(path);
  out.state = f.state;
  if (f.state != FileState::Readable) return out;
  if (auto list = parse(f.text)) {
    out.list = std::move(*list);
  } else {
    out.state = FileState::Unreadable;
  }
  return out;
}

// Replaces the file's contents in one atomic step, first moving an unreadable file aside
// (`before` is what the caller found there under the same lock). Answers the system's
// error text on failure; the file is then left as it was.
std::optional<std::string> replace_data_file(const std::filesystem::path& path, std::string_view bytes,
                                             FileState before);

// Moves an unreadable file aside and warns; answers the system's error text on failure.
std::optional<std::string> set_aside_unreadable(const std::filesystem::path& path);

}  // namespace peld::userdata

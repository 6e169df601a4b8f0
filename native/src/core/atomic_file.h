// Whole-file reads and writes of the data files. Writes never leave a half-written file
// behind: the bytes go to a temporary file beside the target, are flushed to disk, and
// replace the target in one rename. Reads never block (a named pipe in place of a file is
// not waited on) and take only regular files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace peld {

// Answers nullopt on success, else the failure's text (the system's own description).
// Temporary files that earlier saves of the same file left behind when their process was
// killed are removed first.
std::optional<std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                                           std::filesystem::perms::owner_write);

enum class FileState { Missing, Readable, Unreadable };

// A whole file as found: missing, its bytes, or unreadable with the reason (anything but a
// regular file, a file that cannot be opened or read, or one larger than the data files
// may grow).
struct FileText {
  FileState state = FileState::Missing;
  std::string text;
  std::string error;
};
FileText read_whole_file(const std::filesystem::path& path);

// The whole file, or nullopt when it is missing or cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Moves a data file that exists but does not read out of the way, so the next save cannot
// destroy it: renamed to "<name>.unreadable-<unix ms>" beside it, with a warning on the
// given log target naming both paths. Answers the system's error text on failure.
std::optional<std::string> set_aside_unreadable(const std::filesystem::path& path, std::string_view log_target);

// Removes "<name>.tmp-<pid>-<n>" files beside `path` whose process is gone or that are older
// than any save takes. Never fails; the file itself is not touched.
void remove_stale_temp_files(const std::filesystem::path& path);

}  // namespace peld

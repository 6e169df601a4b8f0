// Whole-file writes that never leave a half-written file behind: the bytes go to a
// temporary file beside the target, are flushed to disk, and replace the target in one
// rename.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace peld {

// Answers nullopt on success, else the failure's text (the system's own description).
std::optional<std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                                           std::filesystem::perms::owner_write);

// The whole file, or nullopt when it cannot be read (missing included).
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace peld

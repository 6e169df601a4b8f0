// Small helpers of the data store tests: files in the fake's data directory.
#pragma once

#include "support/data_dirs.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace peld::testing {

void write_text(const std::filesystem::path& p, std::string_view text);
// The file's bytes; "<missing>" when it cannot be read.
std::string read_text(const std::filesystem::path& p);
// Files in `dir` whose name starts with `prefix`.
std::vector<std::filesystem::path> files_starting(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace peld::testing

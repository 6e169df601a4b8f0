// Small helpers of the data store tests: files in the fake's data directory, and an
// application handle whose data directory the test chooses.
#pragma once

#include "support/fake_app.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace peld::testing {

class DirApp : public FakeApp {
 public:
  explicit DirApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path data_dir() override { return dir_; }

 private:
  std::filesystem::path dir_;
};

void write_text(const std::filesystem::path& p, std::string_view text);
// The file's bytes; "<missing>" when it cannot be read.
std::string read_text(const std::filesystem::path& p);
// Files in `dir` whose name starts with `prefix`.
std::vector<std::filesystem::path> files_starting(const std::filesystem::path& dir, std::string_view prefix);
// A directory whose path is so long that no file name fits inside it (writes there fail
// with "File name too long", also for root).
std::filesystem::path deep_directory(const std::filesystem::path& base);

}  // namespace peld::testing

// Data directories of the tests' choosing: an application handle whose data directory is
// given, and a directory where the data files' names fit but no temporary file beside them
// does (writes there fail with "File name too long", also for root).
#pragma once

#include "support/fake_app.h"

#include <climits>
#include <filesystem>
#include <string>

namespace peld::testing {

class DirApp : public FakeApp {
 public:
  explicit DirApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path data_dir() override { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Under `base`; created by the caller (std::filesystem::create_directories takes it).
inline std::filesystem::path deep_directory(const std::filesystem::path& base) {
  // Room for "/history.json", "/dictionary.json" and "/hotkey_config.json", none for the
  // temporary file beside them.
  constexpr std::size_t kLength = PATH_MAX - 24;
  auto p = base;
  while (p.string().size() + 1 + 200 < kLength) p /= std::string(200, 'd');
  p /= std::string(kLength - p.string().size() - 1, 'e');
  return p;
}

}  // namespace peld::testing

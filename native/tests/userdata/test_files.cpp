/*
 * Writes, reads and lists files for the store tests, in binary mode so that byte-for-byte
 * comparisons hold on platforms that translate line ends.
 */
#include "test_files.h"

#include <fstream>
#include <sstream>

namespace peld::testing {

void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return "<missing>";
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::filesystem::path> files_starting(const std::filesystem::path& dir, std::string_view prefix) {
  std::vector<std::filesystem::path> out;
  // With the error_code overload, a directory that cannot be opened gives an empty list instead of
  // an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

}  // namespace peld::testing

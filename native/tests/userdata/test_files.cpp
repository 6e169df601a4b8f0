#include "test_files.h"

#include <climits>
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
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

std::filesystem::path deep_directory(const std::filesystem::path& base) {
  // Room for "/history.json" and "/dictionary.json", none for the temporary file beside them.
  constexpr std::size_t kLength = PATH_MAX - 24;
  auto p = base;
  while (p.string().size() + 1 + 200 < kLength) p /= std::string(200, 'd');
  p /= std::string(kLength - p.string().size() - 1, 'e');
  return p;
}

}  // namespace peld::testing

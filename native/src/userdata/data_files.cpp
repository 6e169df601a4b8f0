/*
 * Supplies the paths of the data files, one mutex per path, and the step that replaces a file's
 * contents. Nothing here takes a data file's own lock: the caller gets it from data_file_lock and
 * holds it from its read through to replace_data_file, because the state passed there must still
 * describe the file.
 */
#include "userdata/data_files.h"

#include "core/atomic_file.h"
#include "core/logging.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>

namespace peld::userdata {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnresolvedDir = "The application data directory is unknown";

Result<fs::path> resolve_and_create(AppHandle& app, const char* creation_prefix) {
  fs::path dir = app.data_dir();
  if (dir.empty()) return Result<fs::path>::failure(kUnresolvedDir);
  std::error_code ec;
  // A directory that already exists leaves ec clear, so this can run before every operation.
  fs::create_directories(dir, ec);
  if (ec) return Result<fs::path>::failure(creation_prefix + ec.message());
  return Result<fs::path>::success(std::move(dir));
}

}  // namespace

Result<fs::path> history_file_path(AppHandle& app) {
  auto dir = resolve_and_create(app, "");
  if (!dir.ok()) return dir;
  return Result<fs::path>::success(dir.value() / "history.json");
}

Result<fs::path> ensure_data_dir(AppHandle& app) { return resolve_and_create(app, "Failed to create data dir: "); }

std::int64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::mutex& data_file_lock(const fs::path& path) {
  static std::mutex registry_lock;
  // Never freed, so a reference handed out stays valid even while static objects are destroyed at
  // exit.
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard lk(registry_lock);
  // Normalizing is purely textual: "a/./b.json" and "a/b.json" share a mutex, while a symlink to
  // the same file gets another.
  auto& slot = (*locks)[path.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

FileText read_data_file(const fs::path& path) { return read_whole_file(path); }

std::optional<std::string> set_aside_unreadable(const fs::path& path) {
  return peld::set_aside_unreadable(path, "peld::userdata");
}

std::optional<std::string> replace_data_file(const fs::path& path, std::string_view bytes, FileState before) {
  if (before == FileState::Unreadable) {
    // Returning here when the move fails keeps the unread contents from being overwritten.
    if (auto err = set_aside_unreadable(path)) return err;
  }
  return write_file_atomic(path, bytes);
}

}  // namespace peld::userdata

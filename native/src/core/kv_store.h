// A small key-value store kept in one JSON file: an object whose members are the keys. The
// whole object lives in memory; save() writes it back whole (two-space JSON, atomic
// replace). One store per file per process: the first open reads the file, later opens
// answer the same store. A file that is there but does not read is never written over:
// the first save moves it aside (see set_aside_unreadable).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace peld {

class KvStore {
 public:
  // The process's store for this file. A missing, unreadable or malformed file (not JSON,
  // not a JSON object, or nested deeper than the program's JSON reader reads) gives an
  // empty store; opening itself never fails.
  static std::shared_ptr<KvStore> open(const std::filesystem::path& file);

  // Drops every open store, so the next open reads its file again (a fresh process, for tests).
  static void forget_all();

  const std::filesystem::path& path() const { return path_; }

  // A copy of the key's value, or nullopt.
  std::optional<nlohmann::json> get(std::string_view key) const;
  void set(const std::string& key, nlohmann::json value);
  // Removing a key that is not there is no error.
  void remove(std::string_view key);

  // Writes the whole store: creates the directory with missing parents, moves an unreadable
  // file found at the open aside, then replaces the file. Answers nullopt on success, else
  // the file system's message.
  std::optional<std::string> save();

  KvStore(std::filesystem::path file, nlohmann::json data, bool set_aside_first);

 private:
  const std::filesystem::path path_;
  mutable std::mutex m_;
  nlohmann::json data_;
  bool set_aside_first_;  // the file found at the open did not read
};

}  // namespace peld

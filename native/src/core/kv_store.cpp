#include "core/kv_store.h"

#include "core/atomic_file.h"
#include "core/json_reader.h"

#include <map>
#include <system_error>

namespace peld {

namespace {

struct Registry {
  std::mutex m;
  std::map<std::filesystem::path, std::shared_ptr<KvStore>> stores;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

constexpr const char* kLogTarget = "peld::kv_store";

// The file's object, or nullopt when the file is there but does not read as one.
std::optional<nlohmann::json> read_object(const std::filesystem::path& file) {
  auto found = read_whole_file(file);
  if (found.state == FileState::Missing) return nlohmann::json::object();
  if (found.state == FileState::Unreadable) return std::nullopt;
  // Members the program does not know are kept and written back, so a value nested deeper
  // than the program reads must not be taken in: written back indented it grows with the
  // square of its depth.
  auto parsed = json::parse_limited(found.text);
  if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
  return std::move(parsed.value);
}

}  // namespace

KvStore::KvStore(std::filesystem::path file, nlohmann::json data, bool set_aside_first)
    : path_(std::move(file)), data_(std::move(data)), set_aside_first_(set_aside_first) {}

std::shared_ptr<KvStore> KvStore::open(const std::filesystem::path& file) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  auto key = file.lexically_normal();
  if (auto it = r.stores.find(key); it != r.stores.end()) return it->second;
  auto object = read_object(key);
  const bool unreadable = !object.has_value();
  auto store = std::make_shared<KvStore>(key, unreadable ? nlohmann::json::object() : std::move(*object), unreadable);
  r.stores.emplace(key, store);
  return store;
}

void KvStore::forget_all() {
  auto& r = registry();
  std::lock_guard lk(r.m);
  r.stores.clear();
}

std::optional<nlohmann::json> KvStore::get(std::string_view key) const {
  std::lock_guard lk(m_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void KvStore::set(const std::string& key, nlohmann::json value) {
  std::lock_guard lk(m_);
  data_[key] = std::move(value);
}

void KvStore::remove(std::string_view key) {
  std::lock_guard lk(m_);
  if (auto it = data_.find(key); it != data_.end()) data_.erase(it);
}

std::optional<std::string> KvStore::save() {
  // The lock is held through the write so two saves land in the order of their contents.
  std::lock_guard lk(m_);
  std::string text = data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::error_code ec;
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return ec.message();
  }
  if (set_aside_first_) {
    // Only when it is still there: it may have been removed since the open.
    if (std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) {
      if (auto err = set_aside_unreadable(path_, kLogTarget)) return err;
    }
    set_aside_first_ = false;
  }
  return write_file_atomic(path_, text);
}

}  // namespace peld

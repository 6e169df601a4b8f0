#include "core/kv_store.h"

#include "core/atomic_file.h"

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

nlohmann::json read_object(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

}  // namespace

KvStore::KvStore(std::filesystem::path file, nlohmann::json data) : path_(std::move(file)), data_(std::move(data)) {}

std::shared_ptr<KvStore> KvStore::open(const std::filesystem::path& file) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  auto key = file.lexically_normal();
  if (auto it = r.stores.find(key); it != r.stores.end()) return it->second;
  auto store = std::make_shared<KvStore>(key, read_object(key));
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

std::optional<std::string> KvStore::save() const {
  // The lock is held through the write so two saves land in the order of their contents.
  std::lock_guard lk(m_);
  std::string text = data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::error_code ec;
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return ec.message();
  }
  return write_file_atomic(path_, text);
}

}  // namespace peld

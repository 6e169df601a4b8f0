/*
 * Keeps one sign-in record in a JSON store file, with its refresh token encrypted under a key held
 * in the desktop keyring. A save fetches or creates the key, seals the token and writes the
 * record; a load reads the record and opens the token with the same key. When no key can be had, a
 * save holds the record in memory and removes the one in the file, which is why a load looks in
 * memory first. Both paths share one mutex-guarded state, whose keys and in-memory records are
 * indexed by the file's normalized absolute path.
 */
#include "auth/token_store.h"

#include "auth/secret_keyring.h"
#include "core/json_reader.h"
#include "core/kv_store.h"
#include "core/logging.h"

#include <sodium.h>

#include <map>
#include <mutex>
#include <vector>

namespace peld::auth {

namespace {

using Json = nlohmann::json;

constexpr const char* kFileName = "auth.json";
constexpr const char* kKey = "auth";
// Sealed tokens: this prefix, then base64 of nonce and secretbox ciphertext.
constexpr std::string_view kSealedPrefix = "sealed:v1:";

spdlog::logger& logger() { return log::target("peld::auth::token_store"); }

struct State {
  std::mutex m;  // held across keyring calls so two first saves cannot make two keys
  std::shared_ptr<SecretKeyring> keyring;
  std::map<std::string, std::vector<unsigned char>> keys;  // by store id
  std::map<std::string, StoredAuth> process_only;          // by store id
};

State& state() {
  // Allocated once and never freed, so the mutex and maps stay usable while other static objects
  // are being destroyed at exit.
  static auto* s = new State;
  return *s;
}

std::shared_ptr<SecretKeyring> keyring_locked(State& s) {
  // The default keyring is created on first need, so one injected through set_token_keyring before
  // that is used instead. The caller holds s.m.
  if (!s.keyring) s.keyring = secret_service_keyring();
  return s.keyring;
}

void ensure_sodium() {
  // A function-local static runs sodium_init once per process, even with concurrent callers; 0
  // means initialized now and 1 means it already was.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

std::string to_base64(const unsigned char* data, size_t len) {
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the terminating NUL, which must not stay in the string: a 32-byte
  // key gives a 45-byte buffer and 44 characters of text.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  // Decoding never yields more bytes than there are characters, so the text's size is a sufficient
  // buffer; it is cut to the real length afterwards.
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  // With no ignore set and no end pointer, a stray character anywhere, even a trailing newline,
  // makes the decode fail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

struct KeyResult {
  std::optional<std::vector<unsigned char>> key;
  std::string error;  // why there is no key
};

// The store's sealing key: cached, else from the keyring, else (when `create`) a new one
// stored in the keyring. Called with the state's lock held.
KeyResult key_for(State& s, const std::string& store_id, bool create) {
  if (auto it = s.keys.find(store_id); it != s.keys.end()) return {it->second, {}};
  auto keyring = keyring_locked(s);
  KeyLookup found = keyring->lookup(store_id);
  // An unreachable keyring is kept apart from one without a key: going on here could create a
  // second key while tokens sealed with the first still exist.
  if (found.status == KeyLookup::Status::Unavailable) return {std::nullopt, found.error};
  if (found.status == KeyLookup::Status::Found) {
    auto key = from_base64(found.secret);
    // A key of the wrong length is reported, not replaced, even when `create` is set; secretbox
    // reads exactly crypto_secretbox_KEYBYTES from the pointer it gets.
    if (!key || key->size() != crypto_secretbox_KEYBYTES) return {std::nullopt, "the keyring's key is malformed"};
    s.keys[store_id] = *key;
    return {key, {}};
  }
  if (!create) return {std::nullopt, "the keyring holds no key for the saved sign-in"};
  std::vector<unsigned char> key(crypto_secretbox_KEYBYTES);
  randombytes_buf(key.data(), key.size());
  std::string text = to_base64(key.data(), key.size());
  auto err = keyring->store(store_id, text);
  // The encoded key is wiped before the error check, so both outcomes clear it.
  sodium_memzero(text.data(), text.size());
  if (err) return {std::nullopt, *err};
  // Cached only after the keyring has accepted it; otherwise later saves would seal tokens with a
  // key the next process could not find.
  s.keys[store_id] = key;
  return {key, {}};
}

// Packs nonce, MAC and ciphertext into one buffer and encodes it. A 100-byte token makes 24 + 16 +
// 100 = 140 bytes, so 188 base64 characters after the 10-character prefix. The random nonce makes
// two seals of the same token differ.
std::string seal(const std::vector<unsigned char>& key, const std::string& token) {
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + token.size());
  randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(token.data()),
                        token.size(), box.data(), key.data());
  return std::string(kSealedPrefix) + to_base64(box.data(), box.size());
}

// The text must start with the sealed prefix, which is cut off unchecked; callers test is_sealed
// first.
std::optional<std::string> unseal(const std::vector<unsigned char>& key, std::string_view sealed) {
  auto box = from_base64(sealed.substr(kSealedPrefix.size()));
  // This bound also keeps the unsigned subtraction below from wrapping. Exactly 40 bytes is valid
  // and opens to an empty token.
  if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  std::string token(box->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  // The MAC is verified before anything is decrypted, so a wrong key or an altered byte ends in
  // nullopt, not in garbage text.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(token.data()),
                                 box->data() + crypto_secretbox_NONCEBYTES,
                                 box->size() - crypto_secretbox_NONCEBYTES, box->data(), key.data()) != 0) {
    return std::nullopt;
  }
  return token;
}

struct StorePath {
  std::string id;
  std::filesystem::path file;
  std::optional<std::string> error;
};

StorePath store_path(AppHandle& app) {
  auto dir = app.data_dir();
  if (dir.empty()) return {{}, {}, std::string("Failed to resolve the app data directory")};
  std::error_code ec;
  // Normalizing gives "/a/./b" and "/a/b" the same id, hence the same key and in-memory record.
  // Symbolic links are not resolved.
  auto file = std::filesystem::absolute(dir / kFileName, ec).lexically_normal();
  if (ec) return {{}, {}, ec.message()};
  return {file.string(), file, std::nullopt};
}

}  // namespace

// Searching backwards from position 0 can match only at the start, so this is a prefix test that
// does not scan the token.
bool is_sealed(const std::string& stored_token) { return stored_token.rfind(kSealedPrefix, 0) == 0; }

// The pointer argument is never read; its type alone selects the overload for StoredAuth.
const json::Record<StoredAuth>& json_record(const StoredAuth*) {
  static const json::Record<StoredAuth> r{
      "StoredAuth",
      {json::field("refresh_token", &StoredAuth::refresh_token), json::field("email", &StoredAuth::email),
       json::field("uid", &StoredAuth::uid), json::field("provider", &StoredAuth::provider),
       json::field("display_name", &StoredAuth::display_name)}};
  return r;
}

std::optional<StoredAuth> stored_auth_from_json(const Json& value, std::string* error) {
  // A stored text may be a token: the reader must not quote it back.
  auto options = json::value_options();
  options.quote_found_strings = false;
  StoredAuth out;
  if (auto failed = json::read_json_value(value, out, options)) {
    *error = *failed;
    return std::nullopt;
  }
  return out;
}

Json stored_auth_to_json(const StoredAuth& record) {
  Json j = Json::object();
  j["display_name"] = record.display_name ? Json(*record.display_name) : Json(nullptr);
  j["email"] = record.email;
  j["provider"] = record.provider;
  j["refresh_token"] = record.refresh_token;
  j["uid"] = record.uid;
  return j;
}

LoadedAuth load_stored_auth(AppHandle& app) {
  auto where = store_path(app);
  if (where.error) return {std::nullopt, where.error};
  auto& s = state();
  std::unique_lock lk(s.m);
  // An in-memory record exists because the last save had no key, so it takes precedence over the
  // file.
  if (auto it = s.process_only.find(where.id); it != s.process_only.end()) {
    StoredAuth record = it->second;
    lk.unlock();
    logger().info("Loaded saved auth for {}", record.email);
    return {record, std::nullopt};
  }
  auto store = KvStore::open(where.file);
  auto value = store->get(kKey);
  // No stored value is not an error: record and error both stay empty.
  if (!value) return {};
  std::string error;
  auto record = stored_auth_from_json(*value, &error);
  if (!record) return {std::nullopt, error};
  if (is_sealed(record->refresh_token)) {
    // A new key could not open an existing token, so loading never creates one.
    auto key = key_for(s, where.id, /*create=*/false);
    if (!key.key) return {std::nullopt, "Failed to unseal the saved refresh token: " + key.error};
    auto token = unseal(*key.key, record->refresh_token);
    if (!token) {
      return {std::nullopt, "Failed to unseal the saved refresh token: it does not open with the keyring's key"};
    }
    record->refresh_token = std::move(*token);
  }
  // A token without the sealed prefix was written in clear by an older version; it is
  // used as it is and sealed at the next save.
  lk.unlock();
  logger().info("Loaded saved auth for {}", record->email);
  return {std::move(record), std::nullopt};
}

std::optional<std::string> save_stored_auth(AppHandle& app, const StoredAuth& record, bool* remembered) {
  if (remembered) *remembered = false;
  auto where = store_path(app);
  if (where.error) return where.error;
  ensure_sodium();
  auto& s = state();
  std::unique_lock lk(s.m);
  auto store = KvStore::open(where.file);
  // The key is obtained before the file is touched, since its absence decides whether the record
  // may be written at all.
  auto key = key_for(s, where.id, /*create=*/true);
  if (!key.key) {
    // Never write the token in clear: keep the sign-in in this process only, and take any
    // earlier user's record out of the file so the next start does not sign them in.
    s.process_only[where.id] = record;
    lk.unlock();
    logger().warn(
        "Secret Service unavailable ({}): the sign-in for {} is kept for this session only and will not be "
        "remembered after a restart",
        key.error, record.email);
    store->remove(kKey);
    return store->save();
  }
  // Without this, a load would go on returning the older in-memory record instead of the one about
  // to be written.
  s.process_only.erase(where.id);
  StoredAuth sealed = record;
  sealed.refresh_token = seal(*key.key, record.refresh_token);
  lk.unlock();
  store->set(kKey, stored_auth_to_json(sealed));
  if (auto err = store->save()) return err;
  // Set only once the file is written, so a failed save leaves it false.
  if (remembered) *remembered = true;
  logger().info("Auth tokens saved for {}", record.email);
  return std::nullopt;
}

std::optional<std::string> clear_stored_auth(AppHandle& app) {
  auto where = store_path(app);
  if (where.error) return where.error;
  auto& s = state();
  {
    std::lock_guard lk(s.m);
    // The in-memory copy goes first, so the sign-in is forgotten in this process even if the file
    // cannot be saved. The sealing key stays in the keyring for the next save.
    s.process_only.erase(where.id);
  }
  auto store = KvStore::open(where.file);
  store->remove(kKey);
  if (auto err = store->save()) return err;
  logger().info("Auth tokens cleared");
  return std::nullopt;
}

void set_token_keyring(std::shared_ptr<SecretKeyring> keyring) {
  auto& s = state();
  std::lock_guard lk(s.m);
  s.keyring = std::move(keyring);
  // Cached keys came from the previous keyring and would hide what the new one holds. Passing null
  // brings back the default at the next lookup.
  s.keys.clear();
}

// The keyring itself is kept, so the next load has to ask it for the key again.
void reset_token_store() {
  auto& s = state();
  std::lock_guard lk(s.m);
  s.keys.clear();
  s.process_only.clear();
}

}  // namespace peld::auth

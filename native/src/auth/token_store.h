// The saved sign-in: one record under the key "auth" of the key-value store file
// `auth.json` in the data directory. The refresh token in it is sealed with a key kept in
// the desktop's Secret Service; without a reachable Secret Service the record is kept for
// the running process only.
#pragma once

#include "core/app_handle.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace peld::auth {

class SecretKeyring;

struct StoredAuth {
  std::string refresh_token;
  std::string email;
  std::string uid;
  std::string provider;
  std::optional<std::string> display_name;

  bool operator==(const StoredAuth&) const = default;
};

struct LoadedAuth {
  std::optional<StoredAuth> record;  // none: no record (when error is also none)
  std::optional<std::string> error;
};

// The record, none, or the reason it cannot be read (the stored value stays in place).
LoadedAuth load_stored_auth(AppHandle& app);
// Saves the record; nullopt on success, else the failure's text. A success without a
// reachable, unlocked keyring keeps the record for this process only: `remembered`, when
// given, says whether the next start will find it.
std::optional<std::string> save_stored_auth(AppHandle& app, const StoredAuth& record, bool* remembered = nullptr);
// Removes the record; nullopt on success, else the failure's text.
std::optional<std::string> clear_stored_auth(AppHandle& app);

// Reads a stored value as a record (refresh token as stored, not unsealed). On failure
// answers nullopt and sets *error to the reader's message.
std::optional<StoredAuth> stored_auth_from_json(const nlohmann::json& value, std::string* error);
// The stored form of a record: members in key order, "display_name" null when absent.
nlohmann::json stored_auth_to_json(const StoredAuth& record);

// Seals and unseals refresh tokens with the key this keyring holds for the store.
// A text without the sealed prefix is taken as a plain token.
bool is_sealed(const std::string& stored_token);

// Replaces the keyring (tests); the default is the session's Secret Service.
void set_token_keyring(std::shared_ptr<SecretKeyring> keyring);
// Forgets cached keys and process-only records, as a new process would (tests).
void reset_token_store();

}  // namespace peld::auth

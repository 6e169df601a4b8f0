// Where the key that seals saved refresh tokens lives: the desktop's Secret Service
// (gnome-keyring, KWallet) reached through libsecret. The interface lets tests stand in a
// keyring of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace peld::auth {

struct KeyLookup {
  enum class Status {
    Found,        // `secret` holds the stored text
    Absent,       // the keyring is reachable and unlocked, and holds no such item
    Unavailable,  // no Secret Service, a locked keyring, or a failed call; `error` says which
  };
  Status status = Status::Unavailable;
  std::string secret;
  std::string error;
};

class SecretKeyring {
 public:
  virtual ~SecretKeyring() = default;
  // The text stored for this store id.
  virtual KeyLookup lookup(const std::string& store_id) = 0;
  // Stores (or replaces) the text for this store id; nullopt on success, else the failure.
  virtual std::optional<std::string> store(const std::string& store_id, const std::string& secret) = 0;
};

// The Secret Service of the session bus. Every call is bounded (a few seconds), so a hung
// or prompting keyring daemon never blocks the caller for long.
std::shared_ptr<SecretKeyring> secret_service_keyring();

}  // namespace peld::auth

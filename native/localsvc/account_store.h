// The accounts of the local identity service, kept in one JSON file.
//
// Passwords are kept only as libsodium password hashes (Argon2id), refresh and ID tokens
// only as SHA-256 digests: the file gives nobody a way to sign in. Tokens are 32 random
// bytes, base64url. Every change rewrites the file whole (atomically, owner-only).
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace peld::localsvc {

struct Account {
  std::string uid;
  std::string email;
  std::optional<std::string> display_name;
};

struct IssuedTokens {
  std::string id_token;
  std::string refresh_token;
  std::int64_t expires_in_s = 0;
};

// The identity service's error message texts ("EMAIL_EXISTS", "INVALID_PASSWORD", ...).
struct AccountResult {
  std::optional<Account> account;
  IssuedTokens tokens;
  std::string error;
  bool ok() const { return error.empty(); }
};

class AccountStore {
 public:
  using Clock = std::chrono::system_clock;

  // Reads the file when it exists. Throws std::runtime_error when it exists but cannot be
  // read as an accounts file: the service must not start over it and lose the accounts.
  explicit AccountStore(std::filesystem::path file, std::chrono::seconds id_token_lifetime = std::chrono::hours(1));

  AccountResult sign_up(const std::string& email, const std::string& password);
  AccountResult sign_in(const std::string& email, const std::string& password);
  // A new ID token for a refresh token; the refresh token stays the same.
  AccountResult refresh(const std::string& refresh_token);
  // The account an ID token that has not expired belongs to.
  std::optional<Account> account_for_id_token(const std::string& id_token);

  // Tests move the clock.
  void set_clock(std::function<Clock::time_point()> now);

 private:
  struct Stored {
    Account account;
    std::string password_hash;
    std::int64_t created_at_ms = 0;
  };
  struct IdToken {
    std::string uid;
    std::int64_t expires_at_s = 0;
  };

  void load();
  std::string save();  // empty on success
  IssuedTokens issue(const std::string& uid, const std::string* refresh_token);
  std::int64_t now_s() const;
  Stored* by_email(const std::string& email);

  const std::filesystem::path file_;
  const std::chrono::seconds id_token_lifetime_;
  std::function<Clock::time_point()> now_;
  std::mutex m_;
  std::map<std::string, Stored> accounts_;                // by uid
  std::map<std::string, std::string> refresh_tokens_;     // digest -> uid
  std::map<std::string, IdToken> id_tokens_;              // digest -> owner and expiry
};

// 32 random bytes as unpadded base64url.
std::string random_token();

}  // namespace peld::localsvc

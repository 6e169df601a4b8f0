// The accounts of the local identity service, kept in one JSON file.
//
// Passwords are kept only as libsodium password hashes (Argon2id), refresh and ID tokens
// only as SHA-256 digests: the file gives nobody a way to sign in. Tokens are 32 random
// bytes, base64url. Every change rewrites the file whole (atomically, owner-only).
//
// Nothing a client sends can make the file grow without bound: every field taken in has a
// size bound, ID tokens leave the file when they expire, and refresh tokens when they have
// not been used for a while or when an account holds too many (the oldest go). Repeated
// wrong passwords for one account are slowed down: after a few, each further guess has to
// wait for twice as long as the one before.
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace peld::localsvc {

// Bounds of what an account holds, in bytes for the address (as mail servers count it) and
// in characters for what a person types.
inline constexpr std::size_t kMaxEmailBytes = 254;
inline constexpr std::size_t kMaxEmailLocalPartBytes = 64;
inline constexpr std::size_t kMaxPasswordChars = 1024;
inline constexpr std::size_t kMaxDisplayNameChars = 256;

// Refresh tokens per account; a new sign-in beyond it replaces the least recently used one.
inline constexpr std::size_t kRefreshTokensPerAccount = 5;
// Wrong passwords in a row that cost nothing but the hashing; each one after them locks the
// account's sign-in for 1 s, 2 s, 4 s ... up to kMaxSignInLock.
inline constexpr int kFreeWrongPasswords = 5;
inline constexpr std::chrono::seconds kMaxSignInLock{15 * 60};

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
  explicit AccountStore(std::filesystem::path file, std::chrono::seconds id_token_lifetime = std::chrono::hours(1),
                        std::chrono::seconds refresh_token_idle_lifetime = std::chrono::days(60));

  AccountResult sign_up(const std::string& email, const std::string& password);
  AccountResult sign_in(const std::string& email, const std::string& password);
  // A new ID token for a refresh token; the refresh token stays the same, and stays valid
  // for another idle lifetime from now.
  AccountResult refresh(const std::string& refresh_token);
  // The account an ID token that has not expired belongs to, and how many seconds the token
  // has left when `expires_in_s` is given.
  std::optional<Account> account_for_id_token(const std::string& id_token, std::int64_t* expires_in_s = nullptr);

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
  struct RefreshToken {
    std::string uid;
    std::int64_t last_used_s = 0;
  };
  struct WrongPasswords {
    int count = 0;
    std::int64_t locked_until_ms = 0;
  };

  void load();
  std::string save();  // empty on success
  IssuedTokens issue(const std::string& uid, const std::string* refresh_token);
  std::int64_t now_s() const;
  std::int64_t now_ms() const;
  Stored* by_email(const std::string& email);
  void drop_stale_tokens();

  const std::filesystem::path file_;
  const std::chrono::seconds id_token_lifetime_;
  const std::chrono::seconds refresh_idle_lifetime_;
  std::function<Clock::time_point()> now_;
  std::mutex m_;
  std::map<std::string, Stored> accounts_;                // by uid
  std::map<std::string, RefreshToken> refresh_tokens_;   // digest -> owner and last use
  std::map<std::string, IdToken> id_tokens_;              // digest -> owner and expiry
  std::map<std::string, WrongPasswords> wrong_passwords_;  // by uid; kept in memory only
};

// 32 random bytes as unpadded base64url.
std::string random_token();

}  // namespace peld::localsvc

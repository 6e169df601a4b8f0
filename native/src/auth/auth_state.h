// The shared sign-in state: created once at start-up, read by every account command and
// by the session controller.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/guarded.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace peld::auth {

struct AuthTokens {
  std::string id_token;
  std::string refresh_token;
  std::chrono::system_clock::time_point expires_at;
};

struct AuthUser {
  std::string uid;
  std::string email;
  std::optional<std::string> display_name;
  std::string provider;  // "password" or "google.com"
};

struct AuthState {
  AuthState(std::string key, std::string client_id, std::string client_secret)
      : api_key(std::move(key)), google_client_id(std::move(client_id)), google_client_secret(std::move(client_secret)) {}

  const std::string api_key;
  const std::string google_client_id;
  const std::string google_client_secret;
  Guarded<std::optional<AuthTokens>> tokens;
  Guarded<std::optional<AuthUser>> user;

  // Held by each change of the sign-in across its whole step (tokens, then user, then the
  // saved record), so overlapping sign-ins, sign-outs and refreshes never mix their parts.
  // Readers never take it. Held only on the blocking pool: the step may wait on the disk
  // and the keyring.
  std::mutex change_mutex;
  // Bumped (under change_mutex) by every sign-in and sign-out; a sign-in that started
  // earlier installs its result only while it is unchanged.
  std::uint64_t generation = 0;
};

inline std::unique_ptr<AuthState> new_auth_state(std::string api_key, std::string google_client_id,
                                                 std::string google_client_secret) {
  return std::make_unique<AuthState>(std::move(api_key), std::move(google_client_id), std::move(google_client_secret));
}

// The current UTC time. Every expiry is computed against this clock, which tests replace.
std::chrono::system_clock::time_point utc_now();
// Replaces the clock (an empty function restores the system clock).
void set_utc_clock(std::function<std::chrono::system_clock::time_point()> clock);

// The identity service's lifetime text as whole seconds: an optional single sign followed by
// ASCII digits, within the signed 64-bit range; anything else reads as 3600.
std::int64_t parse_expires_in(std::string_view text);

// `now` plus `seconds`, held within what the time type can represent (a lifetime of more
// than a century either way is cut to a century), so any lifetime gives a usable instant.
std::chrono::system_clock::time_point expiry_after(std::chrono::system_clock::time_point now, std::int64_t seconds);

// The page form of a user: "uid", "email", "display_name" (null when absent), "provider".
nlohmann::ordered_json user_json(const AuthUser& user);

}  // namespace peld::auth

// The shared sign-in state: created once at start-up, read by every account command and
// by the session controller.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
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

// A value behind a reader-writer lock. Holders never wait on anything while they hold it
// (copies go in and out), so a plain shared mutex serves tasks and threads alike.
template <class T>
class Guarded {
 public:
  T get() const {
    std::shared_lock lk(m_);
    return value_;
  }
  void set(T v) {
    std::unique_lock lk(m_);
    value_ = std::move(v);
  }
  // Runs f on the value under the write lock and answers f's result.
  template <class F>
  auto update(F&& f) {
    std::unique_lock lk(m_);
    return f(value_);
  }

 private:
  mutable std::shared_mutex m_;
  T value_{};
};

struct AuthState {
  AuthState(std::string key, std::string client_id, std::string client_secret)
      : api_key(std::move(key)), google_client_id(std::move(client_id)), google_client_secret(std::move(client_secret)) {}

  const std::string api_key;
  const std::string google_client_id;
  const std::string google_client_secret;
  Guarded<std::optional<AuthTokens>> tokens;
  Guarded<std::optional<AuthUser>> user;
};

inline std::unique_ptr<AuthState> new_auth_state(std::string api_key, std::string google_client_id,
                                                 std::string google_client_secret) {
  return std::make_unique<AuthState>(std::move(api_key), std::move(google_client_id), std::move(google_client_secret));
}

}  // namespace peld::auth

// A loopback stand-in for the identity service's REST interface (account endpoint and
// secure-token endpoint on one server): sign-in with password, sign-up, password reset,
// identity-provider sign-in and token refresh, with the service's request and reply shapes
// and its error replies ({"error": {"code", "message", "errors"}}).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace peld::testing {

class FakeGoogleOAuth;

struct FakeAccount {
  std::string uid;
  std::string email;
  std::string password;
  std::optional<std::string> display_name;
  std::string provider;  // "password" or "google.com"
  bool disabled = false;
};

struct RecordedRequest {
  std::string path;  // without the query
  std::string key;   // the `key` query item
  std::string content_type;
  std::string body;
};

class FakeIdentityService {
 public:
  explicit FakeIdentityService(std::string api_key = "test-api-key");
  ~FakeIdentityService();
  FakeIdentityService(const FakeIdentityService&) = delete;
  FakeIdentityService& operator=(const FakeIdentityService&) = delete;

  std::string base_url() const;  // http://127.0.0.1:<port>
  // Points PELD_IDENTITY_URL and PELD_SECURE_TOKEN_URL at this fake.
  void export_endpoints() const;

  // Adds an email account; answers its uid.
  std::string add_account(const std::string& email, const std::string& password,
                          std::optional<std::string> display_name = std::nullopt);
  // Issues a refresh token for an account, as a sign-in would.
  std::string issue_refresh_token(const std::string& uid);
  void revoke_refresh_token(const std::string& token);
  void disable_account(const std::string& uid);
  std::optional<FakeAccount> account_by_email(const std::string& email) const;

  // Google ID tokens are checked with this fake's issuer.
  void trust_google(FakeGoogleOAuth* google);

  // The lifetime text sent as expiresIn / expires_in ("3600" unless set).
  void set_expires_in(std::string text);
  // Refreshes answer a new refresh token each time (the default keeps the one sent).
  void set_rotate_refresh_tokens(bool rotate);
  // The email the service writes back (to test that the reply's form is used).
  void set_reply_email_override(std::optional<std::string> email);
  // The next request to `path` is answered with this status and body instead.
  void inject_reply(const std::string& path, int status, std::string body, std::string content_type = "application/json");

  // While held, refresh requests wait (after being counted) until released; the count
  // starts at zero with every hold.
  void hold_refreshes();
  void release_refreshes();
  bool wait_for_held_refreshes(int count, std::chrono::milliseconds timeout);

  std::vector<RecordedRequest> requests() const;
  int count(const std::string& path) const;

 private:
  struct Injected {
    int status;
    std::string body;
    std::string content_type;
  };
  void install_routes();
  std::string new_id_token(const std::string& uid);

  const std::string api_key_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, FakeAccount> accounts_;           // by uid
  std::map<std::string, std::string> refresh_tokens_;     // token -> uid
  std::map<std::string, std::vector<Injected>> injected_;  // by path
  std::vector<RecordedRequest> requests_;
  FakeGoogleOAuth* google_ = nullptr;
  std::string expires_in_ = "3600";
  bool rotate_ = false;
  std::optional<std::string> reply_email_;
  bool holding_ = false;
  int held_ = 0;
  int counter_ = 0;
};

}  // namespace peld::testing

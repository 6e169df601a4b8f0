// A loopback stand-in for Google's OAuth 2.0 authorization and token endpoints. The
// authorization endpoint answers at once with the redirect a consenting (or refusing) user
// would cause; the token endpoint checks the code, client, redirect URI and PKCE verifier.
#pragma once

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

struct GoogleUser {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
};

class FakeGoogleOAuth {
 public:
  enum class Consent { Approve, Deny, WrongState };

  FakeGoogleOAuth(std::string client_id = "test-client-id", std::string client_secret = "test-client-secret");
  ~FakeGoogleOAuth();
  FakeGoogleOAuth(const FakeGoogleOAuth&) = delete;
  FakeGoogleOAuth& operator=(const FakeGoogleOAuth&) = delete;

  std::string base_url() const;
  // Points PELD_TEST_GOOGLE_AUTH_URL and PELD_TEST_GOOGLE_TOKEN_URL at this fake.
  void export_endpoints() const;

  void set_user(GoogleUser user);
  void set_consent(Consent consent);
  // The token endpoint's next answer is this status and body instead.
  void inject_token_reply(int status, std::string body);

  // The claims behind a Google ID token this fake issued.
  std::optional<GoogleUser> user_for_id_token(const std::string& id_token) const;

  // The query of the last authorization request, decoded, and the last token request's form.
  std::map<std::string, std::string> last_authorization() const;
  std::map<std::string, std::string> last_token_form() const;
  std::string last_authorization_target() const;

 private:
  struct Grant {
    std::string challenge;
    std::string redirect_uri;
    GoogleUser user;
  };

  const std::string client_id_;
  const std::string client_secret_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex m_;
  GoogleUser user_{"109876543210", "g.user@example.com", "G User"};
  Consent consent_ = Consent::Approve;
  std::map<std::string, Grant> codes_;
  std::map<std::string, GoogleUser> id_tokens_;
  std::optional<std::pair<int, std::string>> injected_;
  std::map<std::string, std::string> last_authorization_;
  std::string last_authorization_target_;
  std::map<std::string, std::string> last_token_form_;
  int counter_ = 0;
};

}  // namespace peld::testing

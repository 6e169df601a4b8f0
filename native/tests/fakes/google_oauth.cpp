/*
 * Runs an HTTP server on a loopback port, in its own thread, that plays both halves of an
 * authorization code sign-in with PKCE. The authorization route checks the client, redirect URI
 * and challenge, stores a grant under a new code and redirects with that code. The token route
 * takes the grant back out, checks it against the form and issues an ID token, which
 * user_for_id_token later maps to its user. Handlers run on server threads while a test calls the
 * setters and getters, so they share the state under m_.
 */
#include "fakes/google_oauth.h"

#include "fakes/form.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace peld::testing {

namespace {

// The 32 digest bytes become 43 base64url characters without padding, plus a terminating zero, so
// 64 bytes are enough. The authorization route relies on that length when it checks
// code_challenge.
std::string s256(const std::string& verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  char out[64];
  sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

std::string token_error(const std::string& error, const std::string& description) {
  return nlohmann::json{{"error", error}, {"error_description", description}}.dump(2);
}

// The query of a request target, decoded.
std::map<std::string, std::string> query_of(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? std::map<std::string, std::string>{} : parse_form(target.substr(q + 1));
}

}  // namespace

FakeGoogleOAuth::FakeGoogleOAuth(std::string client_id, std::string client_secret)
    : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)),
      server_(std::make_unique<httplib::Server>()) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) std::abort();

  server_->Get("/o/oauth2/v2/auth", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(m_);
    last_authorization_target_ = req.target;
    last_authorization_ = query_of(req.target);
    // q refers to the stored map, and operator[] adds an empty entry for a missing name. A
    // parameter that was checked but not sent therefore shows up as "" in last_authorization().
    auto& q = last_authorization_;
    // Google shows an error page (no redirect) for a bad client or redirect URI.
    if (q["client_id"] != client_id_) {
      res.status = 401;
      res.set_content("Error 401: invalid_client", "text/html");
      return;
    }
    const std::string& redirect = q["redirect_uri"];
    if (redirect.rfind("http://127.0.0.1:", 0) != 0) {
      res.status = 400;
      res.set_content("Error 400: redirect_uri_mismatch", "text/html");
      return;
    }
    if (q["response_type"] != "code" || q["code_challenge_method"] != "S256" || q["code_challenge"].size() != 43) {
      res.status = 400;
      res.set_content("Error 400: invalid_request", "text/html");
      return;
    }
    std::string state = q["state"];
    // A refusal still echoes the state but creates no code, so there is nothing to exchange
    // afterwards.
    if (consent_ == Consent::Deny) {
      res.set_redirect(redirect + "/?error=access_denied&state=" + state, 302);
      return;
    }
    // The code sent with the altered state is still stored and valid, so only the client's own
    // comparison of "not-abc" with "abc" can stop the sign-in.
    if (consent_ == Consent::WrongState) state = "not-" + state;
    // Google's codes begin with "4/", which it sends percent-encoded.
    std::string code = "4/0Ad-fake-code-" + std::to_string(++counter_);
    // The grant keeps a copy of the user as of now; a later set_user affects only later
    // authorizations.
    codes_[code] = Grant{q["code_challenge"], redirect, user_};
    res.set_redirect(redirect + "/?state=" + state + "&code=4%2F0Ad-fake-code-" + std::to_string(counter_) +
                         "&scope=email%20profile%20openid%20https://www.googleapis.com/auth/userinfo.email&authuser=0"
                         "&prompt=consent",
                     302);
  });

  server_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(m_);
    last_token_form_ = parse_form(req.body);
    // An injected reply is used once and comes before the checks, so it leaves the code unspent.
    // The form has already been recorded by then.
    if (injected_) {
      res.status = injected_->first;
      res.set_content(injected_->second, "application/json; charset=utf-8");
      injected_.reset();
      return;
    }
    auto& f = last_token_form_;
    auto refuse = [&](int status, const char* error, const char* description) {
      res.status = status;
      res.set_content(token_error(error, description), "application/json; charset=utf-8");
    };
    // The comparison is exact: a Content-Type with a charset parameter added is refused.
    if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded") {
      return refuse(400, "invalid_request", "Invalid content type");
    }
    if (f["grant_type"] != "authorization_code") return refuse(400, "unsupported_grant_type", "Invalid grant_type");
    if (f["client_id"] != client_id_ || f["client_secret"] != client_secret_) {
      return refuse(401, "invalid_client", "Unauthorized");
    }
    auto grant = codes_.find(f["code"]);
    if (grant == codes_.end()) return refuse(400, "invalid_grant", "Malformed auth code.");
    Grant g = grant->second;
    // Erasing comes before the last two checks, so a wrong redirect URI or verifier also spends
    // the code. A wrong client secret, refused earlier, does not.
    codes_.erase(grant);  // codes are single-use
    if (f["redirect_uri"] != g.redirect_uri) return refuse(400, "redirect_uri_mismatch", "Bad Request");
    if (s256(f["code_verifier"]) != g.challenge) return refuse(400, "invalid_grant", "Invalid code verifier.");
    std::string id_token = "eyJhbGciOiJSUzI1NiJ9.google-id-token-" + std::to_string(++counter_) + ".sig";
    // The counter is shared with the codes: in a new fake the first code ends in 1, and the ID and
    // access tokens issued for it end in 2.
    id_tokens_[id_token] = g.user;
    nlohmann::json reply = {{"access_token", "ya29.fake-access-" + std::to_string(counter_)},
                            {"expires_in", 3599},
                            {"refresh_token", "1//fake-google-refresh"},
                            {"scope", "openid https://www.googleapis.com/auth/userinfo.email"},
                            {"token_type", "Bearer"},
                            {"id_token", id_token}};
    res.set_content(reply.dump(2), "application/json; charset=utf-8");
  });

  // Binding first makes port_ known before the thread starts. The loop below then waits for the
  // server, so a test can connect as soon as the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGoogleOAuth::~FakeGoogleOAuth() {
  // stop() makes listen_after_bind return; without it the join would wait for ever.
  server_->stop();
  thread_.join();
}

std::string FakeGoogleOAuth::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeGoogleOAuth::export_endpoints() const {
  // The last argument overwrites an earlier value, so with several fakes the last one exported
  // wins for the whole process.
  setenv("PELD_TEST_GOOGLE_AUTH_URL", base_url().c_str(), 1);
  setenv("PELD_TEST_GOOGLE_TOKEN_URL", base_url().c_str(), 1);
}

void FakeGoogleOAuth::set_user(GoogleUser user) {
  std::lock_guard lk(m_);
  user_ = std::move(user);
}

void FakeGoogleOAuth::set_consent(Consent consent) {
  std::lock_guard lk(m_);
  consent_ = consent;
}

void FakeGoogleOAuth::inject_token_reply(int status, std::string body) {
  std::lock_guard lk(m_);
  // There is one slot, not a queue: a second call before the next token request replaces the first
  // reply.
  injected_ = std::make_pair(status, std::move(body));
}

std::optional<GoogleUser> FakeGoogleOAuth::user_for_id_token(const std::string& id_token) const {
  std::lock_guard lk(m_);
  auto it = id_tokens_.find(id_token);
  if (it == id_tokens_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> FakeGoogleOAuth::last_authorization() const {
  std::lock_guard lk(m_);
  return last_authorization_;
}

std::map<std::string, std::string> FakeGoogleOAuth::last_token_form() const {
  std::lock_guard lk(m_);
  return last_token_form_;
}

std::string FakeGoogleOAuth::last_authorization_target() const {
  std::lock_guard lk(m_);
  return last_authorization_target_;
}

}  // namespace peld::testing

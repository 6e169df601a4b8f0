/*
 * Runs a loopback HTTP server that answers password sign-in, sign-up, password reset, Google
 * sign-in and token refresh from accounts held in memory. Requests first pass a shared prologue
 * that records them, serves any injected reply and checks the API key; the handler then parses the
 * JSON body and works on the accounts under m_. Sign-ins store a refresh token that the token
 * route later looks up to find the account. Tests steer it from their own thread through the
 * setters, and can hold refreshes at a gate to line up concurrent calls.
 */
#include "fakes/identity_service.h"

#include "fakes/form.h"
#include "fakes/google_oauth.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace peld::testing {

namespace {

using Json = nlohmann::json;

// The service's error reply for a code.
std::string error_body(int status, const std::string& message) {
  // The status is repeated inside the body as error.code, and the message stands both in
  // error.message and in the single entry of error.errors.
  Json j = {{"error",
             {{"code", status},
              {"message", message},
              {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})}}}};
  return j.dump();
}

// Returns nothing, so that a handler can answer and leave in one statement: return fail(res, ...).
void fail(httplib::Response& res, const std::string& message, int status = 400) {
  res.status = status;
  res.set_content(error_body(status, message), "application/json");
}

}  // namespace

FakeIdentityService::FakeIdentityService(std::string api_key)
    : api_key_(std::move(api_key)), server_(std::make_unique<httplib::Server>()) {
  // The routes are in place before the thread starts to listen, so no request can arrive while
  // they are still being added.
  install_routes();
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeIdentityService::~FakeIdentityService() {
  // Held refresh handlers wait on cv_ inside server threads. They must be let go first, or
  // stopping the server and joining its thread would wait for them for ever.
  release_refreshes();
  server_->stop();
  thread_.join();
}

std::string FakeIdentityService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeIdentityService::export_endpoints() const {
  setenv("PELD_IDENTITY_URL", base_url().c_str(), 1);
  setenv("PELD_SECURE_TOKEN_URL", base_url().c_str(), 1);
}

// Skips the rules of the sign-up route: neither the form of the email, the password length nor a
// duplicate email is checked here.
std::string FakeIdentityService::add_account(const std::string& email, const std::string& password,
                                             std::optional<std::string> display_name) {
  std::lock_guard lk(m_);
  std::string uid = "uid-" + std::to_string(++counter_);
  accounts_[uid] = FakeAccount{uid, email, password, std::move(display_name), "password"};
  return uid;
}

// The uid is not looked up. A token for an unknown uid is accepted here, and refreshing with it
// answers USER_NOT_FOUND.
std::string FakeIdentityService::issue_refresh_token(const std::string& uid) {
  std::lock_guard lk(m_);
  std::string token = "AMf-refresh-" + std::to_string(++counter_);
  refresh_tokens_[token] = uid;
  return token;
}

void FakeIdentityService::revoke_refresh_token(const std::string& token) {
  std::lock_guard lk(m_);
  // Erasing an unknown token does nothing. A revoked one answers INVALID_REFRESH_TOKEN from then
  // on.
  refresh_tokens_.erase(token);
}

void FakeIdentityService::disable_account(const std::string& uid) {
  std::lock_guard lk(m_);
  // Pass a uid that exists: operator[] adds a blank account for one that does not.
  accounts_[uid].disabled = true;
}

std::optional<FakeAccount> FakeIdentityService::account_by_email(const std::string& email) const {
  std::lock_guard lk(m_);
  for (auto& [uid, a] : accounts_) {
    if (a.email == email) return a;
  }
  return std::nullopt;
}

void FakeIdentityService::trust_google(FakeGoogleOAuth* google) {
  std::lock_guard lk(m_);
  // Only the pointer is kept, so the Google fake must outlive the Google sign-ins made here. With
  // null, a Google sign-in answers INVALID_IDP_RESPONSE.
  google_ = google;
}

void FakeIdentityService::set_expires_in(std::string text) {
  std::lock_guard lk(m_);
  expires_in_ = std::move(text);
}

void FakeIdentityService::set_rotate_refresh_tokens(bool rotate) {
  std::lock_guard lk(m_);
  rotate_ = rotate;
}

void FakeIdentityService::set_reply_email_override(std::optional<std::string> email) {
  std::lock_guard lk(m_);
  // Changes only the email in password sign-in and sign-up replies; the stored account keeps its
  // own.
  reply_email_ = std::move(email);
}

void FakeIdentityService::inject_reply(const std::string& path, int status, std::string body,
                                       std::string content_type) {
  std::lock_guard lk(m_);
  // Replies queue up per path and are used in the order they were added, one per request.
  injected_[path].push_back({status, std::move(body), std::move(content_type)});
}

void FakeIdentityService::hold_refreshes() {
  std::lock_guard lk(m_);
  holding_ = true;
  // The count starts again with each hold, and releasing does not lower it, so
  // wait_for_held_refreshes counts arrivals since the last call of this method.
  held_ = 0;
}

void FakeIdentityService::release_refreshes() {
  {
    std::lock_guard lk(m_);
    holding_ = false;
  }
  // Notifying after the lock is given up lets the woken handlers take m_ at once.
  cv_.notify_all();
}

bool FakeIdentityService::wait_for_held_refreshes(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  // Gives false when the timeout passes with fewer than count refreshes held.
  return cv_.wait_for(lk, timeout, [&] { return held_ >= count; });
}

std::vector<RecordedRequest> FakeIdentityService::requests() const {
  std::lock_guard lk(m_);
  return requests_;
}

int FakeIdentityService::count(const std::string& path) const {
  std::lock_guard lk(m_);
  int n = 0;
  // The comparison adds 0 or 1. Requests that were refused or got an injected reply count too, as
  // they are recorded first.
  for (auto& r : requests_) n += r.path == path;
  return n;
}

// Call with m_ held: it advances counter_ without locking. The counter makes each token differ,
// even for the same uid.
std::string FakeIdentityService::new_id_token(const std::string& uid) {
  return "eyJ.fake-id-token." + uid + "." + std::to_string(++counter_);
}

void FakeIdentityService::install_routes() {
  // Records the request, checks the key, and answers an injected reply when one waits.
  // Answers true when the handler is done with the request.
  auto prologue = [this](const httplib::Request& req, httplib::Response& res) {
    // The lock ends when the prologue returns, and the handlers take m_ again themselves, so it
    // must not be called with m_ held.
    std::lock_guard lk(m_);
    requests_.push_back({req.path, req.get_param_value("key"), req.get_header_value("Content-Type"), req.body});
    // Comes before the key check, so an injected reply is served even to a request with a wrong
    // key.
    if (auto it = injected_.find(req.path); it != injected_.end() && !it->second.empty()) {
      auto reply = it->second.front();
      it->second.erase(it->second.begin());
      res.status = reply.status;
      res.set_content(reply.body, reply.content_type.c_str());
      return true;
    }
    if (req.get_param_value("key") != api_key_) {
      fail(res, "API key not valid. Please pass a valid API key.");
      return true;
    }
    return false;
  };
  auto parse = [](const httplib::Request& req, httplib::Response& res) -> std::optional<Json> {
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object. Broken
    // text, an empty body and a JSON array thus all end in the same error.
    auto j = Json::parse(req.body, nullptr, false);
    if (!j.is_object()) {
      fail(res, "INVALID_JSON_PAYLOAD");  // stands for the service's "Invalid JSON payload received."
      return std::nullopt;
    }
    return j;
  };
  // A missing key and a value that is not a string both give "", so callers need only one check.
  auto text = [](const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };

  // Builds the handler for either route. The helper lambdas are captured by copy because they are
  // locals of install_routes, which has returned by the time a request comes.
  auto email_password = [this, prologue, parse, text](bool sign_up) {
    return [this, prologue, parse, text, sign_up](const httplib::Request& req, httplib::Response& res) {
      if (prologue(req, res)) return;
      auto body = parse(req, res);
      if (!body) return;
      std::string email = text(*body, "email"), password = text(*body, "password");
      std::lock_guard lk(m_);
      if (email.find('@') == std::string::npos) return fail(res, "INVALID_EMAIL");
      FakeAccount* account = nullptr;
      // The search covers Google accounts as well, so signing up with the email of one answers
      // EMAIL_EXISTS.
      for (auto& [uid, a] : accounts_) {
        if (a.email == email) account = &a;
      }
      if (sign_up) {
        if (account) return fail(res, "EMAIL_EXISTS");
        // Five characters are refused and six accepted.
        if (password.size() < 6) return fail(res, "WEAK_PASSWORD : Password should be at least 6 characters");
        std::string uid = "uid-" + std::to_string(++counter_);
        account = &(accounts_[uid] = FakeAccount{uid, email, password, std::nullopt, "password"});
      } else {
        if (!account) return fail(res, "EMAIL_NOT_FOUND");
        if (account->password != password) return fail(res, "INVALID_PASSWORD");
        // Checked after the password, so a disabled account with a wrong password answers
        // INVALID_PASSWORD.
        if (account->disabled) return fail(res, "USER_DISABLED");
      }
      // Uids, refresh tokens and ID tokens draw on one counter: if it stands at 1, this token ends
      // in 2 and the ID token below in 3.
      std::string refresh = "AMf-refresh-" + std::to_string(++counter_);
      refresh_tokens_[refresh] = account->uid;
      Json reply = {{"kind", sign_up ? "identitytoolkit#SignupNewUserResponse" : "identitytoolkit#VerifyPasswordResponse"},
                    {"localId", account->uid},
                    {"email", reply_email_.value_or(account->email)},
                    {"idToken", new_id_token(account->uid)},
                    {"refreshToken", refresh},
                    {"expiresIn", expires_in_}};
      if (!sign_up) reply["registered"] = true;
      if (account->display_name) reply["displayName"] = *account->display_name;
      res.set_content(reply.dump(), "application/json");
    };
  };
  server_->Post("/v1/accounts:signInWithPassword", email_password(false));
  server_->Post("/v1/accounts:signUp", email_password(true));

  server_->Post("/v1/accounts:sendOobCode", [this, prologue, parse, text](const httplib::Request& req,
                                                                          httplib::Response& res) {
    if (prologue(req, res)) return;
    auto body = parse(req, res);
    if (!body) return;
    if (text(*body, "requestType") != "PASSWORD_RESET") return fail(res, "INVALID_REQ_TYPE : Unsupported request parameters.");
    std::string email = text(*body, "email");
    std::lock_guard lk(m_);
    bool known = false;
    // No mail is sent and nothing is stored; the reply depends only on whether an account has this
    // email.
    for (auto& [uid, a] : accounts_) known = known || a.email == email;
    if (!known) return fail(res, "EMAIL_NOT_FOUND");
    res.set_content(Json{{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", email}}.dump(),
                    "application/json");
  });

  server_->Post("/v1/accounts:signInWithIdp", [this, prologue, parse, text](const httplib::Request& req,
                                                                            httplib::Response& res) {
    if (prologue(req, res)) return;
    auto body = parse(req, res);
    if (!body) return;
    if (text(*body, "requestUri").empty()) return fail(res, "MISSING_REQUEST_URI");
    // postBody is a form text inside a JSON string, such as "id_token=...&providerId=google.com",
    // so it is decoded a second time here.
    auto form = parse_form(text(*body, "postBody"));
    if (form["providerId"] != "google.com") return fail(res, "INVALID_PROVIDER_ID : Provider Id is not supported.");
    std::lock_guard lk(m_);
    // Takes the Google fake's lock while m_ is held. That order is fixed: the Google fake must not
    // call back into this class under its own lock.
    std::optional<GoogleUser> claims = google_ ? google_->user_for_id_token(form["id_token"]) : std::nullopt;
    if (!claims) return fail(res, "INVALID_IDP_RESPONSE : Unable to parse Google id_token: " + form["id_token"]);
    FakeAccount* account = nullptr;
    for (auto& [uid, a] : accounts_) {
      // Matches on the Google subject, not the email, so a user whose email changed keeps the same
      // uid. The reply takes email and name from the new claims, while the stored account stays as
      // it was.
      if (a.provider == "google.com" && a.password == claims->sub) account = &a;
    }
    if (!account) {
      std::string uid = "uid-g-" + std::to_string(++counter_);
      // The Google subject stands in the password slot: it identifies the federated account.
      account = &(accounts_[uid] = FakeAccount{uid, claims->email.value_or(""), claims->sub, claims->name, "google.com"});
    }
    std::string refresh = "AMf-refresh-" + std::to_string(++counter_);
    refresh_tokens_[refresh] = account->uid;
    Json reply = {{"kind", "identitytoolkit#VerifyAssertionResponse"},
                  {"federatedId", "https://accounts.google.com/" + claims->sub},
                  {"providerId", "google.com"},
                  {"localId", account->uid},
                  {"idToken", new_id_token(account->uid)},
                  {"refreshToken", refresh},
                  {"expiresIn", expires_in_},
                  {"oauthIdToken", form["id_token"]}};
    if (claims->email) {
      reply["email"] = *claims->email;
      reply["emailVerified"] = true;
    }
    if (claims->name) {
      reply["displayName"] = *claims->name;
      reply["fullName"] = *claims->name;
    }
    res.set_content(reply.dump(), "application/json");
  });

  server_->Post("/v1/token", [this, prologue, parse, text](const httplib::Request& req, httplib::Response& res) {
    if (prologue(req, res)) return;
    auto body = parse(req, res);
    if (!body) return;
    {
      // This lock has its own scope because m_ is taken again further down.
      std::unique_lock lk(m_);
      if (holding_) {
        ++held_;
        // The test thread and the held handlers wait on the same cv_, so all are notified; waking
        // just one could pick a handler and leave the test asleep.
        cv_.notify_all();
        // Waiting gives up m_, so other requests and release_refreshes can go on meanwhile.
        cv_.wait(lk, [&] { return !holding_; });
      }
    }
    if (text(*body, "grantType") != "refresh_token") return fail(res, "INVALID_GRANT_TYPE");
    std::string token = text(*body, "refreshToken");
    if (token.empty()) return fail(res, "MISSING_REFRESH_TOKEN");
    std::lock_guard lk(m_);
    // The lookup happens after the gate, so a token revoked while its refresh was held is refused.
    auto it = refresh_tokens_.find(token);
    if (it == refresh_tokens_.end()) return fail(res, "INVALID_REFRESH_TOKEN");
    std::string uid = it->second;
    auto acc = accounts_.find(uid);
    if (acc == accounts_.end()) return fail(res, "USER_NOT_FOUND");
    if (acc->second.disabled) return fail(res, "USER_DISABLED");
    std::string next = token;
    // Rotation adds a new token and leaves the old one valid; only revoke_refresh_token removes
    // one. Without rotation the reply repeats the token that was sent.
    if (rotate_) {
      next = "AMf-refresh-" + std::to_string(++counter_);
      refresh_tokens_[next] = uid;
    }
    std::string id_token = new_id_token(uid);
    Json reply = {{"access_token", id_token}, {"expires_in", expires_in_}, {"token_type", "Bearer"},
                  {"refresh_token", next},    {"id_token", id_token},     {"user_id", uid},
                  {"project_id", "123456789"}};
    res.set_content(reply.dump(), "application/json");
  });
}

}  // namespace peld::testing

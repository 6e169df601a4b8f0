#include "identity_server.h"

#include "core/logging.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace peld::localsvc {

namespace {

using Json = nlohmann::json;

auto& logger() { return log::target("local_identity"); }

// The service's error reply: {"error": {"code", "message", "errors"}}.
void fail(httplib::Response& res, const std::string& message, int status = 400) {
  Json j = {{"error",
             {{"code", status},
              {"message", message},
              {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})}}}};
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The request's JSON object, or nullopt after answering the service's error.
std::optional<Json> body_of(const httplib::Request& req, httplib::Response& res) {
  auto j = Json::parse(req.body, nullptr, false);
  if (!j.is_object()) {
    fail(res, "INVALID_JSON_PAYLOAD : Invalid JSON payload received.");
    return std::nullopt;
  }
  return j;
}

}  // namespace

IdentityServer::IdentityServer(AccountStore& store, int port) : store_(store), server_(std::make_unique<httplib::Server>()) {
  auto email_password = [this](bool sign_up) {
    return [this, sign_up](const httplib::Request& req, httplib::Response& res) {
      auto body = body_of(req, res);
      if (!body) return;
      const std::string email = text(*body, "email");
      auto r = sign_up ? store_.sign_up(email, text(*body, "password")) : store_.sign_in(email, text(*body, "password"));
      if (!r.ok()) {
        logger().info("{} refused for {}: {}", sign_up ? "Sign-up" : "Sign-in", email, r.error);
        return fail(res, r.error);
      }
      logger().info("{} {}", sign_up ? "New account" : "Signed in", r.account->email);
      Json reply = {{"kind", sign_up ? "identitytoolkit#SignupNewUserResponse" : "identitytoolkit#VerifyPasswordResponse"},
                    {"localId", r.account->uid},
                    {"email", r.account->email},
                    {"idToken", r.tokens.id_token},
                    {"refreshToken", r.tokens.refresh_token},
                    {"expiresIn", std::to_string(r.tokens.expires_in_s)}};
      if (!sign_up) {
        reply["registered"] = true;
        reply["displayName"] = r.account->display_name.value_or("");
      }
      res.set_content(reply.dump(), "application/json");
    };
  };
  server_->Post("/v1/accounts:signUp", email_password(true));
  server_->Post("/v1/accounts:signInWithPassword", email_password(false));

  server_->Post("/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_of(req, res);
    if (!body) return;
    if (text(*body, "grantType") != "refresh_token") return fail(res, "INVALID_GRANT_TYPE");
    auto r = store_.refresh(text(*body, "refreshToken"));
    if (!r.ok()) {
      logger().info("Token refresh refused: {}", r.error);
      return fail(res, r.error);
    }
    Json reply = {{"access_token", r.tokens.id_token},
                  {"expires_in", std::to_string(r.tokens.expires_in_s)},
                  {"token_type", "Bearer"},
                  {"refresh_token", r.tokens.refresh_token},
                  {"id_token", r.tokens.id_token},
                  {"user_id", r.account->uid},
                  {"project_id", "local"}};
    res.set_content(reply.dump(), "application/json");
  });

  server_->Post("/v1/accounts:lookup", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = body_of(req, res);
    if (!body) return;
    auto account = store_.account_for_id_token(text(*body, "idToken"));
    if (!account) return fail(res, "INVALID_ID_TOKEN");
    Json user = {{"localId", account->uid}, {"email", account->email}};
    if (account->display_name) user["displayName"] = *account->display_name;
    res.set_content(Json{{"kind", "identitytoolkit#GetAccountInfoResponse"}, {"users", Json::array({user})}}.dump(),
                    "application/json");
  });

  server_->Post("/v1/accounts:sendOobCode", [](const httplib::Request&, httplib::Response& res) {
    logger().info("Password reset asked for: the local identity service sends no mail");
    fail(res, "OPERATION_NOT_ALLOWED : The local identity service sends no mail; create a new account instead");
  });
  server_->Post("/v1/accounts:signInWithIdp", [](const httplib::Request&, httplib::Response& res) {
    logger().info("Google sign-in asked for: it needs the real identity service");
    fail(res, "OPERATION_NOT_ALLOWED : Google sign-in needs the real identity service");
  });

  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

IdentityServer::~IdentityServer() {
  server_->stop();
  thread_.join();
}

std::string IdentityServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace peld::localsvc

/*
 * Serves six account and token paths by turning JSON POST requests into AccountStore calls and the
 * outcomes into JSON replies. The constructor hands handle() to a LoopbackHttpServer, whose
 * workers may run it for several requests at once; those calls share the store, which must outlive
 * this object. A request passes the path check, the method check, the two endpoints that refuse
 * outright, the body parser and then its own endpoint. Failures leave through fail(), successes
 * through json_reply().
 */
#include "identity_server.h"

#include "service_main.h"

#include "core/json_reader.h"
#include "core/logging.h"

#include <nlohmann/json.hpp>

namespace peld::localsvc {

namespace {

using Json = nlohmann::json;

auto& logger() { return log::target("local_identity"); }

// What the endpoints read of a request body; each takes the members it needs. Other members
// ("returnSecureToken" and the like) are skipped unread.
struct RequestBody {
  // A member the client left out stays nullopt; handle reads each one with value_or(""), so absent
  // and empty are treated alike.
  std::optional<std::string> email;
  std::optional<std::string> password;
  std::optional<std::string> grant_type;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
};

const json::Record<RequestBody>& json_record(const RequestBody*) {
  static const json::Record<RequestBody> r{"RequestBody",
                                           {json::field("email", &RequestBody::email),
                                            json::field("password", &RequestBody::password),
                                            json::field("grantType", &RequestBody::grant_type),
                                            json::field("refreshToken", &RequestBody::refresh_token),
                                            json::field("idToken", &RequestBody::id_token)}};
  return r;
}

HttpReply json_reply(const Json& j, int status = 200) {
  // The replace handler writes U+FFFD for invalid UTF-8 where the default one would throw. The 404
  // message carries the client's own path, so such bytes can reach this call.
  return HttpReply{status, j.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json"};
}

// The service's error reply: {"error": {"code", "message", "errors"}}.
HttpReply fail(const std::string& message, int status = 400) {
  return json_reply(Json{{"error",
                          {{"code", status},
                           {"message", message},
                           {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})}}}},
                    status);
}

}  // namespace

IdentityServer::IdentityServer(AccountStore& store, int port, HttpLimits limits) : store_(store) {
  // A request only a browser sends is refused with an error code the program's client
  // shows as a plain failure: none it reads as a sign-out or maps to a sentence of its own.
  auto refusal = [](int status, const std::string& message) {
    // The server refuses with 403, 415 or 421, so the last branch stands for 421.
    const char* code = status == 403 ? "PERMISSION_DENIED" : status == 415 ? "INVALID_CONTENT_TYPE" : "INVALID_HOST";
    return fail(std::string(code) + " : " + message, status);
  };
  // Workers can call handle before this assignment completes, so handle must not use server_;
  // store_ is already bound by then. The lambda keeps this, so the object must stay at its
  // address.
  server_ = std::make_unique<LoopbackHttpServer>(port, limits, [this](const HttpRequest& req) { return handle(req); },
                                                 std::nullopt, refusal);
}

std::string IdentityServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

HttpReply IdentityServer::handle(const HttpRequest& req) {
  static const char* const kPaths[] = {"/v1/accounts:signUp",      "/v1/accounts:signInWithPassword", "/v1/token",
                                       "/v1/accounts:lookup",      "/v1/accounts:sendOobCode",        "/v1/accounts:signInWithIdp"};
  // The path comes without its query, so "/v1/token?key=x" matches. The path is checked before the
  // method: a GET gives 404 on an unknown path and 405 on a known one.
  if (std::find(std::begin(kPaths), std::end(kPaths), req.path) == std::end(kPaths)) {
    return fail("NOT_FOUND : the local identity service serves no " + req.path, 404);
  }
  if (req.method != "POST") return fail("METHOD_NOT_ALLOWED : POST only", 405);

  // Answered before the body is parsed, so even malformed JSON gets this reply.
  if (req.path == "/v1/accounts:sendOobCode") {
    logger().info("Password reset asked for: the local identity service sends no mail");
    return fail("OPERATION_NOT_ALLOWED : The local identity service sends no mail; create a new account instead");
  }
  if (req.path == "/v1/accounts:signInWithIdp") {
    logger().info("Google sign-in asked for: it needs the real identity service");
    return fail("OPERATION_NOT_ALLOWED : Google sign-in needs the real identity service");
  }

  RequestBody body;
  json::ReadOptions options;
  options.record_array_form = false;
  if (json::read_json(req.body, body, options)) return fail("INVALID_JSON_PAYLOAD : Invalid JSON payload received.");

  if (req.path == "/v1/token") {
    if (body.grant_type.value_or("") != "refresh_token") return fail("INVALID_GRANT_TYPE");
    auto r = store_.refresh(body.refresh_token.value_or(""));
    // The store's error text goes out unchanged as the message, so its wording is part of what
    // clients see.
    if (!r.ok()) {
      logger().info("Token refresh refused: {}", r.error);
      return fail(r.error);
    }
    // Both access_token and id_token carry the ID token, and the lifetime goes out as a string:
    // 3600 becomes "3600".
    return json_reply(Json{{"access_token", r.tokens.id_token},
                           {"expires_in", std::to_string(r.tokens.expires_in_s)},
                           {"token_type", "Bearer"},
                           {"refresh_token", r.tokens.refresh_token},
                           {"id_token", r.tokens.id_token},
                           {"user_id", r.account->uid},
                           {"project_id", "local"}});
  }

  if (req.path == "/v1/accounts:lookup") {
    std::int64_t expires_in_s = 0;
    auto account = store_.account_for_id_token(body.id_token.value_or(""), &expires_in_s);
    if (!account) return fail("INVALID_ID_TOKEN");
    Json user = {{"localId", account->uid}, {"email", account->email}};
    // Left out when the account has none, whereas the sign-in reply sends an empty string.
    if (account->display_name) user["displayName"] = *account->display_name;
    // What the token has left, as the sign-in replies give it: the local gateway keeps a
    // token it was told is good no longer than that.
    return json_reply(Json{{"kind", "identitytoolkit#GetAccountInfoResponse"},
                           {"users", Json::array({user})},
                           {"expiresIn", std::to_string(expires_in_s)}});
  }

  // Only signUp and signInWithPassword get this far. A path added to kPaths without its own branch
  // above would be treated as a password sign-in.
  const bool sign_up = req.path == "/v1/accounts:signUp";
  const std::string email = body.email.value_or("");
  const std::string password = body.password.value_or("");
  auto r = sign_up ? store_.sign_up(email, password) : store_.sign_in(email, password);
  if (!r.ok()) {
    logger().info("{} refused for {}: {}", sign_up ? "Sign-up" : "Sign-in", loggable(email), r.error);
    return fail(r.error);
  }
  logger().info("{} {}", sign_up ? "New account" : "Signed in", loggable(r.account->email));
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
  return json_reply(reply);
}

}  // namespace peld::localsvc

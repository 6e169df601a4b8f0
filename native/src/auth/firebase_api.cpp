/*
 * Speaks the identity service's JSON protocol: the FirebaseClient methods build an address and a
 * body, post them and return either a typed value or a FirebaseFailure. The calls that expect a
 * record go through perform, which posts with post_json and hands a successful body to one of the
 * read functions. Those parse with parse_body and pick members with RecordReader, which refuses
 * the record as a whole if a member it asks for is repeated, of the wrong type or, when required,
 * missing.
 */
#include "auth/firebase_api.h"

#include "core/config.h"
#include "core/http.h"
#include "core/json_reader.h"

#include <nlohmann/json.hpp>

#include <array>
#include <set>
#include <vector>

namespace peld::auth {

namespace {

using Json = nlohmann::json;

// A parsed body together with the members that appeared more than once, by their path of
// keys ("/idToken", "/error/message"). The parser itself keeps only the last of them.
struct ParsedBody {
  Json value;
  std::set<std::string> duplicates;
};

// Watches the keys during parsing, because the finished value no longer shows a repetition.
// Duplicates do not make it fail; they are listed, and each reader decides which ones matter. None
// means that the text gave no value.
std::optional<ParsedBody> parse_body(std::string_view body) {
  ParsedBody out;
  std::vector<std::set<std::string>> seen;  // keys of each open object
  std::vector<std::string> keys;            // the last key read at each depth
  // The parser reports top-level keys at depth 1, so slot 0 of keys stays unused. For "message"
  // inside "error" the depth is 2: the loop adds keys[1] and the result is "/error/message". A
  // top-level "idToken" skips the loop and gives "/idToken".
  auto path_to = [&](int depth, const std::string& key) {
    std::string p;
    for (int d = 1; d < depth && d < static_cast<int>(keys.size()); ++d) p += "/" + keys[static_cast<size_t>(d)];
    return p + "/" + key;
  };
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        // Each object has its own set, so the same key in two different objects is no repetition.
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (keys.size() <= static_cast<size_t>(depth)) keys.resize(static_cast<size_t>(depth) + 1);
        keys[static_cast<size_t>(depth)] = key;
        // insert reports false when the innermost open object has already had this key.
        if (!seen.empty() && !seen.back().insert(key).second) out.duplicates.insert(path_to(depth, key));
        break;
      }
      default:
        break;
    }
    // Keeps each value; the callback only observes and filters nothing out.
    return true;
  };
  auto parsed = json::parse_limited(body, cb);
  if (!parsed.value) return std::nullopt;
  out.value = std::move(*parsed.value);
  return out;
}

// Reads one member of a record: required texts must be JSON strings; optional ones may be
// absent or null. A member given twice spoils the record.
class RecordReader {
 public:
  // A body that is not an object fails from the start, so the member lookup is never tried on an
  // array or a string.
  explicit RecordReader(const ParsedBody& body) : body_(body), ok_(body.value.is_object()) {}

  // Gives an empty text on failure, so a caller can fill a whole record and ask ok() once at the
  // end. The empty text itself proves nothing, as an empty JSON string reads the same.
  std::string text(const char* key) {
    auto v = opt_text(key, /*required=*/true);
    return v ? *v : std::string();
  }
  std::optional<std::string> opt_text(const char* key, bool required = false) {
    // The first failure is final: later reads return at once and nothing sets ok_ back to true.
    if (!ok_) return std::nullopt;
    // Tested before the lookup, which would find the last of the repeated members and look normal.
    // Repeated members that no reader asks for do no harm.
    if (body_.duplicates.count(std::string("/") + key)) {
      ok_ = false;
      return std::nullopt;
    }
    auto it = body_.value.find(key);
    if (it == body_.value.end() || it->is_null()) {
      if (required) ok_ = false;
      return std::nullopt;
    }
    if (!it->is_string()) {
      ok_ = false;
      return std::nullopt;
    }
    return it->get<std::string>();
  }
  bool ok() const { return ok_; }

 private:
  // Held by reference, so the parsed body must outlive the reader.
  const ParsedBody& body_;
  bool ok_;
};

// Writes s as a quoted, escaped JSON string. Invalid UTF-8 becomes the replacement character; the
// library's default handling would throw on it.
std::string json_text(const std::string& s) {
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

const char* const kSendError = "error sending request";
const char* const kDecodeError = "error decoding response body";

// No response means that no HTTP reply came back; a reply with an error status still counts as a
// response.
struct Exchange {
  std::optional<http::Response> response;
};

Task<Exchange> post_json(std::string url, std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  // Bounded waits: 10 s to connect, 30 s for the whole exchange.
  req.connect_timeout_ms = 10'000;
  req.timeout_ms = 30'000;
  auto result = co_await http::fetch(std::move(req));
  co_return Exchange{std::move(result.response)};
}

bool success(long status) { return status >= 200 && status <= 299; }

// An error reply: the mapped sentence when it carries the service's error record.
FirebaseFailure error_reply(const http::Response& resp, const char* unreadable_text) {
  if (auto code = read_firebase_error(resp.body)) {
    // The raw code travels beside the sentence because refresh_token_refused decides by the code.
    return {FirebaseFailure::Kind::Refused, firebase_error_message(*code), *code};
  }
  return {FirebaseFailure::Kind::Unreadable, unreadable_text, {}};
}

// Sorts the outcome of one request: no response is Transport, a status outside 200 to 299 goes to
// error_reply, a body that read rejects is Decode, and otherwise value is set. read must return an
// optional T.
template <class T, class Reader>
Task<FirebaseResult<T>> perform(std::string url, std::string body, Reader read) {
  FirebaseResult<T> out;
  auto ex = co_await post_json(std::move(url), std::move(body));
  if (!ex.response) {
    out.failure = {FirebaseFailure::Kind::Transport, kSendError, {}};
    co_return out;
  }
  if (!success(ex.response->status)) {
    out.failure = error_reply(*ex.response, "Firebase request failed");
    co_return out;
  }
  out.value = read(ex.response->body);
  if (!out.value) out.failure = {FirebaseFailure::Kind::Decode, kDecodeError, {}};
  co_return out;
}

}  // namespace

// Other kinds of failure carry no verdict on the token and give false. check_saved deletes the
// stored record when this is true, so adding a code to the list makes it end a remembered sign-in.
bool FirebaseFailure::refresh_token_refused() const {
  if (kind != Kind::Refused) return false;
  // The code may carry an explanation after it ("TOKEN_EXPIRED : ...").
  std::string_view head = code;
  // In "TOKEN_EXPIRED : ..." the cut falls at the space, index 13, and leaves "TOKEN_EXPIRED". The
  // head must then equal a listed code in full; a longer word that merely starts with one does not
  // match.
  if (auto cut = head.find_first_of(" :"); cut != std::string_view::npos) head = head.substr(0, cut);
  static constexpr std::array<std::string_view, 5> kRefusals = {
      "TOKEN_EXPIRED", "INVALID_REFRESH_TOKEN", "USER_DISABLED", "USER_NOT_FOUND", "MISSING_REFRESH_TOKEN"};
  for (auto r : kRefusals) {
    if (head == r) return true;
  }
  return false;
}

// Tries the whole code against the table first. A code found nowhere is shown raw after a prefix,
// so "SOME_CODE" reads "Authentication error: SOME_CODE".
std::string firebase_error_message(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTable = {{
      {"EMAIL_EXISTS", "An account already exists with this email"},
      {"EMAIL_NOT_FOUND", "No account found with this email"},
      {"INVALID_PASSWORD", "Incorrect password"},
      {"INVALID_LOGIN_CREDENTIALS", "Incorrect email or password"},
      {"USER_DISABLED", "This account has been disabled"},
      {"INVALID_EMAIL", "Invalid email address"},
      {"TOKEN_EXPIRED", "Session expired. Please sign in again"},
      {"TOO_MANY_ATTEMPTS_TRY_LATER", "Too many attempts. Please try again later"},
      {"WEAK_PASSWORD : Password should be at least 6 characters", "Password must be at least 6 characters"},
  }};
  for (auto& [c, sentence] : kTable) {
    if (code == c) return std::string(sentence);
  }
  // Catches WEAK_PASSWORD with any other explanation after it, or none.
  if (code.rfind("WEAK_PASSWORD", 0) == 0) return "Password must be at least 6 characters";
  return "Authentication error: " + std::string(code);
}

// Values pass through json_text, so a quote or backslash in a password stays inside its string.
std::string email_password_body(const std::string& email, const std::string& password) {
  return "{\"email\":" + json_text(email) + ",\"password\":" + json_text(password) + ",\"returnSecureToken\":true}";
}

std::string password_reset_body(const std::string& email) {
  return "{\"requestType\":\"PASSWORD_RESET\",\"email\":" + json_text(email) + "}";
}

std::string idp_sign_in_body(const std::string& google_id_token) {
  // The token is percent-encoded into the form text (a no-op for a well-formed token) so
  // that no reply of Google's can add fields of its own to the post body.
  std::string post_body = "id_token=" + http::url_encode(google_id_token) + "&providerId=google.com";
  return "{\"postBody\":" + json_text(post_body) +
         ",\"requestUri\":\"http://localhost\",\"returnIdpCredential\":true,\"returnSecureToken\":true}";
}

std::string token_refresh_body(const std::string& refresh_token) {
  return "{\"grantType\":\"refresh_token\",\"refreshToken\":" + json_text(refresh_token) + "}";
}

std::optional<EmailPasswordResponse> read_email_password_response(std::string_view body) {
  auto parsed = parse_body(body);
  if (!parsed) return std::nullopt;
  RecordReader r(*parsed);
  EmailPasswordResponse out{r.text("idToken"),  r.text("refreshToken"), r.text("expiresIn"),
                            r.text("localId"),  r.text("email"),        r.opt_text("displayName")};
  // Checked after the last read, since any of them can spoil the record. Only displayName may be
  // absent here.
  if (!r.ok()) return std::nullopt;
  return out;
}

// Unlike the email and password record, this one may lack an email; sign_in_with_google deals with
// that.
std::optional<IdpResponse> read_idp_response(std::string_view body) {
  auto parsed = parse_body(body);
  if (!parsed) return std::nullopt;
  RecordReader r(*parsed);
  IdpResponse out{r.text("idToken"),  r.text("refreshToken"), r.text("expiresIn"),
                  r.text("localId"),  r.opt_text("email"),    r.opt_text("displayName")};
  if (!r.ok()) return std::nullopt;
  return out;
}

// The token endpoint spells its members with underscores, and all four are required.
std::optional<RefreshResponse> read_refresh_response(std::string_view body) {
  auto parsed = parse_body(body);
  if (!parsed) return std::nullopt;
  RecordReader r(*parsed);
  RefreshResponse out{r.text("id_token"), r.text("refresh_token"), r.text("expires_in"), r.text("user_id")};
  if (!r.ok()) return std::nullopt;
  return out;
}

// Reads the nested message itself, because RecordReader sees only top-level members.
// {"error":{"message":"EMAIL_EXISTS"}} gives "EMAIL_EXISTS"; an "error" that is a plain string
// gives none, which error_reply reports as Unreadable.
std::optional<std::string> read_firebase_error(std::string_view body) {
  auto parsed = parse_body(body);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  if (parsed->duplicates.count("/error") || parsed->duplicates.count("/error/message")) return std::nullopt;
  auto err = parsed->value.find("error");
  if (err == parsed->value.end() || !err->is_object()) return std::nullopt;
  auto msg = err->find("message");
  if (msg == err->end() || !msg->is_string()) return std::nullopt;
  return msg->get<std::string>();
}

std::string account_endpoint() {
  return config::identity_url();
}

std::string secure_token_endpoint() {
  return config::secure_token_url();
}

Task<FirebaseResult<EmailPasswordResponse>> FirebaseClient::sign_in_with_password(std::string email,
                                                                                  std::string password) const {
  // Returned without being awaited: the address and body are built during this call and owned by
  // perform, so the waiting task does not use the client.
  return perform<EmailPasswordResponse>(account_endpoint() + "/v1/accounts:signInWithPassword?key=" + api_key_,
                                        email_password_body(email, password), read_email_password_response);
}

Task<FirebaseResult<EmailPasswordResponse>> FirebaseClient::sign_up(std::string email, std::string password) const {
  return perform<EmailPasswordResponse>(account_endpoint() + "/v1/accounts:signUp?key=" + api_key_,
                                        email_password_body(email, password), read_email_password_response);
}

// Does the steps of perform itself because success brings no record to read: any status from 200
// to 299 gives true and the body is ignored.
Task<FirebaseResult<bool>> FirebaseClient::send_password_reset(std::string email) const {
  FirebaseResult<bool> out;
  // Named, not temporaries of the co_await expression: GCC 12 mishandles those.
  std::string url = account_endpoint() + "/v1/accounts:sendOobCode?key=" + api_key_;
  std::string body = password_reset_body(email);
  auto ex = co_await post_json(std::move(url), std::move(body));
  if (!ex.response) {
    out.failure = {FirebaseFailure::Kind::Transport, kSendError, {}};
  } else if (success(ex.response->status)) {
    out.value = true;
  } else {
    out.failure = error_reply(*ex.response, "Password reset failed");
  }
  co_return out;
}

Task<FirebaseResult<IdpResponse>> FirebaseClient::sign_in_with_idp(std::string google_id_token) const {
  return perform<IdpResponse>(account_endpoint() + "/v1/accounts:signInWithIdp?key=" + api_key_,
                              idp_sign_in_body(google_id_token), read_idp_response);
}

Task<FirebaseResult<RefreshResponse>> FirebaseClient::refresh_id_token(std::string refresh_token) const {
  return perform<RefreshResponse>(secure_token_endpoint() + "/v1/token?key=" + api_key_,
                                  token_refresh_body(refresh_token), read_refresh_response);
}

}  // namespace peld::auth

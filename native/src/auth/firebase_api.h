// The identity service's REST interface: one POST with a JSON body per operation, the
// reading of its replies, and the sentences shown for its error codes. Keeps no state and
// logs nothing. The operations are awaited; none holds a thread while its request is out.
#pragma once

#include "core/runtime.h"

#include <optional>
#include <string>
#include <string_view>

namespace peld::auth {

// Reply of sign_in_with_password and sign_up.
struct EmailPasswordResponse {
  std::string id_token;
  std::string refresh_token;
  std::string expires_in;
  std::string local_id;
  std::string email;
  std::optional<std::string> display_name;
};

// Reply of sign_in_with_idp: as above, with email optional too.
struct IdpResponse {
  std::string id_token;
  std::string refresh_token;
  std::string expires_in;
  std::string local_id;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
};

// Reply of refresh_id_token.
struct RefreshResponse {
  std::string id_token;
  std::string refresh_token;
  std::string expires_in;
  std::string user_id;
};

struct FirebaseFailure {
  enum class Kind {
    Transport,   // no reply arrived (connection, TLS, time-out)
    Refused,     // an error reply carrying the service's error code
    Unreadable,  // an error reply that is not the service's error record
    Decode,      // a success reply that is not the expected record
  };
  Kind kind = Kind::Transport;
  std::string message;  // the text shown to the page or logged; never holds the URL or key
  std::string code;     // the service's error code (Refused only), as sent

  // True when the service refused the refresh token itself: expired, revoked, malformed,
  // or its user disabled or deleted. Transport failures and unreadable replies are not.
  bool refresh_token_refused() const;
};

template <class T>
struct FirebaseResult {
  std::optional<T> value;
  FirebaseFailure failure;  // meaningful when value is empty
  explicit operator bool() const { return value.has_value(); }
};

// The client of one operation: create one per operation from AuthState's key.
class FirebaseClient {
 public:
  explicit FirebaseClient(std::string api_key) : api_key_(std::move(api_key)) {}

  // The client must outlive the awaited operation.
  Task<FirebaseResult<EmailPasswordResponse>> sign_in_with_password(std::string email, std::string password) const;
  Task<FirebaseResult<EmailPasswordResponse>> sign_up(std::string email, std::string password) const;
  // Success for any 2xx reply, whatever its body.
  Task<FirebaseResult<bool>> send_password_reset(std::string email) const;
  Task<FirebaseResult<IdpResponse>> sign_in_with_idp(std::string google_id_token) const;
  Task<FirebaseResult<RefreshResponse>> refresh_id_token(std::string refresh_token) const;

 private:
  const std::string api_key_;
};

// The sentence the pages show for an identity-service error code.
std::string firebase_error_message(std::string_view code);

// Request bodies, compact JSON with the keys in the service's documented order.
std::string email_password_body(const std::string& email, const std::string& password);
std::string password_reset_body(const std::string& email);
std::string idp_sign_in_body(const std::string& google_id_token);
std::string token_refresh_body(const std::string& refresh_token);

// Reply readers (status already known to be 2xx); nullopt when the body is not the record.
std::optional<EmailPasswordResponse> read_email_password_response(std::string_view body);
std::optional<IdpResponse> read_idp_response(std::string_view body);
std::optional<RefreshResponse> read_refresh_response(std::string_view body);
// The "message" of an error reply's "error" record, or nullopt when the body is not one.
std::optional<std::string> read_firebase_error(std::string_view body);

// Endpoint bases (scheme and host): the account endpoint and the secure-token endpoint.
// PELD_IDENTITY_URL and PELD_SECURE_TOKEN_URL point them elsewhere (a local identity
// service, the tests' loopback fakes).
std::string account_endpoint();
std::string secure_token_endpoint();

}  // namespace peld::auth

// The identity-service client: request bodies, reply reading and error sentences.
#include "auth/firebase_api.h"

#include "auth_fixture.h"

namespace peld::testing {
namespace {

using auth::FirebaseFailure;

// Codes are matched whole and case-sensitively, with one exception: WEAK_PASSWORD is also
// recognised when " : " and more text follow it. Anything else falls through to "Authentication
// error: " plus the code unchanged, so the leading space in " EMAIL_EXISTS" shows up as a double
// space in the sentence.
TEST(FirebaseErrorMessage, Table) {
  struct Case {
    const char* code;
    const char* want;
  };
  const Case cases[] = {
      {"EMAIL_EXISTS", "An account already exists with this email"},
      {"EMAIL_NOT_FOUND", "No account found with this email"},
      {"INVALID_PASSWORD", "Incorrect password"},
      {"INVALID_LOGIN_CREDENTIALS", "Incorrect email or password"},
      {"USER_DISABLED", "This account has been disabled"},
      {"INVALID_EMAIL", "Invalid email address"},
      {"TOKEN_EXPIRED", "Session expired. Please sign in again"},
      {"TOO_MANY_ATTEMPTS_TRY_LATER", "Too many attempts. Please try again later"},
      {"WEAK_PASSWORD : Password should be at least 6 characters", "Password must be at least 6 characters"},
      {"WEAK_PASSWORD", "Password must be at least 6 characters"},
      {"WEAK_PASSWORD : anything else", "Password must be at least 6 characters"},
      {"weak_password", "Authentication error: weak_password"},
      {"", "Authentication error: "},
      {"TOO_MANY_ATTEMPTS_TRY_LATER : Access disabled", "Authentication error: TOO_MANY_ATTEMPTS_TRY_LATER : Access disabled"},
      {" EMAIL_EXISTS", "Authentication error:  EMAIL_EXISTS"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::firebase_error_message(c.code), c.want) << c.code;
}

// The bodies are compared as text, so a change of key order or added whitespace fails here even
// where the JSON would mean the same. The wanted strings are raw literals: their backslashes are
// the JSON escapes the builder has to produce from a bare quote and a bare backslash.
TEST(FirebaseBodies, CompactWithKeysInOrder) {
  EXPECT_EQ(auth::email_password_body("a\"b@c.d", "p\\w"),
            R"({"email":"a\"b@c.d","password":"p\\w","returnSecureToken":true})");
  EXPECT_EQ(auth::password_reset_body("a@b.c"), R"({"requestType":"PASSWORD_RESET","email":"a@b.c"})");
  EXPECT_EQ(auth::token_refresh_body("AMf-1"), R"({"grantType":"refresh_token","refreshToken":"AMf-1"})");
  // The postBody value is a form-encoded string inside JSON, so the token is percent-encoded
  // before it goes in; ".", "-" and "_" pass through as they are. In the check that follows, 13 is
  // the length of {"postBody":" and therefore the offset at which id_token must start.
  EXPECT_EQ(auth::idp_sign_in_body("eyJ.abc-_.sig"),
            R"({"postBody":"id_token=eyJ.abc-_.sig&providerId=google.com","requestUri":"http://localhost",)"
            R"("returnIdpCredential":true,"returnSecureToken":true})");
  // A token cannot add form fields of its own.
  EXPECT_EQ(auth::idp_sign_in_body("x&providerId=evil")
                .find("id_token=x%26providerId%3Devil&providerId=google.com"),
            13u);
}

// Here email is required and expiresIn must be a string, so the bare number 3600 is refused.
// Unknown members and outer whitespace are skipped, but a repeated key or trailing text refuses
// the whole body. A missing or null displayName reads as nullopt, while "" stays an empty string.
TEST(FirebaseReplies, EmailPasswordRecord) {
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::string> display_name;
  };
  // The braces are left off so that a row can append further members before closing the object.
  const std::string base = R"("idToken":"i","refreshToken":"r","expiresIn":"3600","localId":"u","email":"e")";
  const Case cases[] = {
      {("{" + base + "}"), true, std::nullopt},
      {("{" + base + R"(,"displayName":null})"), true, std::nullopt},
      {("{" + base + R"(,"displayName":""})"), true, std::string("")},
      {("  {" + base + R"(,"displayName":"Ada","extra":{"x":[1,2]}}  )"), true, std::string("Ada")},
      {R"({"idToken":"i","refreshToken":"r","expiresIn":"3600","localId":"u"})", false, std::nullopt},
      {R"({"idToken":"i","refreshToken":"r","expiresIn":3600,"localId":"u","email":"e"})", false, std::nullopt},
      {("{" + base + R"(,"idToken":"again"})"), false, std::nullopt},
      {("{" + base + R"(,"displayName":5})"), false, std::nullopt},
      {("{" + base + "} trailing"), false, std::nullopt},
      {"[]", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = auth::read_email_password_response(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    // Testing r as well keeps a row that wrongly failed to parse from dereferencing an empty
    // result.
    if (r && c.ok) {
      EXPECT_EQ(r->display_name, c.display_name) << c.body;
    }
  }
}

// Unlike the email and password record, this one accepts a reply without an email, but it still
// refuses one without localId.
TEST(FirebaseReplies, IdpAndRefreshRecords) {
  auto idp = auth::read_idp_response(R"({"idToken":"i","refreshToken":"r","expiresIn":"1","localId":"u"})");
  ASSERT_TRUE(idp);
  EXPECT_EQ(idp->email, std::nullopt);
  EXPECT_FALSE(auth::read_idp_response(R"({"idToken":"i","refreshToken":"r","expiresIn":"1"})"));

  auto refresh = auth::read_refresh_response(
      R"({"access_token":"a","expires_in":"3600","token_type":"Bearer","refresh_token":"r","id_token":"i","user_id":"u","project_id":"1"})");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->user_id, "u");
  // The secure-token endpoint speaks snake_case: camelCase keys are not the record.
  EXPECT_FALSE(auth::read_refresh_response(R"({"idToken":"i","refreshToken":"r","expiresIn":"1","userId":"u"})"));
}

// The message counts only as a string inside an error object. Unknown members may nest beside it,
// but a second message key makes the record unreadable instead of letting the first or last one
// win.
TEST(FirebaseReplies, ErrorRecord) {
  struct Case {
    const char* body;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {R"({"error":{"code":400,"message":"EMAIL_EXISTS","errors":[{"message":"EMAIL_EXISTS"}]}})", "EMAIL_EXISTS"},
      {R"({"error":{"message":"X","status":{"deep":true}},"other":1})", "X"},
      {R"({"error":{"code":400}})", std::nullopt},
      {R"({"error":"EMAIL_EXISTS"})", std::nullopt},
      {R"({"error":{"message":"A","message":"B"}})", std::nullopt},
      {"<html>oops</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::read_firebase_error(c.body), c.message) << c.body;
}

// A refusal is recognised by the code in front of " : ", so TOKEN_EXPIRED counts with or without a
// trailing sentence. Rate limiting and a bad API key are also of kind Refused, yet they say
// nothing about the refresh token and must give false.
TEST(FirebaseFailureKind, OnlyRefusalsOfTheTokenCount) {
  struct Case {
    FirebaseFailure::Kind kind;
    const char* code;
    bool refused;
  };
  const Case cases[] = {
      {FirebaseFailure::Kind::Refused, "INVALID_REFRESH_TOKEN", true},
      {FirebaseFailure::Kind::Refused, "TOKEN_EXPIRED", true},
      {FirebaseFailure::Kind::Refused, "USER_DISABLED", true},
      {FirebaseFailure::Kind::Refused, "USER_NOT_FOUND", true},
      {FirebaseFailure::Kind::Refused, "TOKEN_EXPIRED : The user's credential is no longer valid.", true},
      {FirebaseFailure::Kind::Refused, "TOO_MANY_ATTEMPTS_TRY_LATER", false},
      {FirebaseFailure::Kind::Refused, "API key not valid. Please pass a valid API key.", false},
      {FirebaseFailure::Kind::Transport, "", false},
      {FirebaseFailure::Kind::Unreadable, "", false},
      {FirebaseFailure::Kind::Decode, "", false},
  };
  for (const auto& c : cases) {
    // The message is the same "m" in each row, so the outcome can depend only on the kind and the
    // code.
    FirebaseFailure f{c.kind, "m", c.code};
    EXPECT_EQ(f.refresh_token_refused(), c.refused) << c.code;
  }
}

class FirebaseClientTest : public AuthTest {};

TEST_F(FirebaseClientTest, RequestsCarryTheKeyAndJson) {
  identity_.add_account("a@b.c", "password1");
  auth::FirebaseClient client("test-api-key");
  ASSERT_TRUE(run_task(client.sign_in_with_password("a@b.c", "password1")));
  auto reqs = identity_.requests();
  // This has to be an ASSERT, because the lines after it index reqs[0].
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/accounts:signInWithPassword");
  EXPECT_EQ(reqs[0].key, "test-api-key");
  EXPECT_EQ(reqs[0].content_type, "application/json");

  // The temporary client lives until the end of the full expression, which covers the whole
  // run_task call. The service's text is not one of the known codes, so it comes back behind the
  // general prefix.
  auto wrong_key = run_task(auth::FirebaseClient("other-key").sign_up("x@b.c", "password1"));
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.failure.message, "Authentication error: API key not valid. Please pass a valid API key.");
}

// The status picks the record that is read: 200 and 299 are read as an account, while 302, 400,
// 403 and 500 are read as an error. An error body without a usable message gives "Firebase request
// failed", and a success body that does not fit gives "error decoding response body".
TEST_F(FirebaseClientTest, ReplyStatusesAndBodies) {
  struct Case {
    int status;
    std::string body;
    const char* want;
  };
  // Nesting past the program's limit, in a member the record skips.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  // The first two rows carry the same message, but the deep nesting in the second makes the whole
  // body unreadable, so EMAIL_EXISTS is lost. The row with two million opening brackets would risk
  // exhausting the stack in a reader that recursed without a limit.
  const Case cases[] = {
      {400, R"({"error":{"code":400,"message":"EMAIL_EXISTS","errors":[],"extra":{"a":1}}})",
       "An account already exists with this email"},
      {400, R"({"error":{"message":"EMAIL_EXISTS","errors":)" + deep + "}}", "Firebase request failed"},
      {200, R"({"idToken":"i","refreshToken":"r","expiresIn":"1","localId":"u","email":"e","x":)" + deep + "}",
       "error decoding response body"},
      {200, R"({"idToken":)" + std::string(2'000'000, '['), "error decoding response body"},
      {500, "", "Firebase request failed"},
      {400, "<html>Bad</html>", "Firebase request failed"},
      {403, R"({"error":{"code":403}})", "Firebase request failed"},
      {302, R"({"error":{"message":"EMAIL_NOT_FOUND"}})", "No account found with this email"},
      {200, R"({"idToken":"i"})", "error decoding response body"},
      {299, R"({"idToken":"i","refreshToken":"r","expiresIn":"1","localId":"u","email":"e"})", nullptr},
  };
  auth::FirebaseClient client("test-api-key");
  for (const auto& c : cases) {
    identity_.inject_reply("/v1/accounts:signUp", c.status, c.body);
    auto r = run_task(client.sign_up("x@y.z", "password1"));
    // A null want marks the row that must succeed. It is tested first because a null pointer
    // cannot be compared with a std::string.
    if (!c.want) {
      EXPECT_TRUE(r) << c.status << " " << c.body;
    } else {
      ASSERT_FALSE(r) << c.status << " " << c.body;
      EXPECT_EQ(r.failure.message, c.want) << c.status << " " << c.body;
    }
  }
}

// Nothing is expected to listen on loopback port 1, so the connection fails at once. The message
// is compared exactly, which rules out both the URL and the key appearing in it.
TEST_F(FirebaseClientTest, UnreachableServiceNeverShowsTheUrl) {
  setenv("PELD_IDENTITY_URL", "http://127.0.0.1:1", 1);
  auto r = run_task(auth::FirebaseClient("secret-key-123").sign_in_with_password("a@b.c", "p"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.failure.message, "error sending request");
  EXPECT_EQ(r.failure.kind, FirebaseFailure::Kind::Transport);
}

}  // namespace
}  // namespace peld::testing

// The email account commands, saved sign-in and sign-out, against the loopback identity
// service.
#include "auth_fixture.h"

#include <nlohmann/json.hpp>

namespace peld::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The answer the page gets for a signed-in user. The name is passed as JSON so that nullptr can
// stand for an account without one; the key is then present with the value null.
json user(const std::string& uid, const std::string& email, json display_name, const std::string& provider) {
  return {{"uid", uid}, {"email", email}, {"display_name", display_name}, {"provider", provider}};
}

class EmailSignIn : public AuthTest {};

TEST_F(EmailSignIn, SignInAnswersTheUserAndSavesTheRecord) {
  auto uid = identity_.add_account("ada@example.com", "s3cret!", "Ada");
  auto r = call("auth_sign_in_email", {{"email", "ada@example.com"}, {"password", "s3cret!"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, user(uid, "ada@example.com", "Ada", "password"));
  // The command's own answer and the state kept in memory must agree; the stored record is checked
  // separately below.
  EXPECT_EQ(call("auth_get_user").value, r.value);

  auto saved = auth::load_stored_auth(app_);
  ASSERT_TRUE(saved.record);
  EXPECT_EQ(saved.record->uid, uid);
  EXPECT_EQ(saved.record->provider, "password");
  EXPECT_EQ(saved.record->display_name, "Ada");

  // Three lines in this order; the password never reaches the log.
  auto log = log_text();
  // Each search finds the first occurrence, and the tokens are reported saved before the sign-in
  // is called successful.
  auto a = log.find("Signing in with email: ada@example.com");
  auto b = log.find("Auth tokens saved for ada@example.com");
  auto c = log.find("Email sign-in successful for ada@example.com");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(log.find("s3cret!"), std::string::npos);
  // The refresh token is as secret as the password: whoever holds it can get new sign-in tokens.
  EXPECT_EQ(log.find(saved.record->refresh_token), std::string::npos);
}

TEST_F(EmailSignIn, SignUpCreatesTheAccountAndSignsIn) {
  auto r = call("auth_sign_up_email", {{"email", "new@example.com"}, {"password", "longenough"}});
  ASSERT_TRUE(r.ok) << r.value;
  auto account = identity_.account_by_email("new@example.com");
  ASSERT_TRUE(account);
  // Sign-up asks for no name, so the page gets null here and the stored record has no display
  // name.
  EXPECT_EQ(r.value, user(account->uid, "new@example.com", nullptr, "password"));
  auto log = log_text();
  EXPECT_NE(log.find("Creating account for: new@example.com"), std::string::npos);
  EXPECT_NE(log.find("Account created for new@example.com"), std::string::npos);
  auto saved = auth::load_stored_auth(app_);
  ASSERT_TRUE(saved.record);
  EXPECT_EQ(saved.record->display_name, std::nullopt);
}

TEST_F(EmailSignIn, RefusalsRejectWithTheServiceSentenceAndChangeNothing) {
  identity_.add_account("ada@example.com", "s3cret!");
  auto first = call("auth_sign_in_email", {{"email", "ada@example.com"}, {"password", "s3cret!"}});
  ASSERT_TRUE(first.ok);
  // Taken while someone is signed in, so that "changes nothing" has a session and a record to
  // compare against.
  auto saved_before = auth::load_stored_auth(app_).record;

  struct Case {
    const char* command;
    const char* email;
    const char* password;
    const char* want;
  };
  // All rows run against the same session, and the comparison comes after the last one, so a
  // change made by any refusal would show there, unless a later one undid it.
  const Case cases[] = {
      {"auth_sign_in_email", "ada@example.com", "wrong", "Incorrect password"},
      {"auth_sign_in_email", "nobody@example.com", "whatever", "No account found with this email"},
      {"auth_sign_in_email", "not-an-email", "whatever", "Invalid email address"},
      {"auth_sign_up_email", "ada@example.com", "another1", "An account already exists with this email"},
      {"auth_sign_up_email", "short@example.com", "12345", "Password must be at least 6 characters"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, {{"email", c.email}, {"password", c.password}});
    EXPECT_FALSE(r.ok) << c.command << " " << c.email;
    EXPECT_EQ(r.value, c.want) << c.command << " " << c.email;
  }
  EXPECT_EQ(call("auth_get_user").value, first.value);
  EXPECT_EQ(auth::load_stored_auth(app_).record, saved_before);
}

TEST_F(EmailSignIn, ArgumentErrorRejectsBeforeAnyRequest) {
  // The password key is left out. The arguments are checked before the command body starts, so
  // there is neither a request nor the "Signing in" line.
  auto r = call("auth_sign_in_email", {{"email", "ada@example.com"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            "invalid args `password` for command `auth_sign_in_email`: command auth_sign_in_email missing required key "
            "password");
  EXPECT_EQ(identity_.requests().size(), 0u);
  EXPECT_EQ(log_text().find("Signing in"), std::string::npos);
}

TEST_F(EmailSignIn, TheServiceFormOfTheEmailIsKept) {
  identity_.add_account("ada@example.com", "s3cret!");
  // From here the service answers with its own spelling of the address, which differs from the
  // typed one in case only.
  identity_.set_reply_email_override("Ada@Example.com");
  auto r = call("auth_sign_in_email", {{"email", " ada@example.com"}, {"password", "s3cret!"}});
  // The address is sent unchanged (with its space), so the service decides: here it refuses.
  EXPECT_EQ(r.value, "No account found with this email");
  ASSERT_EQ(identity_.requests().size(), 1u);
  // The body is compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(identity_.requests()[0].body, R"({"email":" ada@example.com","password":"s3cret!","returnSecureToken":true})");

  r = call("auth_sign_in_email", {{"email", "ada@example.com"}, {"password", "s3cret!"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["email"], "Ada@Example.com");
  // What is stored is the service's spelling. In the log, the line before the request has the
  // typed address and the line after it the service's.
  EXPECT_EQ(auth::load_stored_auth(app_).record->email, "Ada@Example.com");
  auto log = log_text();
  EXPECT_NE(log.find("Signing in with email: ada@example.com"), std::string::npos);
  EXPECT_NE(log.find("Email sign-in successful for Ada@Example.com"), std::string::npos);
}

TEST_F(EmailSignIn, FailedSaveRejectsYetLeavesTheUserSignedIn) {
  auto uid = identity_.add_account("ada@example.com", "s3cret!");
  // The data directory's place is taken by a file: the store cannot be written.
  std::filesystem::create_directories(app_.data_dir().parent_path());
  { std::ofstream(app_.data_dir()) << "x"; }
  // The tokens are put in memory before the save is tried. The page therefore sees a rejection
  // with a text, yet the user and token commands already answer for the new session.
  auto r = call("auth_sign_in_email", {{"email", "ada@example.com"}, {"password", "s3cret!"}});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.value.get<std::string>().empty());
  EXPECT_EQ(call("auth_get_user").value, user(uid, "ada@example.com", nullptr, "password"));
  EXPECT_TRUE(call("auth_get_token").value.is_string());
  std::filesystem::remove(app_.data_dir());
}

TEST_F(EmailSignIn, PasswordReset) {
  identity_.add_account("ada@example.com", "s3cret!");
  auto r = call("auth_send_password_reset", {{"email", "ada@example.com"}});
  EXPECT_TRUE(r.ok);
  // Success carries no data; the page gets null.
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(identity_.requests().back().body, R"({"requestType":"PASSWORD_RESET","email":"ada@example.com"})");
  EXPECT_NE(log_text().find("Sending password reset email to: ada@example.com"), std::string::npos);

  EXPECT_EQ(call("auth_send_password_reset", {{"email", "nobody@example.com"}}).value,
            "No account found with this email");
  // An error without a body has no service code to translate, so the general sentence is used.
  identity_.inject_reply("/v1/accounts:sendOobCode", 400, "");
  EXPECT_EQ(call("auth_send_password_reset", {{"email", "ada@example.com"}}).value, "Password reset failed");
  // For a success status the body does not matter: even a page that is not JSON counts as sent.
  identity_.inject_reply("/v1/accounts:sendOobCode", 200, "<html>not json</html>", "text/html");
  EXPECT_TRUE(call("auth_send_password_reset", {{"email", "ada@example.com"}}).ok);
}

TEST_F(EmailSignIn, UnreachableServiceGivesTheSendError) {
  // Nothing is expected to listen on port 1, so the connection is refused. The variable changes
  // after the fixture has exported its endpoints, so the address must be read when the request is
  // made.
  setenv("PELD_IDENTITY_URL", "http://127.0.0.1:1", 1);
  auto r = call("auth_sign_in_email", {{"email", "ada@example.com"}, {"password", "s3cret!"}});
  EXPECT_EQ(r.value, "error sending request");
  EXPECT_EQ(call("auth_send_password_reset", {{"email", "ada@example.com"}}).value, "error sending request");
}

// ---- saved sign-in and sign-out ---------------------------------------------------------

class SavedSignIn : public AuthTest {
 protected:
  // Signs in by email and starts the program anew.
  json sign_in_and_restart(const std::string& email = "ada@example.com") {
    // Returns the answer given before the restart, so that tests can compare it with what the
    // saved sign-in restores. The check inside is an EXPECT because GoogleTest's ASSERT macros
    // only work in functions that return void.
    identity_.add_account(email, "s3cret!", "Ada");
    auto r = call("auth_sign_in_email", {{"email", email}, {"password", "s3cret!"}});
    EXPECT_TRUE(r.ok) << r.value;
    restart();
    return r.value;
  }
};

TEST_F(SavedSignIn, NoRecordAnswersNull) {
  auto r = call("auth_check_saved");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  auto log = log_text();
  EXPECT_NE(log.find("Checking for saved auth..."), std::string::npos);
  EXPECT_NE(log.find("No saved auth found"), std::string::npos);
  // Looking for a record must not create the store file.
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
}

TEST_F(SavedSignIn, StaysSignedInAcrossARestart) {
  auto signed_in = sign_in_and_restart();
  // Proves that the restart really dropped the session, so the user found below can only come from
  // the saved record.
  EXPECT_TRUE(call("auth_get_user").value.is_null());
  auto r = call("auth_check_saved");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, signed_in);
  EXPECT_EQ(call("auth_get_user").value, signed_in);
  EXPECT_TRUE(call("auth_get_token").value.is_string());
  EXPECT_NE(log_text().find("Auto-login successful for ada@example.com"), std::string::npos);
}

TEST_F(SavedSignIn, RefusedRefreshTokenRemovesTheRecord) {
  sign_in_and_restart();
  // The token must be read before the check runs, as the service needs it to know which one to
  // refuse.
  auto saved = auth::load_stored_auth(app_).record;
  ASSERT_TRUE(saved);
  identity_.revoke_refresh_token(saved->refresh_token);
  auto r = call("auth_check_saved");
  EXPECT_TRUE(r.value.is_null());
  EXPECT_NE(log_text().find("Auto-login failed (refresh token expired): Authentication error: INVALID_REFRESH_TOKEN"),
            std::string::npos);
  // The store is read from disk again, so the removal must have reached the file and not just the
  // cached copy.
  restart();
  EXPECT_FALSE(auth::load_stored_auth(app_).record);
}

// Only a clear refusal of the token may delete the record. When the service cannot be reached or
// answers with an error page, the check still succeeds with null and the user can be signed in at
// a later start.
TEST_F(SavedSignIn, NetworkFailureKeepsTheRecord) {
  sign_in_and_restart();
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"service unreachable", [] { setenv("PELD_SECURE_TOKEN_URL", "http://127.0.0.1:1", 1); }},
      {"server error page", [this] { identity_.inject_reply("/v1/token", 503, "<html>busy</html>", "text/html"); }},
  };
  for (const auto& c : cases) {
    // The first case leaves the token address pointing at a dead port; without this the second
    // would never reach the service and its injected reply.
    identity_.export_endpoints();
    c.arrange();
    auto r = call("auth_check_saved");
    EXPECT_TRUE(r.ok) << c.what;
    EXPECT_TRUE(r.value.is_null()) << c.what;
    restart();
    EXPECT_TRUE(auth::load_stored_auth(app_).record) << c.what;
  }
  identity_.export_endpoints();
  // With the service back, the same record signs the user in, so it was kept in a usable state and
  // not merely present.
  EXPECT_TRUE(call("auth_check_saved").value.is_object());
}

TEST_F(SavedSignIn, RecordOfTheRefreshReplyWins) {
  auto signed_in = sign_in_and_restart();
  // The service now hands out a new refresh token with each refresh. If only the old one stayed on
  // disk, the next start would depend on a token that has been replaced.
  identity_.set_rotate_refresh_tokens(true);
  // A lifetime that is not a number must not fail the sign-in.
  identity_.set_expires_in("soon");
  auto before = auth::load_stored_auth(app_).record;
  auto r = call("auth_check_saved");
  ASSERT_TRUE(r.ok);
  // The new refresh token is saved; the rest of the record is kept.
  auto after = auth::load_stored_auth(app_).record;
  ASSERT_TRUE(after);
  EXPECT_NE(after->refresh_token, before->refresh_token);
  EXPECT_EQ(after->email, before->email);
  EXPECT_EQ(after->display_name, before->display_name);
  // An unreadable lifetime counts as an hour.
  auto tokens = app_.auth_state().tokens.get();
  ASSERT_TRUE(tokens);
  // Exact equality is possible because the test clock stands still between the refresh and this
  // line.
  EXPECT_EQ(tokens->expires_at, clock_.now() + std::chrono::hours(1));
}

// A check that started earlier must not overwrite what the user did in the meantime. The refresh
// is held at the service, another command runs to its end, and only then does the old reply
// arrive.
TEST_F(SavedSignIn, ASignInOrSignOutDuringTheCheckStands) {
  sign_in_and_restart();
  identity_.add_account("bob@example.com", "hunter22");
  // The sign-in round comes first because it can be undone afterwards; the sign-out round leaves
  // no record behind.
  for (bool sign_out : {false, true}) {
    SCOPED_TRACE(sign_out ? "sign-out meanwhile" : "another sign-in meanwhile");
    identity_.hold_refreshes();
    // Runs on a second thread because call() waits for the answer, which cannot come before the
    // refresh is released.
    auto pending = std::async(std::launch::async, [this] { return call("auth_check_saved"); });
    // Makes sure that the check has already sent Ada's token. Otherwise the other command might
    // run first and there would be no race to test.
    ASSERT_TRUE(identity_.wait_for_held_refreshes(1, std::chrono::seconds(10)));
    auto meanwhile = sign_out ? call("auth_sign_out")
                              : call("auth_sign_in_email", {{"email", "bob@example.com"}, {"password", "hunter22"}});
    ASSERT_TRUE(meanwhile.ok);
    // Taken before the release, as the state that the late reply must leave alone.
    auto tokens = app_.auth_state().tokens.get();
    identity_.release_refreshes();
    // The late check answers with the current state and not with Ada: Bob's user after the
    // sign-in, null after the sign-out.
    EXPECT_EQ(pending.get().value, meanwhile.value);
    EXPECT_EQ(call("auth_get_user").value, meanwhile.value);
    auto after = app_.auth_state().tokens.get();
    EXPECT_EQ(after.has_value(), tokens.has_value());
    if (after && tokens) {
      EXPECT_EQ(after->refresh_token, tokens->refresh_token);
    }
    auto saved = auth::load_stored_auth(app_).record;
    // On disk the later action wins too: Bob's record stays after his sign-in, and no record comes
    // back after the sign-out.
    EXPECT_EQ(saved.has_value(), !sign_out);
    if (!sign_out) {
      // Put Ada's record back for the next round.
      ASSERT_TRUE(call("auth_sign_out").ok);
      ASSERT_TRUE(call("auth_sign_in_email", {{"email", "ada@example.com"}, {"password", "s3cret!"}}).ok);
      // Drops the session but keeps Ada's record, which is the state the next round's check has to
      // start from.
      restart();
    }
  }
}

TEST_F(SavedSignIn, MalformedRecordIsLoggedAndLeftInPlace) {
  std::filesystem::create_directories(app_.data_dir());
  // The email is missing, and so is the display name, but only the email is reported: a record may
  // lack a name.
  std::string text = R"({"auth": {"refresh_token": "t", "uid": "u", "provider": "password"}})";
  { std::ofstream(auth_file()) << text; }
  auto r = call("auth_check_saved");
  EXPECT_TRUE(r.value.is_null());
  EXPECT_NE(log_text().find("Failed to load saved auth: missing field `email`"), std::string::npos);
  // Compared byte for byte: a record that cannot be read is neither removed nor rewritten, and no
  // token request is made for it.
  EXPECT_EQ(read_file(auth_file()), text);
  EXPECT_EQ(identity_.count("/v1/token"), 0);
}

TEST_F(SavedSignIn, SignOutForgetsEverything) {
  sign_in_and_restart();
  ASSERT_TRUE(call("auth_check_saved").value.is_object());
  auto r = call("auth_sign_out");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_TRUE(call("auth_get_user").value.is_null());
  EXPECT_TRUE(call("auth_get_token").value.is_null());
  // The file itself stays; only the record is taken out, which leaves an empty object.
  EXPECT_EQ(json::parse(*read_file(auth_file())), json::object());
  restart();
  EXPECT_TRUE(call("auth_check_saved").value.is_null());
}

TEST_F(SavedSignIn, SignOutWhileSignedOutWritesAnEmptyStore) {
  EXPECT_TRUE(call("auth_sign_out").ok);
  // The store is written even when there was nothing to remove, so a file appears where none was.
  EXPECT_EQ(read_file(auth_file()), "{}");
}

TEST_F(SavedSignIn, SignOutThatCannotWriteRejectsButSignsOutInMemory) {
  sign_in_and_restart();
  ASSERT_TRUE(call("auth_check_saved").value.is_object());
  // A directory in the file's place makes the write fail, whatever the test's rights.
  auto content = *read_file(auth_file());
  std::filesystem::remove(auth_file());
  std::filesystem::create_directory(auth_file());
  auto r = call("auth_sign_out");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.value.get<std::string>().empty());
  // Memory is cleared although the write failed: the page gets the rejection, but no token is
  // handed out any more in this run.
  EXPECT_TRUE(call("auth_get_user").value.is_null());
  EXPECT_TRUE(call("auth_get_token").value.is_null());
  // The file still holds the record, so the next start signs in again.
  std::filesystem::remove(auth_file());
  { std::ofstream(auth_file()) << content; }
  restart();
  EXPECT_TRUE(call("auth_check_saved").value.is_object());
}

}  // namespace
}  // namespace peld::testing

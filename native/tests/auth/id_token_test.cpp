// The ID token's lifetime: the expiry rule, refresh near expiry, and refreshes racing
// sign-out and each other.
#include "auth_fixture.h"

#include "auth/firebase_api.h"

#include <limits>

namespace peld::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Accepted text is one optional sign followed by ASCII digits and nothing else, within the range
// of a signed 64-bit integer. Anything outside that gives 3600, including 9223372036854775808,
// which is one past the maximum. Negative values are kept as they are and not replaced.
TEST(ExpiresIn, ParsesSignedDecimalOrFallsBackToAnHour) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"3600", 3600},
      {"+60", 60},
      {"-10", -10},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 3600},
      {"-9223372036854775809", 3600},
      {"", 3600},
      {"+", 3600},
      {"-", 3600},
      {"+-5", 3600},
      {" 60", 3600},
      {"60 ", 3600},
      {"abc", 3600},
      {"1e3", 3600},
      {"12.5", 3600},
      {"\xd9\xa3", 3600},  // a non-ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(auth::parse_expires_in(c.text), c.want) << '"' << c.text << '"';
}

// Adding the largest 64-bit count of seconds directly would overflow a clock that counts in finer
// units. The extremes therefore only have to land more than 50 years away on the correct side,
// while an ordinary lifetime is added exactly.
TEST(ExpiresIn, ExtremeLifetimesStayRepresentable) {
  auto now = std::chrono::system_clock::now();
  auto far = auth::expiry_after(now, std::numeric_limits<std::int64_t>::max());
  auto past = auth::expiry_after(now, std::numeric_limits<std::int64_t>::min());
  EXPECT_GT(far, now + std::chrono::hours(24 * 365 * 50));
  EXPECT_LT(past, now - std::chrono::hours(24 * 365 * 50));
  EXPECT_EQ(auth::expiry_after(now, 3600), now + std::chrono::hours(1));
}

TEST(UserJson, DisplayNameIsAlwaysPresent) {
  // Members in the record's field order, display_name null when unknown.
  EXPECT_EQ(auth::user_json({"u1", "a@b.c", std::nullopt, "password"}).dump(),
            R"({"uid":"u1","email":"a@b.c","display_name":null,"provider":"password"})");
  // A known but empty display name stays "" and is not turned into null.
  EXPECT_EQ(auth::user_json({"u1", "", std::string(""), "google.com"})["display_name"], "");
}

class IdToken : public AuthTest {
 protected:
  // Signs in by email with the fake's lifetime set to `expires_in`.
  void sign_in(const std::string& expires_in = "3600") {
    // The account must exist before the sign-in, and the lifetime must be set before it too,
    // because the reply carries it.
    identity_.add_account("ada@example.com", "s3cret!", "Ada");
    identity_.set_expires_in(expires_in);
    auto r = call("auth_sign_in_email", {{"email", "ada@example.com"}, {"password", "s3cret!"}});
    // A failed ASSERT in a helper returns only from the helper, so the calling test would carry
    // on.
    ASSERT_TRUE(r.ok) << r.value;
    // Later refreshes get an hour again unless a test chooses otherwise.
    identity_.set_expires_in("3600");
  }
  // This dereferences the stored tokens, so it may be called only while someone is signed in.
  std::string current_id_token() { return app_.auth_state().tokens.get()->id_token; }
};

TEST_F(IdToken, SignedOutGivesNoneWithoutARequest) {
  EXPECT_TRUE(call("auth_get_token").value.is_null());
  EXPECT_TRUE(call("auth_get_user").value.is_null());
  EXPECT_EQ(identity_.requests().size(), 0u);
}

TEST_F(IdToken, RefreshesOnlyWhenFiveMinutesOrLessRemain) {
  sign_in();
  auto first = current_id_token();
  // An hour-long token: at 50 minutes ten remain, at 55 exactly five.
  clock_.advance(seconds(50 * 60));
  EXPECT_EQ(call("auth_get_token").value, first);
  EXPECT_EQ(identity_.count("/v1/token"), 0);
  clock_.advance(seconds(5 * 60));
  auto second = call("auth_get_token").value;
  EXPECT_EQ(identity_.count("/v1/token"), 1);
  EXPECT_NE(second, first);
  EXPECT_EQ(second, current_id_token());
  // Exact equality is possible because the test clock moves only when it is advanced.
  EXPECT_EQ(app_.auth_state().tokens.get()->expires_at, clock_.now() + std::chrono::hours(1));
  // The new token is used as it is.
  EXPECT_EQ(call("auth_get_token").value, second);
  EXPECT_EQ(identity_.count("/v1/token"), 1);
}

// Each row's lifetime comes with one refresh and decides whether the following call needs another.
// With 300 seconds exactly five minutes remain, so it refreshes; with 301 it does not. "garbage"
// falls back to an hour, and the "-10" token is still handed out once although it has already
// expired.
TEST_F(IdToken, LifetimeFromTheReplySetsTheNextRefresh) {
  struct Case {
    const char* expires_in;
    bool next_call_refreshes;
  };
  const Case cases[] = {{"-10", true}, {"300", true}, {"301", false}, {"+600", false}, {"garbage", false}};
  sign_in();
  for (const auto& c : cases) {
    identity_.set_expires_in(c.expires_in);
    clock_.advance(seconds(24 * 3600));  // the current token has expired
    int before = identity_.count("/v1/token");
    ASSERT_TRUE(call("auth_get_token").value.is_string()) << c.expires_in;
    ASSERT_EQ(identity_.count("/v1/token"), before + 1) << c.expires_in;
    identity_.set_expires_in("3600");
    call("auth_get_token");
    EXPECT_EQ(identity_.count("/v1/token"), before + 1 + (c.next_call_refreshes ? 1 : 0)) << c.expires_in;
  }
}

TEST_F(IdToken, FailedRefreshGivesNoneAndKeepsTheSignIn) {
  sign_in();
  auto user = call("auth_get_user").value;
  // At 56 minutes the old token has four minutes left. A refresh is due, and when it fails the
  // call gives null and not the old token.
  clock_.advance(seconds(56 * 60));
  setenv("PELD_SECURE_TOKEN_URL", "http://127.0.0.1:1", 1);
  EXPECT_TRUE(call("auth_get_token").value.is_null());
  EXPECT_EQ(call("auth_get_user").value, user);
  EXPECT_TRUE(app_.auth_state().tokens.get().has_value());
  // The next call tries again.
  identity_.export_endpoints();
  EXPECT_TRUE(call("auth_get_token").value.is_string());
  // The count is one because the failed attempt went to the unreachable port and never arrived at
  // the fake.
  EXPECT_EQ(identity_.count("/v1/token"), 1);
}

// A refresh reply brings new tokens but no email or display name, so the saved record has to keep
// those from the existing sign-in while its refresh token is replaced.
TEST_F(IdToken, RefreshSavesTheNewRefreshTokenWithTheSameUser) {
  sign_in();
  identity_.set_rotate_refresh_tokens(true);
  auto before = auth::load_stored_auth(app_).record;
  clock_.advance(seconds(3600));
  ASSERT_TRUE(call("auth_get_token").value.is_string());
  auto after = auth::load_stored_auth(app_).record;
  ASSERT_TRUE(after);
  EXPECT_EQ(after->refresh_token, app_.auth_state().tokens.get()->refresh_token);
  EXPECT_NE(after->refresh_token, before->refresh_token);
  EXPECT_EQ(after->email, before->email);
  EXPECT_EQ(after->uid, before->uid);
  EXPECT_EQ(after->provider, before->provider);
  EXPECT_EQ(after->display_name, before->display_name);
  EXPECT_EQ(log_text().find(after->refresh_token), std::string::npos);
}

TEST_F(IdToken, RefreshFinishingAfterSignOutInstallsNothing) {
  sign_in();
  clock_.advance(seconds(3600));
  identity_.hold_refreshes();
  auto pending = std::async(std::launch::async, [this] { return call("auth_get_token"); });
  // Without this wait the sign-out could run before the refresh had been sent, and the call would
  // give null simply because nobody was signed in.
  ASSERT_TRUE(identity_.wait_for_held_refreshes(1, std::chrono::seconds(10)));
  ASSERT_TRUE(call("auth_sign_out").ok);
  identity_.release_refreshes();
  auto r = pending.get();
  EXPECT_TRUE(r.value.is_null());
  EXPECT_FALSE(app_.auth_state().tokens.get().has_value());
  EXPECT_FALSE(app_.auth_state().user.get().has_value());
  EXPECT_FALSE(auth::load_stored_auth(app_).record);
  // The restart drops what is in memory, so the next call can only find what was left on disk.
  restart();
  EXPECT_TRUE(call("auth_check_saved").value.is_null());
}

// The late reply belongs to the first user. It must be dropped although someone is signed in when
// it arrives, so checking merely for a signed-in user would not be enough.
TEST_F(IdToken, RefreshFinishingAfterAnotherSignInLeavesTheNewUser) {
  sign_in();
  identity_.add_account("bob@example.com", "hunter22");
  clock_.advance(seconds(3600));
  identity_.hold_refreshes();
  auto pending = std::async(std::launch::async, [this] { return call("auth_get_token"); });
  ASSERT_TRUE(identity_.wait_for_held_refreshes(1, std::chrono::seconds(10)));
  auto bob = call("auth_sign_in_email", {{"email", "bob@example.com"}, {"password", "hunter22"}});
  ASSERT_TRUE(bob.ok);
  auto bob_tokens = app_.auth_state().tokens.get();
  identity_.release_refreshes();
  EXPECT_TRUE(pending.get().value.is_null());
  EXPECT_EQ(app_.auth_state().tokens.get()->refresh_token, bob_tokens->refresh_token);
  EXPECT_EQ(call("auth_get_user").value, bob.value);
  EXPECT_EQ(auth::load_stored_auth(app_).record->email, "bob@example.com");
}

TEST_F(IdToken, ParallelRefreshesEachGetTheirOwnToken) {
  for (bool rotate : {false, true}) {
    SCOPED_TRACE(rotate ? "rotating refresh tokens" : "stable refresh token");
    identity_.set_rotate_refresh_tokens(rotate);
    // Only the first pass signs in; the second continues with the same session, now with rotating
    // refresh tokens.
    if (!app_.auth_state().user.get()) sign_in();
    clock_.advance(seconds(3600));
    int before = identity_.count("/v1/token");
    identity_.hold_refreshes();
    auto a = std::async(std::launch::async, [this] { return call("auth_get_token"); });
    auto b = std::async(std::launch::async, [this] { return call("auth_get_token"); });
    // Both requests have to be waiting before either is answered. Otherwise the second call could
    // find the fresh token of the first and send no request, and the count would rise by one
    // instead of two.
    ASSERT_TRUE(identity_.wait_for_held_refreshes(2, std::chrono::seconds(10)));
    identity_.release_refreshes();
    auto ta = a.get().value, tb = b.get().value;
    EXPECT_EQ(identity_.count("/v1/token"), before + 2);
    ASSERT_TRUE(ta.is_string());
    ASSERT_TRUE(tb.is_string());
    EXPECT_NE(ta, tb);
    // Whatever is kept is a complete pair: the saved token is the one in memory.
    EXPECT_EQ(auth::load_stored_auth(app_).record->refresh_token, app_.auth_state().tokens.get()->refresh_token);
  }
}

}  // namespace
}  // namespace peld::testing

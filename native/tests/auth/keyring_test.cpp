// The token store against a real Secret Service (gnome-keyring on a private bus, brought
// up by with_secret_service.sh): sealing and unsealing across restarts, no Secret Service
// at all, and a keyring that stays locked.
#include "auth_fixture.h"

#include "auth/secret_keyring.h"

namespace peld::testing {
namespace {

using nlohmann::json;

// The three suites below are aliases of this one fixture and differ only in what they expect of
// the Secret Service, so a suite passes only in a run whose keyring is in the matching state.
class RealKeyring : public AuthTest {
 protected:
  void SetUp() override {
    // The wrapper's private bus, which the shared fixture would otherwise hide.
    auto bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr) << "run through with_secret_service.sh";
    // Copied because getenv's pointer may go stale once the base set-up changes the environment.
    std::string address = bus;
    AuthTest::SetUp();
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // Follows the base set-up, so that this is the keyring in place when the test body starts.
    auth::set_token_keyring(auth::secret_service_keyring());
  }
  // The command's answer: the signed-in user.
  json sign_in() {
    identity_.add_account("ada@example.com", "s3cret!", "Ada");
    auto r = call("auth_sign_in_email", {{"email", "ada@example.com"}, {"password", "s3cret!"}});
    // A non-fatal check, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(r.ok) << r.value;
    return r.value;
  }
};

using SecretService = RealKeyring;
using NoSecretService = RealKeyring;
using LockedSecretService = RealKeyring;

TEST_F(SecretService, SignInIsRememberedAcrossARestartWithTheTokenSealed) {
  auto user = sign_in();
  EXPECT_EQ(user.value("email", ""), "ada@example.com");
  // The member is absent when the sign-in could be saved; the other two suites see it as false.
  EXPECT_FALSE(user.contains("remembered")) << user;
  // Taken from live state, where it is in the clear, to prove below that the file does not contain
  // it.
  auto token = app_.auth_state().tokens.get()->refresh_token;
  auto text = read_file(auth_file()).value_or("");
  auto stored = json::parse(text)["auth"]["refresh_token"].get<std::string>();
  EXPECT_TRUE(auth::is_sealed(stored));
  EXPECT_EQ(text.find(token), std::string::npos);

  // From here the record has to come from the file, unsealed with the key that the keyring kept.
  restart();
  auto r = call("auth_check_saved");
  ASSERT_TRUE(r.value.is_object()) << log_text();
  EXPECT_EQ(r.value["email"], "ada@example.com");
  EXPECT_EQ(log_text().find("Secret Service unavailable"), std::string::npos);
}

TEST_F(SecretService, EachStoreHasItsOwnKey) {
  // The same record goes into both stores, so a difference between the keys can come only from the
  // store.
  const auth::StoredAuth record{"AMf-one", "a@b.c", "u", "password", std::nullopt};
  ASSERT_EQ(auth::save_stored_auth(app_, record), std::nullopt);
  FakeApp other;
  ASSERT_EQ(auth::save_stored_auth(other, record), std::nullopt);
  auto keyring = auth::secret_service_keyring();
  // A store's key is looked up under the full path of its auth.json.
  auto mine = keyring->lookup((app_.data_dir() / "auth.json").string());
  auto theirs = keyring->lookup((other.data_dir() / "auth.json").string());
  ASSERT_EQ(mine.status, auth::KeyLookup::Status::Found) << mine.error;
  ASSERT_EQ(theirs.status, auth::KeyLookup::Status::Found) << theirs.error;
  EXPECT_NE(mine.secret, theirs.secret);
  restart();
  EXPECT_EQ(auth::load_stored_auth(other).record, record);
}

TEST_F(NoSecretService, SignInIsKeptForThisSessionOnly) {
  // Confirms the condition that the rest of the test depends on.
  EXPECT_EQ(auth::secret_service_keyring()->lookup("x").status, auth::KeyLookup::Status::Unavailable);
  // signed in, and told that it will not last
  auto user = sign_in();
  EXPECT_EQ(user.value("email", ""), "ada@example.com");
  // The default is true, so a missing member fails too; only an explicit false passes.
  EXPECT_EQ(user.value("remembered", true), false) << user;
  auto token = app_.auth_state().tokens.get()->refresh_token;
  EXPECT_EQ(read_file(auth_file()).value_or("").find(token), std::string::npos);
  auto log = log_text();
  EXPECT_NE(log.find("WARN  peld::auth::token_store] Secret Service unavailable"), std::string::npos) << log;
  EXPECT_TRUE(call("auth_check_saved").value.is_object());  // still this process
  restart();
  // Null, since nothing was written that a new process could restore.
  EXPECT_TRUE(call("auth_check_saved").value.is_null());
}

TEST_F(LockedSecretService, ALockedKeyringIsNeverTakenForAnEmptyOne) {
  auto lookup = auth::secret_service_keyring()->lookup("x");
  // Locked counts as Unavailable with a reason, which keeps it apart from a lookup that merely
  // finds no key.
  EXPECT_EQ(lookup.status, auth::KeyLookup::Status::Unavailable);
  EXPECT_EQ(lookup.error, "the keyring is locked");
  EXPECT_EQ(sign_in().value("remembered", true), false);
  // A missing file and an empty object both pass; a leftover record would not.
  EXPECT_EQ(json::parse(read_file(auth_file()).value_or("{}")), json::object());
  EXPECT_NE(log_text().find("Secret Service unavailable (the keyring is locked)"), std::string::npos);
}

}  // namespace
}  // namespace peld::testing

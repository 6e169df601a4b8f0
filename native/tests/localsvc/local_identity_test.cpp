// The local identity service: its account file, and its endpoints as the program's own
// identity-service client sees them.
#include "account_store.h"
#include "identity_server.h"

#include "auth/firebase_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using peld::localsvc::AccountStore;
using peld::localsvc::IdentityServer;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class LocalIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("peld-local-identity-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "accounts.json"; }
  fs::path dir_;
};

TEST_F(LocalIdentity, RefusesWithTheServicesErrorCodes) {
  AccountStore store(file());
  ASSERT_TRUE(store.sign_up("ada@example.com", "secret-1").ok());
  struct Case {
    const char* what;
    std::string error;
  };
  const Case cases[] = {
      {"sign-up, same address in other case", store.sign_up("ADA@example.com", "another-1").error},
      {"sign-up, short password", store.sign_up("bob@example.com", "12345").error},
      {"sign-up, no @", store.sign_up("bob.example.com", "secret-1").error},
      {"sign-up, no password", store.sign_up("bob@example.com", "").error},
      {"sign-in, unknown address", store.sign_in("bob@example.com", "secret-1").error},
      {"sign-in, wrong password", store.sign_in("ada@example.com", "secret-2").error},
      {"refresh, unknown token", store.refresh("not-a-token").error},
  };
  const char* want[] = {"EMAIL_EXISTS",     "WEAK_PASSWORD : Password should be at least 6 characters",
                        "INVALID_EMAIL",    "MISSING_PASSWORD",
                        "EMAIL_NOT_FOUND",  "INVALID_PASSWORD",
                        "INVALID_REFRESH_TOKEN"};
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].error, want[i]) << cases[i].what;
  EXPECT_TRUE(store.sign_in("ADA@Example.com", "secret-1").ok()) << "addresses compare without case";
}

TEST_F(LocalIdentity, AccountsAndTokensOutliveARestartButNoSecretIsWrittenDown) {
  std::string refresh, id_token, uid;
  {
    AccountStore store(file());
    auto r = store.sign_up("ada@example.com", "correct horse");
    ASSERT_TRUE(r.ok()) << r.error;
    refresh = r.tokens.refresh_token;
    id_token = r.tokens.id_token;
    uid = r.account->uid;
    EXPECT_EQ(refresh.size(), 43u) << "32 random bytes, base64url";
    EXPECT_NE(refresh, id_token);
  }
  const std::string text = slurp(file());
  for (const std::string& secret : {std::string("correct horse"), refresh, id_token}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "found in the file: " << secret;
  }
  EXPECT_NE(text.find("$argon2id$"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  AccountStore again(file());
  auto who = again.account_for_id_token(id_token);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->uid, uid);
  auto refreshed = again.refresh(refresh);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error;
  EXPECT_EQ(refreshed.tokens.refresh_token, refresh);
  EXPECT_NE(refreshed.tokens.id_token, id_token);
  EXPECT_TRUE(again.sign_in("ada@example.com", "correct horse").ok());
}

TEST_F(LocalIdentity, IdTokensExpire) {
  AccountStore store(file(), std::chrono::seconds(3600));
  auto now = AccountStore::Clock::now();
  store.set_clock([&] { return now; });
  auto r = store.sign_up("ada@example.com", "secret-1");
  ASSERT_TRUE(r.ok());
  now += std::chrono::seconds(3599);
  EXPECT_TRUE(store.account_for_id_token(r.tokens.id_token));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(store.account_for_id_token(r.tokens.id_token));
  EXPECT_FALSE(store.account_for_id_token(""));
  auto fresh = store.refresh(r.tokens.refresh_token);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(store.account_for_id_token(fresh.tokens.id_token));
}

TEST_F(LocalIdentity, AMalformedFileStopsTheServiceInsteadOfBeingOverwritten) {
  fs::create_directories(dir_);
  std::ofstream(file()) << "{\"accounts\": [ {\"uid\": 1";
  EXPECT_THROW(AccountStore{file()}, std::runtime_error);
  EXPECT_EQ(slurp(file()), "{\"accounts\": [ {\"uid\": 1");
}

// The program's own client against the service: the replies must read as the real ones do.
TEST_F(LocalIdentity, TheProgramsClientSignsUpSignsInAndRefreshes) {
  AccountStore store(file());
  IdentityServer server(store);
  ::setenv("PELD_IDENTITY_URL", server.url().c_str(), 1);
  ::setenv("PELD_SECURE_TOKEN_URL", server.url().c_str(), 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  peld::auth::FirebaseClient client("");

  auto up = client.sign_up("ada@example.com", "secret-1");
  ASSERT_TRUE(up) << up.failure.message;
  EXPECT_EQ(up.value->email, "ada@example.com");
  EXPECT_EQ(up.value->expires_in, "3600");

  auto again = client.sign_up("ada@example.com", "secret-1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.failure.code, "EMAIL_EXISTS");
  EXPECT_EQ(again.failure.message, "An account already exists with this email");

  auto wrong = client.sign_in_with_password("ada@example.com", "secret-2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.failure.message, "Incorrect password");

  auto in = client.sign_in_with_password("ada@example.com", "secret-1");
  ASSERT_TRUE(in) << in.failure.message;
  EXPECT_EQ(in.value->local_id, up.value->local_id);

  auto refreshed = client.refresh_id_token(in.value->refresh_token);
  ASSERT_TRUE(refreshed) << refreshed.failure.message;
  EXPECT_EQ(refreshed.value->user_id, up.value->local_id);
  EXPECT_TRUE(store.account_for_id_token(refreshed.value->id_token));

  auto gone = client.refresh_id_token("made-up");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.failure.refresh_token_refused());

  auto reset = client.send_password_reset("ada@example.com");
  ASSERT_FALSE(reset) << "no mail is sent, and the page must not say it was";
  EXPECT_EQ(reset.failure.code.rfind("OPERATION_NOT_ALLOWED", 0), 0u);
  ::unsetenv("PELD_IDENTITY_URL");
  ::unsetenv("PELD_SECURE_TOKEN_URL");
}

}  // namespace

/*
 * Checks how settings are found: load_dotenv looks for a .env file from a nested directory
 * upwards, and the getters in peld::config then turn the environment into values. Results are read
 * back through env() and the URL getters, so the process environment is the state these tests
 * share. They therefore clear the variables they use, before the test or at its end. The last test
 * walks a table of endpoint URLs through the rule for unencrypted addresses.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

class DotEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("peld-dotenv-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "a" / "b");
    // A value left in the environment would win over the file and hide what was loaded.
    for (auto* v : {"PELD_T_ONE", "PELD_T_TWO", "PELD_T_EMPTY", "PELD_T_QUOTED"}) unsetenv(v);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const fs::path& p, const std::string& text) {
    std::ofstream f(p);
    f << text;
  }
  fs::path root_;
};

TEST_F(DotEnv, ParentFileLoadedAndProcessEnvironmentWins) {
  write(root_ / ".env",
        "# comment\nPELD_T_ONE=from-file\nexport PELD_T_TWO=two\nPELD_T_EMPTY=\nPELD_T_QUOTED=\"a b\\n\" # c\n");
  // Set before loading, because the rule under test is that a value already present is not
  // overwritten.
  setenv("PELD_T_ONE", "from-process", 1);
  auto loaded = peld::config::load_dotenv(root_ / "a" / "b");
  ASSERT_TRUE(loaded);
  // The file sits two levels above the starting directory, and the path returned says which one
  // was used.
  EXPECT_EQ(*loaded, root_ / ".env");
  EXPECT_EQ(peld::config::env("PELD_T_ONE"), "from-process");
  EXPECT_EQ(peld::config::env("PELD_T_TWO"), "two");
  // Present but empty, which is not the same as unset.
  EXPECT_EQ(peld::config::env("PELD_T_EMPTY"), "");
  // Inside double quotes the two characters \n become a line break, and the comment after the
  // closing quote is dropped.
  EXPECT_EQ(peld::config::env("PELD_T_QUOTED"), "a b\n");
}

TEST_F(DotEnv, NearestFileWinsAndMalformedIsIgnored) {
  write(root_ / ".env", "PELD_T_ONE=outer\n");
  // The good line comes first, so a loader that applied lines as it read them would leave "inner"
  // set. The outer file is no fallback either.
  write(root_ / "a" / ".env", "PELD_T_ONE=inner\nthis line is not an assignment\n");
  EXPECT_FALSE(peld::config::load_dotenv(root_ / "a" / "b"));
  EXPECT_FALSE(peld::config::env("PELD_T_ONE"));  // the nearest file is malformed: nothing read
}

TEST(Config, EmptyValueIsKeptNotDefaulted) {
  setenv("PELD_GATEWAY_URL", "", 1);
  // An empty gateway URL is a value in its own right; the identity endpoints below treat empty as
  // unset.
  EXPECT_EQ(peld::config::gateway_url(), "");
  unsetenv("PELD_GATEWAY_URL");
  EXPECT_FALSE(peld::config::gateway_url().empty());
  setenv("FIREBASE_API_KEY", "", 1);
  EXPECT_EQ(peld::config::firebase_api_key(), "");
  unsetenv("FIREBASE_API_KEY");
}

// The identity endpoints carry passwords and tokens: only loopback may be reached in clear.
TEST(Config, IdentityEndpointsDefaultAndStayEncryptedOffLoopback) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string identity, secure_token;
  };
  // Plain http survives only for a loopback host, with the scheme put in lower case. For other
  // hosts it becomes https. The entry with user@ is upgraded too, though the host after it is
  // loopback.
  const Case cases[] = {
      {nullptr, "https://identitytoolkit.googleapis.com", "https://securetoken.googleapis.com"},
      {"", "https://identitytoolkit.googleapis.com", "https://securetoken.googleapis.com"},
      {"http://127.0.0.1:9099", "http://127.0.0.1:9099", "http://127.0.0.1:9099"},
      {"HTTP://localhost:9099", "http://localhost:9099", "http://localhost:9099"},
      {"http://auth.example", "https://auth.example", "https://auth.example"},
      {"http://user@127.0.0.1:9099", "https://user@127.0.0.1:9099", "https://user@127.0.0.1:9099"},
      {"https://auth.example", "https://auth.example", "https://auth.example"},
  };
  for (const auto& c : cases) {
    for (const char* var : {"PELD_IDENTITY_URL", "PELD_SECURE_TOKEN_URL"}) {
      if (c.value) setenv(var, c.value, 1); else unsetenv(var);
    }
    EXPECT_EQ(peld::config::identity_url(), c.identity) << (c.value ? c.value : "unset");
    EXPECT_EQ(peld::config::secure_token_url(), c.secure_token) << (c.value ? c.value : "unset");
  }
  unsetenv("PELD_IDENTITY_URL");
  unsetenv("PELD_SECURE_TOKEN_URL");
}

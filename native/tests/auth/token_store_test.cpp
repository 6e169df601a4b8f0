// The saved sign-in record in auth.json: its file form, its reading, and the sealing of
// the refresh token with the keyring's key.
#include "auth_fixture.h"

namespace peld::testing {
namespace {

using nlohmann::json;
using auth::StoredAuth;

class TokenStore : public AuthTest {
 protected:
  // Writes behind the store's back: a store that has already read its file does not notice. The
  // directory is made first because a test may call this before any save has created it.
  void write_auth_file(const std::string& text) {
    std::filesystem::create_directories(app_.data_dir());
    std::ofstream(auth_file()) << text;
  }
  // A missing file reads as empty text, so a find() for a leaked token also succeeds when there is
  // no file; tests that need the file parse it as well.
  std::string file_text() { return read_file(auth_file()).value_or(""); }

  // The members are refresh token, email, uid, provider and display name, in that order; an absent
  // display name is written as null.
  const StoredAuth ada{"AMf-refresh-ada-123", "ada@example.com", "uid-ada", "password", std::nullopt};
};

TEST_F(TokenStore, FileFormIsTwoSpaceJsonUnderAuthWithTheTokenSealed) {
  ASSERT_EQ(auth::save_stored_auth(app_, ada), std::nullopt);
  auto text = file_text();
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed["auth"].is_object());
  auto sealed = parsed["auth"]["refresh_token"].get<std::string>();
  EXPECT_TRUE(auth::is_sealed(sealed));
  // The whole text is compared, so indentation and the alphabetical key order count. The sealed
  // token is spliced in from the file itself, as the test cannot predict it.
  std::string want = "{\n  \"auth\": {\n    \"display_name\": null,\n    \"email\": \"ada@example.com\",\n"
                     "    \"provider\": \"password\",\n    \"refresh_token\": \"" +
                     sealed + "\",\n    \"uid\": \"uid-ada\"\n  }\n}";
  EXPECT_EQ(text, want);
  EXPECT_EQ(text.find(ada.refresh_token), std::string::npos);
  // The mask drops set-id and sticky bits, leaving the nine permission bits, which must be exactly
  // 0600.
  EXPECT_EQ(std::filesystem::status(auth_file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // No key file next to it: the key is in the keyring.
  size_t files = 0;
  // Adds one for each regular file, so a stray temporary or key file would raise the count above
  // 1.
  for (auto& e : std::filesystem::directory_iterator(app_.data_dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(keyring_->size(), 1u);

  auto loaded = auth::load_stored_auth(app_);
  // Still answered from memory; reading back from disk is left to the restart test.
  EXPECT_EQ(loaded.record, ada);
  EXPECT_NE(log_text().find("Auth tokens saved for ada@example.com"), std::string::npos);
}

TEST_F(TokenStore, SurvivesARestartWithTheSameKeyring) {
  ASSERT_EQ(auth::save_stored_auth(app_, ada), std::nullopt);
  // Drops what the store holds in memory but leaves keyring_ and its key, so the load must read
  // and unseal the file.
  restart();
  auto loaded = auth::load_stored_auth(app_);
  EXPECT_EQ(loaded.record, ada);
  EXPECT_NE(log_text().find("Loaded saved auth for ada@example.com"), std::string::npos);
}

TEST_F(TokenStore, ReadingStoredValues) {
  struct Case {
    const char* what;
    std::string value;
    std::optional<std::string> error;
  };
  // Required members are checked in a fixed order, so an empty object is reported for
  // refresh_token. Only the object form may leave out the display name: the array form needs five
  // elements, and four fail even though the missing one is optional. A wrong number or flag is
  // quoted in the message, but a bare text is not, since it could be a token.
  const Case cases[] = {
      {"full object", R"({"refresh_token":"t","email":"e","uid":"u","provider":"p","display_name":"D"})", std::nullopt},
      {"no display name", R"({"refresh_token":"t","email":"e","uid":"u","provider":"p"})", std::nullopt},
      {"extra member", R"({"refresh_token":"t","email":"e","uid":"u","provider":"p","x":[1]})", std::nullopt},
      {"positional", R"(["t","e","u","p",null])", std::nullopt},
      {"no email", R"({"refresh_token":"t","uid":"u","provider":"p"})", "missing field `email`"},
      {"nothing", R"({})", "missing field `refresh_token`"},
      {"uid a number", R"({"refresh_token":"t","email":"e","uid":5,"provider":"p"})",
       "invalid type: integer `5`, expected a string"},
      {"display name a flag", R"({"refresh_token":"t","email":"e","uid":"u","provider":"p","display_name":true})",
       "invalid type: boolean `true`, expected a string"},
      {"short array", R"(["t","e","u","p"])", "invalid length 4, expected struct StoredAuth with 5 elements"},
      {"long array", R"(["t","e","u","p",null,1])", "invalid length 6, expected fewer elements in array"},
      {"a text", R"("AMf-secret")", "invalid type: string, expected struct StoredAuth"},
      {"a number", "1.5", "invalid type: floating point `1.5`, expected struct StoredAuth"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto r = auth::stored_auth_from_json(json::parse(c.value), &error);
    if (c.error) {
      EXPECT_FALSE(r) << c.what;
      // The message is compared whole, so a change of wording breaks this test.
      EXPECT_EQ(error, *c.error) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what << ": " << error;
    }
  }
}

TEST_F(TokenStore, MalformedRecordFailsToLoadAndStaysInTheFile) {
  std::string text = R"({"auth": {"refresh_token": "t", "email": "e", "uid": 7, "provider": "p"}})";
  write_auth_file(text);
  auto loaded = auth::load_stored_auth(app_);
  EXPECT_FALSE(loaded.record);
  EXPECT_EQ(loaded.error, "invalid type: integer `7`, expected a string");
  // Loading must not rewrite or drop a record it cannot read.
  EXPECT_EQ(file_text(), text);
}

TEST_F(TokenStore, UnreadableFilesReadAsEmpty) {
  for (const char* text : {"not json", "[1,2]", "", "{\"auth\": "}) {
    // The store reads its file once, so without a restart the later texts would never be looked
    // at.
    restart();
    write_auth_file(text);
    auto loaded = auth::load_stored_auth(app_);
    EXPECT_FALSE(loaded.record) << text;
    // No error either: a file that is not a JSON object counts as empty, unlike a malformed record
    // inside a good file, which is reported.
    EXPECT_FALSE(loaded.error) << text;
  }
  // The next save replaces the file with what the store holds.
  ASSERT_EQ(auth::save_stored_auth(app_, ada), std::nullopt);
  // One member, auth: nothing of the truncated text from the last round is carried over.
  EXPECT_EQ(json::parse(file_text()).size(), 1u);
}

TEST_F(TokenStore, OtherMembersSurviveSaveAndClear) {
  write_auth_file(R"({"theme": {"dark": true}, "auth": {"refresh_token":"t","email":"old","uid":"u","provider":"p","junk":1}})");
  ASSERT_EQ(auth::save_stored_auth(app_, ada), std::nullopt);
  auto saved = json::parse(file_text());
  EXPECT_EQ(saved["theme"], json({{"dark", true}}));
  // The auth member is replaced whole, not merged, while its neighbour theme is left alone.
  EXPECT_FALSE(saved["auth"].contains("junk"));
  ASSERT_EQ(auth::clear_stored_auth(app_), std::nullopt);
  EXPECT_EQ(json::parse(file_text()), json({{"theme", {{"dark", true}}}}));
  EXPECT_NE(log_text().find("Auth tokens cleared"), std::string::npos);
  // Checked twice: here against the store in memory, and after the restart against the file.
  EXPECT_FALSE(auth::load_stored_auth(app_).record);
  restart();
  EXPECT_FALSE(auth::load_stored_auth(app_).record);
}

TEST_F(TokenStore, PlainTokenFromAnOlderFileLoadsAndIsSealedAtTheNextSave) {
  write_auth_file(R"({"auth": {"refresh_token":"AMf-plain","email":"e@x","uid":"u","provider":"password","display_name":null}})");
  auto loaded = auth::load_stored_auth(app_);
  ASSERT_TRUE(loaded.record);
  // A token without the sealed form is passed through as it stands, so older files keep working.
  EXPECT_EQ(loaded.record->refresh_token, "AMf-plain");
  ASSERT_EQ(auth::save_stored_auth(app_, *loaded.record), std::nullopt);
  EXPECT_EQ(file_text().find("AMf-plain"), std::string::npos);
  restart();
  // The token is now sealed on disk, and unsealing must give back the same text.
  EXPECT_EQ(auth::load_stored_auth(app_).record->refresh_token, "AMf-plain");
}

TEST_F(TokenStore, TheFileIsReadOncePerProcess) {
  ASSERT_EQ(auth::save_stored_auth(app_, ada), std::nullopt);
  write_auth_file("{}");  // another program edits the file
  // The outside edit is not seen, because the store answers from memory after its first use.
  EXPECT_EQ(auth::load_stored_auth(app_).record, ada);
  StoredAuth bob{"AMf-bob", "bob@example.com", "uid-bob", "google.com", "Bob"};
  ASSERT_EQ(auth::save_stored_auth(app_, bob), std::nullopt);
  restart();
  EXPECT_EQ(auth::load_stored_auth(app_).record, bob);
}

TEST_F(TokenStore, WithoutAKeyringTheSignInLastsForThisProcessOnly) {
  // An earlier user's record must not outlive a sign-in that cannot be saved.
  ASSERT_EQ(auth::save_stored_auth(app_, ada), std::nullopt);
  restart();
  // Set after the restart, so ada's record is on disk, sealed with a good key, when the keyring
  // goes away.
  keyring_->set_mode(MemoryKeyring::Mode::Unreachable);
  StoredAuth bob{"AMf-bob", "bob@example.com", "uid-bob", "password", std::nullopt};
  // Success is reported although nothing reaches the disk; the record lives in memory and the log
  // carries the warning.
  EXPECT_EQ(auth::save_stored_auth(app_, bob), std::nullopt);
  EXPECT_EQ(auth::load_stored_auth(app_).record, bob);
  auto text = file_text();
  EXPECT_EQ(text.find("AMf-bob"), std::string::npos);
  // Ada's record is gone too, otherwise the next start would sign in the earlier user.
  EXPECT_EQ(json::parse(text), json::object());
  auto log = log_text();
  EXPECT_NE(log.find("WARN"), std::string::npos);
  EXPECT_NE(log.find("kept for this session only"), std::string::npos);
  EXPECT_EQ(log.find("AMf-bob"), std::string::npos);
  restart();
  EXPECT_FALSE(auth::load_stored_auth(app_).record);
}

TEST_F(TokenStore, ALockedOrLostKeyLeavesTheRecordInPlace) {
  ASSERT_EQ(auth::save_stored_auth(app_, ada), std::nullopt);
  auto text = file_text();
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  // The order matters: forget_all drops the key for good, so that case has to come last. The mode
  // changes are undone by the reset to Open in the loop.
  const Case cases[] = {
      {"locked", [this] { keyring_->set_mode(MemoryKeyring::Mode::Locked); }},
      {"unreachable", [this] { keyring_->set_mode(MemoryKeyring::Mode::Unreachable); }},
      {"key gone", [this] { keyring_->forget_all(); }},
  };
  for (const auto& c : cases) {
    // Forces the load to go to the file and the keyring rather than to the copy in memory.
    restart();
    keyring_->set_mode(MemoryKeyring::Mode::Open);
    c.arrange();
    auto loaded = auth::load_stored_auth(app_);
    EXPECT_FALSE(loaded.record) << c.what;
    ASSERT_TRUE(loaded.error) << c.what;
    // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
    // cause free.
    EXPECT_EQ(loaded.error->rfind("Failed to unseal the saved refresh token: ", 0), 0u) << *loaded.error;
    // A key that is missing now may be back later, so a failed unseal must not cost the record.
    EXPECT_EQ(file_text(), text) << c.what;
  }
}

TEST_F(TokenStore, SavingTwiceKeepsTheSecond) {
  StoredAuth bob{"AMf-bob", "bob@example.com", "uid-bob", "google.com", "Bob"};
  ASSERT_EQ(auth::save_stored_auth(app_, ada), std::nullopt);
  ASSERT_EQ(auth::save_stored_auth(app_, bob), std::nullopt);
  EXPECT_EQ(auth::load_stored_auth(app_).record, bob);
  restart();
  // The second read comes from disk and also covers a display name that is not null.
  EXPECT_EQ(auth::load_stored_auth(app_).record, bob);
}

TEST(KvStoreTest, SameStorePerFileAndWholeSaves) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("peld-kv-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto file = dir / "nested" / "store.json";
  // Open stores are shared across the process, so stores left by earlier tests are dropped first.
  KvStore::forget_all();
  auto a = KvStore::open(file);
  // The path is normalised before it is compared: nested/../nested/store.json must give the same
  // store, although the file does not exist yet.
  EXPECT_EQ(a, KvStore::open(dir / "nested" / ".." / "nested" / "store.json"));
  a->set("k", json::array({1, 2}));
  // Removing a key that is not there must do no harm and leave no trace in the saved text.
  a->remove("missing");
  // Also has to create the missing nested directory.
  ASSERT_EQ(a->save(), std::nullopt);
  EXPECT_EQ(AuthTest::read_file(file), "{\n  \"k\": [\n    1,\n    2\n  ]\n}");
  KvStore::forget_all();
  EXPECT_EQ(KvStore::open(file)->get("k"), json::array({1, 2}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace peld::testing

// The local identity service: its account file, and its endpoints as the program's own
// identity-service client sees them.
#include "account_store.h"
#include "identity_server.h"

#include "localsvc/raw_connection.h"
#include "localsvc/service_process.h"

#include "auth/firebase_api.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using peld::localsvc::AccountStore;
using peld::localsvc::IdentityServer;
using peld::testing::RawConnection;
using namespace std::chrono_literals;

namespace {

// A file that is missing or can't be opened reads as an empty string, not as an error. The polling
// of the log files at the end of this suite relies on that, since a log may be gone for a moment
// while a service re-creates it.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The std::string(n, c) constructor repeats one byte, so it can't build a run of a character that
// takes two bytes in UTF-8. This takes the whole byte sequence as the piece: "\xC3\xA9" 1024 times
// is 1024 characters and 2048 bytes.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// One request on a connection of its own; the reply as the service sent it, once it closed.
std::string exchange(int port, const std::string& request) {
  RawConnection c(port);
  EXPECT_TRUE(c.connected());
  // The result of send is left unchecked on purpose of the cases below: a service that refuses a
  // request early may close before it has taken all the bytes, and what matters is the reply read
  // next. No "Connection: close" is sent either, so the service has to end the connection by
  // itself within the 20 s.
  c.send(request);
  bool closed = false;
  auto reply = c.read_until_closed(20s, &closed);
  EXPECT_TRUE(closed) << "the service kept the connection open";
  return reply;
}

// The head lines a program sends to the service on `port`: its own address, no origin.
std::string host(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// Content-Length counts the bytes of the body, not its characters, which matters for the non-ASCII
// bodies. The head passes the service's Host and type checks, so a test that uses this sees the
// answer to the path and body, not to the head.
std::string post(int port, const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\n" + host(port) + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Gives each test an account file of its own. The directory is named but not created here: tests
// that write into it themselves call create_directories first, while the others leave that to
// AccountStore.
class LocalIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart, and the test's name
    // keeps tests within one process apart. Process ids come round again, so SetUp also removes
    // whatever an earlier run may have left under the same name.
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
  // The calls run here, from top to bottom, while the array is being filled; the loop further down
  // just compares. The order matters: ada has to exist before the first case, and the three
  // refused sign-ups for bob have to leave no account behind, or his sign-in would not give
  // EMAIL_NOT_FOUND.
  const Case cases[] = {
      {"sign-up, same address in other case", store.sign_up("ADA@example.com", "another-1").error},
      {"sign-up, short password", store.sign_up("bob@example.com", "12345").error},
      {"sign-up, no @", store.sign_up("bob.example.com", "secret-1").error},
      {"sign-up, no password", store.sign_up("bob@example.com", "").error},
      {"sign-in, unknown address", store.sign_in("bob@example.com", "secret-1").error},
      {"sign-in, wrong password", store.sign_in("ada@example.com", "secret-2").error},
      {"refresh, unknown token", store.refresh("not-a-token").error},
  };
  // Matched to the cases by index, so a case added above needs its answer at the same place here.
  // The loop takes its bound from cases alone.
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
    // The inner scope destroys this store before the second one opens the file, which stands in
    // for a restart: whatever the second store knows, it has read from disk. The tokens and the
    // uid are kept outside the scope for comparison.
    AccountStore store(file());
    auto r = store.sign_up("ada@example.com", "correct horse");
    ASSERT_TRUE(r.ok()) << r.error;
    refresh = r.tokens.refresh_token;
    id_token = r.tokens.id_token;
    uid = r.account->uid;
    // Base64 writes 6 bits a character. 32 bytes are ten groups of 3 bytes, giving 40 characters,
    // and 2 bytes left over, giving 3 more without padding: 43.
    EXPECT_EQ(refresh.size(), 43u) << "32 random bytes, base64url";
    EXPECT_NE(refresh, id_token);
  }
  const std::string text = slurp(file());
  // The file must still hold enough to recognise both tokens and the password, because the second
  // store accepts all three below. What it may not hold is any of them as they were handed out.
  for (const std::string& secret : {std::string("correct horse"), refresh, id_token}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "found in the file: " << secret;
  }
  EXPECT_NE(text.find("$argon2id$"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  AccountStore again(file());
  auto who = again.account_for_id_token(id_token);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->uid, uid);
  auto refreshed = again.refresh(refresh);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error;
  // A refresh hands back the same refresh token with a new id token. A client that stored the
  // refresh token before the restart can therefore go on using it.
  EXPECT_EQ(refreshed.tokens.refresh_token, refresh);
  EXPECT_NE(refreshed.tokens.id_token, id_token);
  EXPECT_TRUE(again.sign_in("ada@example.com", "correct horse").ok());
}

TEST_F(LocalIdentity, IdTokensExpire) {
  AccountStore store(file(), std::chrono::seconds(3600));
  auto now = AccountStore::Clock::now();
  // The lambda holds now by reference, so adding to now moves the store's time from then on, with
  // no sleeping. The variable has to stay alive as long as the store uses the clock.
  store.set_clock([&] { return now; });
  auto r = store.sign_up("ada@example.com", "secret-1");
  ASSERT_TRUE(r.ok());
  now += std::chrono::seconds(3599);
  EXPECT_TRUE(store.account_for_id_token(r.tokens.id_token));
  // This brings the token's age to exactly 3600 s, its whole lifetime, and it is already refused;
  // at 3599 s it was still good. The end of the lifetime is thus excluded.
  now += std::chrono::seconds(1);
  EXPECT_FALSE(store.account_for_id_token(r.tokens.id_token));
  EXPECT_FALSE(store.account_for_id_token(""));
  auto fresh = store.refresh(r.tokens.refresh_token);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(store.account_for_id_token(fresh.tokens.id_token));
}

TEST_F(LocalIdentity, AMalformedFileStopsTheServiceInsteadOfBeingOverwritten) {
  fs::create_directories(dir_);
  // The temporary stream is closed at the end of this statement, so the cut-off JSON is on disk
  // before the store tries to read it.
  std::ofstream(file()) << "{\"accounts\": [ {\"uid\": 1";
  // The braces matter: AccountStore(file()) as a statement of its own would be parsed as the
  // declaration of a function called file, and no store would be constructed.
  EXPECT_THROW(AccountStore{file()}, std::runtime_error);
  EXPECT_EQ(slurp(file()), "{\"accounts\": [ {\"uid\": 1");
}

// The program's own client against the service: the replies must read as the real ones do.
TEST_F(LocalIdentity, TheProgramsClientSignsUpSignsInAndRefreshes) {
  AccountStore store(file());
  // Declared after the store, so it is destroyed first and never outlives the store it was given.
  // The environment variables that follow are set before the client is constructed, so that it
  // finds the local addresses whenever it reads them.
  IdentityServer server(store);
  ::setenv("PELD_IDENTITY_URL", server.url().c_str(), 1);
  ::setenv("PELD_SECURE_TOKEN_URL", server.url().c_str(), 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  peld::auth::FirebaseClient client("");

  auto up = peld::testing::run_task(client.sign_up("ada@example.com", "secret-1"));
  ASSERT_TRUE(up) << up.failure.message;
  EXPECT_EQ(up.value->email, "ada@example.com");
  EXPECT_EQ(up.value->expires_in, "3600");

  auto again = peld::testing::run_task(client.sign_up("ada@example.com", "secret-1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.failure.code, "EMAIL_EXISTS");
  EXPECT_EQ(again.failure.message, "An account already exists with this email");

  auto wrong = peld::testing::run_task(client.sign_in_with_password("ada@example.com", "secret-2"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.failure.message, "Incorrect password");

  auto in = peld::testing::run_task(client.sign_in_with_password("ada@example.com", "secret-1"));
  ASSERT_TRUE(in) << in.failure.message;
  EXPECT_EQ(in.value->local_id, up.value->local_id);

  auto refreshed = peld::testing::run_task(client.refresh_id_token(in.value->refresh_token));
  ASSERT_TRUE(refreshed) << refreshed.failure.message;
  EXPECT_EQ(refreshed.value->user_id, up.value->local_id);
  EXPECT_TRUE(store.account_for_id_token(refreshed.value->id_token));

  auto gone = peld::testing::run_task(client.refresh_id_token("made-up"));
  ASSERT_FALSE(gone);
  // A token the service doesn't know must count as refused for good. The browser test below checks
  // the opposite for requests turned away at the door, which must not read as a sign-out.
  EXPECT_TRUE(gone.failure.refresh_token_refused());

  auto reset = peld::testing::run_task(client.send_password_reset("ada@example.com"));
  ASSERT_FALSE(reset) << "no mail is sent, and the page must not say it was";
  // rfind with position 0 tests for a prefix: it gives 0 if the code starts with this text and
  // npos otherwise. Anything that follows the code, such as an explanation, is accepted.
  EXPECT_EQ(reset.failure.code.rfind("OPERATION_NOT_ALLOWED", 0), 0u);
  ::unsetenv("PELD_IDENTITY_URL");
  ::unsetenv("PELD_SECURE_TOKEN_URL");
}

TEST_F(LocalIdentity, FieldsAreBoundedAndTheFileReadsAgainAfterARestart) {
  // 64 + 1 + 185 + 4 = 254 bytes: the longest address mail systems take.
  const std::string longest_email = std::string(64, 'a') + "@" + std::string(185, 'b') + ".com";
  const std::string longest_password = repeat("\xC3\xA9", 1024);  // 1024 characters, 2048 bytes
  struct Case {
    const char* what;
    std::string email;
    std::string password;
    std::string error;
  };
  // Each refused case breaks one limit by the least it can, or by very much. "a@" with 249 letters
  // and ".com" is 2 + 249 + 4 = 255 bytes, one over. The 65-letter local part makes an address of
  // just 77 bytes, so the total length can't be what refuses it. The first case has 2048 bytes of
  // password and is accepted, so the password limit counts characters.
  const Case cases[] = {
      {"the longest address and password", longest_email, longest_password, ""},
      {"an address one byte too long", "a@" + std::string(249, 'b') + ".com", "secret-1", "INVALID_EMAIL"},
      {"a local part one byte too long", std::string(65, 'a') + "@example.com", "secret-1", "INVALID_EMAIL"},
      {"a megabyte of address", std::string(1 << 20, 'x') + "@example.com", "secret-1", "INVALID_EMAIL"},
      {"a line break in the address", "eve@example.com\nforged", "secret-1", "INVALID_EMAIL"},
      {"a password one character too long", "bob@example.com", repeat("\xC3\xA9", 1025),
       "INVALID_PASSWORD : Password should be at most 1024 characters"},
      {"a megabyte of password", "bob@example.com", std::string(1 << 20, 'p'),
       "INVALID_PASSWORD : Password should be at most 1024 characters"},
  };
  {
    AccountStore store(file());
    for (const auto& c : cases) EXPECT_EQ(store.sign_up(c.email, c.password).error, c.error) << c.what;
    // Bob's sign-ups were all refused, so the answer is about the address, whatever the size of
    // the password. With an account that exists, the same megabyte gives a plain INVALID_PASSWORD
    // at the end of this test, without the length message that sign-up adds.
    EXPECT_EQ(store.sign_in("bob@example.com", std::string(1 << 20, 'p')).error, "EMAIL_NOT_FOUND");
  }
  EXPECT_LT(fs::file_size(file()), 16u * 1024) << "only the one account that fits was written";
  AccountStore again(file());
  EXPECT_TRUE(again.sign_in(longest_email, longest_password).ok());
  EXPECT_EQ(again.sign_in(longest_email, std::string(1 << 20, 'p')).error, "INVALID_PASSWORD");
}

TEST_F(LocalIdentity, RefreshTokensThatWereReplacedOrLeftUnusedLeaveTheFile) {
  AccountStore store(file(), std::chrono::hours(1), std::chrono::days(60));
  auto now = AccountStore::Clock::now();
  store.set_clock([&] { return now; });
  // Parses the file anew at each call, so it counts what has reached the disk and not what the
  // store holds in memory.
  const auto stored_refresh_tokens = [&] {
    return nlohmann::json::parse(slurp(file()))["refresh_tokens"].size();
  };
  std::vector<std::string> tokens{store.sign_up("ada@example.com", "secret-1").tokens.refresh_token};
  // One token from the sign-up and kRefreshTokensPerAccount + 1 from the sign-ins make two more
  // than an account may keep. The clock moves a second each time, so no two tokens are of the same
  // age and it is clear which are the oldest.
  for (std::size_t i = 0; i < peld::localsvc::kRefreshTokensPerAccount + 1; ++i) {
    now += 1s;
    tokens.push_back(store.sign_in("ada@example.com", "secret-1").tokens.refresh_token);
  }
  EXPECT_EQ(stored_refresh_tokens(), peld::localsvc::kRefreshTokensPerAccount);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // With N for the limit there are N + 2 tokens, so i + N < N + 2 holds for i = 0 and 1: the two
    // oldest were pushed out and the rest still work. Refreshing those also counts as use, so
    // their idle time starts again at the present now.
    const bool replaced = i + peld::localsvc::kRefreshTokensPerAccount < tokens.size();
    EXPECT_EQ(store.refresh(tokens[i]).error, replaced ? "INVALID_REFRESH_TOKEN" : "") << "token " << i;
  }

  // A token used now and then lives on; one left unused for the idle lifetime expires.
  const std::string& used = tokens.back();
  const std::string& unused = tokens[tokens.size() - 2];
  now += std::chrono::days(59);
  EXPECT_TRUE(store.refresh(used).ok());
  // The unused token has now been idle for 59 days + 1 day + 1 s, just over the 60 allowed. The
  // used one was refreshed a day and a second ago. Afterwards it is the one token left in the
  // file, as the other idle ones have gone with it.
  now += std::chrono::days(1) + 1s;
  EXPECT_EQ(store.refresh(unused).error, "TOKEN_EXPIRED");
  EXPECT_TRUE(store.refresh(used).ok());
  EXPECT_EQ(stored_refresh_tokens(), 1u);

  AccountStore again(file());
  // Each store has a clock of its own, so the second one must be given the shifted time too. It
  // knows nothing of the expired token, which has left the file, and so answers
  // INVALID_REFRESH_TOKEN where the first store still said TOKEN_EXPIRED.
  again.set_clock([&] { return now; });
  EXPECT_TRUE(again.refresh(used).ok());
  EXPECT_EQ(again.refresh(unused).error, "INVALID_REFRESH_TOKEN");
}

TEST_F(LocalIdentity, RepeatedWrongPasswordsAreSlowedDownPerAccount) {
  AccountStore store(file());
  auto now = AccountStore::Clock::now();
  store.set_clock([&] { return now; });
  ASSERT_TRUE(store.sign_up("ada@example.com", "right-1").ok());
  ASSERT_TRUE(store.sign_up("bob@example.com", "right-2").ok());
  struct Step {
    std::chrono::milliseconds after;
    const char* email;
    const char* password;
    const char* error;
  };
  // On ada's timeline the five wrong passwords fall at 0 ms, so she is refused at 999 ms and heard
  // again at 1000 ms. That attempt is wrong and doubles the wait, to 3000 ms: at 2999 ms even the
  // right password is refused, at 3000 ms it is accepted. The refused try at 999 ms doesn't
  // lengthen the wait. The last two steps show that success also clears the count, since one more
  // wrong password brings no delay.
  const Step steps[] = {
      {0ms, "ada@example.com", "wrong", "INVALID_PASSWORD"},
      {0ms, "ada@example.com", "wrong", "INVALID_PASSWORD"},
      {0ms, "ada@example.com", "wrong", "INVALID_PASSWORD"},
      {0ms, "ada@example.com", "wrong", "INVALID_PASSWORD"},
      {0ms, "ada@example.com", "wrong", "INVALID_PASSWORD"},  // the fifth: the next one waits 1 s
      {0ms, "ada@example.com", "right-1", "TOO_MANY_ATTEMPTS_TRY_LATER"},
      {0ms, "bob@example.com", "right-2", ""},  // another account is not slowed down
      {999ms, "ada@example.com", "wrong", "TOO_MANY_ATTEMPTS_TRY_LATER"},
      {1ms, "ada@example.com", "wrong", "INVALID_PASSWORD"},  // the next one waits 2 s
      {1999ms, "ada@example.com", "right-1", "TOO_MANY_ATTEMPTS_TRY_LATER"},
      {1ms, "ada@example.com", "right-1", ""},  // the right password ends the slow-down
      {0ms, "ada@example.com", "wrong", "INVALID_PASSWORD"},
      {0ms, "ada@example.com", "right-1", ""},
  };
  int i = 0;
  for (const auto& s : steps) {
    // Time moves here and nowhere else, so the steps one millisecond short of the limit are exact,
    // however long checking a password takes.
    now += s.after;
    EXPECT_EQ(store.sign_in(s.email, s.password).error, s.error) << "step " << i;
    ++i;
  }
}

TEST_F(LocalIdentity, RequestsAreBoundedBeforeTheyAreRead) {
  AccountStore store(file());
  IdentityServer server(store);
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // Ends without a length and without the blank line that closes a head, so that each case can add
  // its own framing.
  const std::string json_post = "POST /v1/accounts:signUp HTTP/1.1\r\n" + host(server.port()) + "Content-Type: application/json\r\n";
  // Where the announced body never comes, the service has to answer from the head alone; waiting
  // for the body would run into the 20 s of exchange. The filler of 20000 bytes exceeds 16 KiB,
  // which is 16384. The case with a zero byte inside passes its length, 6 + 4 = 10, because a
  // string built from the bare literal would stop at that byte.
  const Case cases[] = {
      {"a 256 MiB body announced and never sent", json_post + "Content-Length: 268435456\r\n\r\n", 413},
      {"a head over 16 KiB", "POST /v1/accounts:signUp HTTP/1.1\r\nX-Filler: " + std::string(20000, 'x') + "\r\n\r\n", 431},
      {"a body of unknown length", json_post + "Transfer-Encoding: chunked\r\n\r\n", 501},
      {"not HTTP at all", std::string("\x16\x03\x01\x02\x00\x01\r\n\r\n", 10), 400},
      {"JSON nested past the program's limit", post(server.port(), "/v1/accounts:signUp", std::string(60000, '[')), 400},
      {"a path of undecodable bytes", "GET /\xff\xfe HTTP/1.1\r\n" + host(server.port()) + "\r\n", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(peld::testing::http_status(exchange(server.port(), c.request)), c.status) << c.what;

  // Still serving, a body past the client library's size for plain posting included.
  ::setenv("PELD_IDENTITY_URL", server.url().c_str(), 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  peld::auth::FirebaseClient client("");
  auto up = peld::testing::run_task(client.sign_up("ada@example.com", repeat("\xC3\xA9", 1024)));
  EXPECT_TRUE(up) << up.failure.message;
  ::unsetenv("PELD_IDENTITY_URL");
}

// What a page in the user's browser can send to the service (another loopback page's fetch,
// a form posted into a hidden frame, a page on a host name made to resolve to 127.0.0.1), and
// what no program sends. None of it changes anything: no account is made, and wrong passwords
// sent that way do not slow down the owner's sign-in. The refusal reads, in the program's
// client, as a plain failure, never as a sign-out.
TEST_F(LocalIdentity, RequestsOnlyABrowserSendsChangeNothing) {
  AccountStore store(file());
  IdentityServer server(store);
  ASSERT_TRUE(store.sign_up("ada@example.com", "secret-1").ok());
  ::setenv("PELD_IDENTITY_URL", server.url().c_str(), 1);
  ::setenv("PELD_SECURE_TOKEN_URL", server.url().c_str(), 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  peld::auth::FirebaseClient client("");
  const std::string port = std::to_string(server.port());
  const std::string own = host(server.port());
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    const char* what;
    std::string head;  // the head's lines after the request line, but for the length
    int status;
  };
  // The cases also fix which check wins. A text/plain request that carries an Origin gets 403 and
  // not 415, so the origin is judged before the type. The 421 cases send a good type and no
  // Origin, leaving the Host as the one thing to refuse. A repeated Host or Content-Type is
  // refused even though one of the two values is right.
  const Case cases[] = {
      {"a cross-origin fetch of JSON from another loopback page", own + "Origin: http://127.0.0.1:8000\r\n" + json, 403},
      {"a no-cors fetch of text/plain", own + "Origin: http://localhost:3000\r\nContent-Type: text/plain;charset=UTF-8\r\n", 403},
      {"a text/plain form posted into a hidden frame", own + "Origin: null\r\nContent-Type: text/plain\r\n", 403},
      {"text/plain JSON without an origin", own + "Content-Type: text/plain\r\n", 415},
      {"a URL-encoded form", own + "Content-Type: application/x-www-form-urlencoded\r\n", 415},
      {"no type at all", own, 415},
      {"a type that only starts like JSON", own + "Content-Type: application/json-seq\r\n", 415},
      {"two types, one of them JSON", own + json + "Content-Type: text/plain\r\n", 415},
      {"a foreign Host", "Host: example.com\r\n" + json, 421},
      {"a host name made to resolve to 127.0.0.1, with the service's port", "Host: rebound.example:" + port + "\r\n" + json, 421},
      {"127.0.0.1 with another port", "Host: 127.0.0.1:" + std::to_string(server.port() + 1) + "\r\n" + json, 421},
      {"the service's own Host and a foreign one", own + "Host: rebound.example:" + port + "\r\n" + json, 421},
      {"no Host", json, 421},
  };
  const std::string sign_up = R"({"email":"eve@example.com","password":"secret-1","returnSecureToken":true})";
  const std::string wrong = R"({"email":"ada@example.com","password":"wrong-1","returnSecureToken":true})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Read again for each case, because the owner's successful sign-in at the end of the previous
    // round adds a refresh token to the file. A copy taken once before the loop would differ from
    // the second round on.
    const std::string before = slurp(file());
    std::vector<std::pair<std::string, std::string>> requests{{"/v1/accounts:signUp", sign_up}};
    // Runs kFreeWrongPasswords + 2 times, enough to start the slow-down if these attempts were
    // counted. The owner's sign-in after the loop would then be answered with
    // TOO_MANY_ATTEMPTS_TRY_LATER.
    for (int i = 0; i <= peld::localsvc::kFreeWrongPasswords + 1; ++i) requests.emplace_back("/v1/accounts:signInWithPassword", wrong);
    for (const auto& [path, body] : requests) {
      const auto reply = exchange(server.port(), "POST " + path + " HTTP/1.1\r\n" + c.head + "Content-Length: " +
                                                     std::to_string(body.size()) + "\r\n\r\n" + body);
      EXPECT_EQ(peld::testing::http_status(reply), c.status) << reply;
      // The body starts 4 bytes after the start of the blank line. The min keeps the offset within
      // the reply, so that an empty one fails the checks with a message instead of making substr
      // throw.
      const auto code = peld::auth::read_firebase_error(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)));
      ASSERT_TRUE(code) << reply;
      // Put together by hand, since the reply came over a raw connection and not through the
      // client. It lets the test ask the same question the program asks when a refresh fails.
      const peld::auth::FirebaseFailure failure{peld::auth::FirebaseFailure::Kind::Refused,
                                                peld::auth::firebase_error_message(*code), *code};
      EXPECT_FALSE(failure.refresh_token_refused()) << *code;
      EXPECT_EQ(failure.message.rfind("Authentication error: ", 0), 0u) << failure.message;
    }
    EXPECT_EQ(slurp(file()), before) << "the accounts file changed";
    auto in = peld::testing::run_task(client.sign_in_with_password("ada@example.com", "secret-1"));
    ASSERT_TRUE(in) << in.failure.message;
    auto refreshed = peld::testing::run_task(client.refresh_id_token(in.value->refresh_token));
    EXPECT_TRUE(refreshed) << refreshed.failure.message;
  }
  EXPECT_EQ(store.sign_in("eve@example.com", "secret-1").error, "EMAIL_NOT_FOUND");

  // What programs send is served: JSON with parameters, any case, any loopback name.
  const std::string lookup = R"({"idToken":"made-up"})";
  // A made-up id token makes the lookup fail in a way that changes nothing, while INVALID_ID_TOKEN
  // shows that the request got past the checks on Host, origin and type and was really looked at.
  for (const std::string& head : {own + "Content-Type: application/json; charset=utf-8\r\n",
                                 own + "Content-Type: Application/JSON\r\n", "Host: localhost:" + port + "\r\n" + json,
                                 "Host: [::1]:" + port + "\r\n" + json, "Host: LocalHost:" + port + "\r\n" + json}) {
    const auto reply = exchange(server.port(), "POST /v1/accounts:lookup HTTP/1.1\r\n" + head + "Content-Length: " +
                                                   std::to_string(lookup.size()) + "\r\n\r\n" + lookup);
    EXPECT_NE(reply.find("INVALID_ID_TOKEN"), std::string::npos) << head << reply;
  }
  ::unsetenv("PELD_IDENTITY_URL");
  ::unsetenv("PELD_SECURE_TOKEN_URL");
}

TEST_F(LocalIdentity, SlowClientsAreCutOffAndCannotCrowdOutOthers) {
  AccountStore store(file());
  {
    peld::localsvc::HttpLimits limits;
    limits.head_time = 300ms;
    IdentityServer server(store, 0, limits);
    RawConnection slow(server.port());
    // The blank line that would end the head is missing, so the service is left waiting for more
    // until head_time runs out and it answers 408.
    slow.send("POST /v1/accounts:lookup HTTP/1.1\r\n" + host(server.port()));
    bool closed = false;
    const auto reply = slow.read_until_closed(20s, &closed);
    EXPECT_TRUE(closed) << "a head that never ends is not waited for";
    EXPECT_EQ(peld::testing::http_status(reply), 408) << reply;
  }
  // A fresh set of limits, without the 300 ms from above. With that short time the unfinished
  // heads below could be ended by the timeout, with 408, before the limit on open connections
  // comes into play.
  peld::localsvc::HttpLimits limits;
  limits.open_connections = 4;
  IdentityServer server(store, 0, limits);
  // RawConnection can be neither copied nor moved, so the vector holds pointers. Keeping them also
  // keeps the sockets open; a connection destroyed in the loop would free its place.
  std::vector<std::unique_ptr<RawConnection>> drips;
  for (int i = 0; i < 8; ++i) {
    drips.push_back(std::make_unique<RawConnection>(server.port()));
    drips.back()->send("POST /v1/accounts:lookup HTTP/1.1\r\n" + host(server.port()));
  }
  // Eight unfinished requests compete for four places, yet this complete one is still served. Its
  // 400 is the ordinary answer to an unknown token, not a refusal for lack of room.
  const auto reply = exchange(server.port(), post(server.port(), "/v1/accounts:lookup", R"({"idToken":"made-up"})"));
  EXPECT_EQ(peld::testing::http_status(reply), 400) << reply;
  EXPECT_NE(reply.find("INVALID_ID_TOKEN"), std::string::npos) << reply;
  bool closed = false;
  EXPECT_EQ(peld::testing::http_status(drips.front()->read_until_closed(20s, &closed)), 503);
  EXPECT_TRUE(closed) << "the client that has been reading longest made room";
}

TEST_F(LocalIdentity, WhatAClientSendsCannotForgeALogLine) {
  peld::testing::LogCapture log("info");
  AccountStore store(file());
  IdentityServer server(store);
  const std::string forged = "[2030-01-01T00:00:00Z INFO  local_identity] Signed in admin@example.com";
  // Building the body as JSON turns the line break into an escape on the wire, so it can't disturb
  // the HTTP framing. It becomes a real line break again once the service parses the e-mail field.
  const nlohmann::json body = {{"email", "eve@example.com\r\n" + forged}, {"password", "secret-1"}};
  const auto reply = exchange(server.port(), post(server.port(), "/v1/accounts:signUp", body.dump()));
  ASSERT_NE(reply.find("INVALID_EMAIL"), std::string::npos) << reply;
  // The line is logged before the reply goes out.
  const std::string text = log.text();
  // The doubled backslashes stand for a literal \r\n in the log: the address is still shown in
  // full, but with its line break escaped. The loop below then checks that no line of the log
  // begins with the forged time stamp.
  EXPECT_NE(text.find("Sign-up refused for eve@example.com\\r\\n[2030-01-01"), std::string::npos) << text;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind("[2030", 0), 0u) << line;
}

// Both services run as scripts/run.sh starts them: their log files, which hold e-mail
// addresses and account ids, are re-created readable by the user alone.
TEST_F(LocalIdentity, TheServicesLogFilesAreTheUsersAlone) {
  struct Service {
    std::string binary;
    std::string first_line;
    std::string logged;
  };
  const Service services[] = {
      {PELD_LOCAL_IDENTITY, "local identity service listening on http://127.0.0.1:", "Accounts in"},
      {PELD_LOCAL_GATEWAY, "local speech gateway listening on http://127.0.0.1:", "PocketSphinx model in"},
  };
  // Tests the condition before the deadline, so a condition that already holds returns at once,
  // and one that never does gives false after about 20 s instead of hanging the test.
  const auto wait_for = [](auto pred) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !pred();) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };
  fs::create_directories(dir_);
  for (const auto& s : services) {
    const fs::path log = dir_ / (fs::path(s.binary).filename().string() + ".log");
    // An old log, readable by everyone, is put in place first. A service that merely appended to
    // it, or opened it without changing its mode, would fail the checks on the permissions or on
    // the old text.
    std::ofstream(log) << "an earlier run's lines\n";
    fs::permissions(log, fs::perms(0644));
    peld::testing::ServiceProcess service({s.binary, "--data-dir", dir_.string(), "--log-file", log.string()});
    EXPECT_EQ(service.first_line(60s).rfind(s.first_line, 0), 0u) << s.binary;
    // The line on the service's output doesn't tell that the log has been written, so the log is
    // polled for a line of its own before its mode and content are checked.
    ASSERT_TRUE(wait_for([&] { return slurp(log).find(s.logged) != std::string::npos; })) << slurp(log);
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << log;
    EXPECT_EQ(slurp(log).find("an earlier run's lines"), std::string::npos);
  }
}

}  // namespace

// Google sign-in: callback parsing, the loopback listener, and the whole flow through
// xdg-open, a stand-in browser and the loopback Google and identity fakes.
#include "auth/google_oauth.h"

#include "auth_fixture.h"
#include "fakes/google_oauth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>

namespace peld::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// It holds only letters, digits and hyphens, so the tests can paste it into a request line without
// percent-encoding.
constexpr const char* kState = "st4te-of-this-attempt";

// The query runs from the first "?" to the next one, so "/path?code=1?more" gives "1". Names match
// exactly, a value may contain "=", and the first pair with the name decides: "code&code=later"
// gives nullopt. Decoding is limited: "+" becomes a space and %2F, %3A, %3D and %26 are decoded,
// while %20, %2B and the lowercase %2f are expected to stay as written.
TEST(QueryParam, LookupAndDecoding) {
  struct Case {
    const char* path;
    const char* name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/?code=4%2F0Ab", "code", "4/0Ab"},
      {"/?code=a+b%20c%2fd%2Be", "code", "a b%20c%2fd%2Be"},
      {"/?code=x%3Ay%3Dz%26w", "code", "x:y=z&w"},
      {"/?code=a=b", "code", "a=b"},
      {"/?code=", "code", ""},
      {"/?code&code=later", "code", std::nullopt},
      {"/?x=1&code=2&code=3", "code", "2"},
      {"/?a=1?code=2", "code", std::nullopt},
      {"/path?code=1?more", "code", "1"},
      {"/no-query", "code", std::nullopt},
      {"/?Code=1", "code", std::nullopt},
      {"/?xcode=1", "code", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::query_param(c.path, c.name), c.want) << c.path;
}

// The target is the second whitespace-separated word; the method is not checked and the HTTP
// version may be absent. The checks run in a fixed order: a missing target, then an error, then a
// missing code, then the state. That is why "/?code=c&error=x" reports the denial, and
// "/favicon.ico" reports the missing code although it has no state either. For xerror=1 there is
// no value under the exact name error, so the reason is "unknown".
TEST(OAuthCallback, RequestLines) {
  struct Case {
    std::string line;
    std::optional<std::string> code;
    std::string error;
  };
  // It begins with "&", so it can only follow a first parameter.
  const std::string s = std::string("&state=") + kState;
  const Case cases[] = {
      {"GET /?code=4%2F0Ab" + s + " HTTP/1.1\r\n", "4/0Ab", ""},
      {"POST /?code=c1" + s + " HTTP/1.1\r\n", "c1", ""},
      {"HEAD   /?code=c2" + s + "\t HTTP/1.1", "c2", ""},
      {"GET\xe3\x80\x80/?code=c3" + s, "c3", ""},  // an ideographic space separates too
      {"", std::nullopt, "Invalid HTTP request"},
      {"GET\r\n", std::nullopt, "Invalid HTTP request"},
      {"GET /?error=access_denied" + s + " HTTP/1.1", std::nullopt, "Google sign-in was denied: access_denied"},
      {"GET /?xerror=1&code=c" + s + " HTTP/1.1", std::nullopt, "Google sign-in was denied: unknown"},
      {"GET /?code=c&error=x" + s + " HTTP/1.1", std::nullopt, "Google sign-in was denied: x"},
      {"GET /favicon.ico HTTP/1.1", std::nullopt, "No authorization code in callback"},
      {"GET /?code&code=c" + s + " HTTP/1.1", std::nullopt, "No authorization code in callback"},
      {"GET /?code=c&state=forged HTTP/1.1", std::nullopt, "OAuth callback rejected: its state does not match this sign-in"},
      {"GET /?code=c HTTP/1.1", std::nullopt, "OAuth callback rejected: its state does not match this sign-in"},
  };
  for (const auto& c : cases) {
    auto r = auth::parse_oauth_callback(c.line, kState);
    EXPECT_EQ(r.code, c.code) << c.line;
    if (!c.code) {
      EXPECT_EQ(r.error, c.error) << c.line;
    }
  }
}

// The sizes depend on each other: 84 bytes of headers plus the 328-byte page make 412. Editing the
// page changes the Content-Length header and these numbers together.
TEST(OAuthCallback, SuccessReplyIsExact) {
  EXPECT_EQ(auth::oauth_success_page().size(), 328u);
  auto reply = auth::oauth_success_reply();
  EXPECT_EQ(reply.size(), 412u);
  EXPECT_EQ(reply.substr(0, 84),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 328\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.substr(84, 15), "<!DOCTYPE html>");
  EXPECT_NE(reply.find("<h2>Sign-in successful</h2><p>You can close this tab and return to Peld.</p>"),
            std::string::npos);
}

// Both strings have 43 characters because 32 bytes are 256 bits, and at 6 bits per character that
// takes 43 characters without padding. The challenge hashes the verifier's text, not the bytes the
// text was encoded from.
TEST(Pkce, S256PairFromFreshRandomness) {
  // The set drops duplicates, so 20 entries at the end mean that no verifier was repeated.
  std::set<std::string> verifiers;
  const std::regex url_safe("^[A-Za-z0-9_-]{43}$");
  for (int i = 0; i < 20; ++i) {
    auto p = auth::generate_pkce_pair();
    EXPECT_TRUE(std::regex_match(p.verifier, url_safe)) << p.verifier;
    EXPECT_TRUE(std::regex_match(p.challenge, url_safe)) << p.challenge;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(p.verifier.data()), p.verifier.size());
    EXPECT_EQ(p.challenge, auth::base64url_no_padding(digest, sizeof digest));
    verifiers.insert(p.verifier);
  }
  EXPECT_EQ(verifiers.size(), 20u);
  // RFC 7636, appendix B.
  const unsigned char rfc_bytes[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                     125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                     191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  // The loop above uses the same encoder on both sides of its comparison, so an encoding mistake
  // could cancel out there. This fixed pair checks the encoder alone, and its result contains both
  // "-" and "_", the two characters that differ from ordinary base64.
  EXPECT_EQ(auth::base64url_no_padding(rfc_bytes, sizeof rfc_bytes), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
}

// The colon and slashes of the redirect are percent-encoded, and the spaces in the scope become
// %20 and not "+".
TEST(AuthorizationUrl, PairsInOrder) {
  setenv("PELD_TEST_GOOGLE_AUTH_URL", "https://auth.example", 1);
  EXPECT_EQ(auth::authorization_url("id-1.apps", "http://127.0.0.1:5555", "CH", "ST"),
            "https://auth.example/o/oauth2/v2/auth?client_id=id-1.apps&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555"
            "&response_type=code&scope=email%20profile%20openid&access_type=offline&prompt=consent"
            "&code_challenge=CH&code_challenge_method=S256&state=ST");
  // This test has no fixture to clean up after it, so the variable would stay set for later tests
  // in the same process.
  unsetenv("PELD_TEST_GOOGLE_AUTH_URL");
}

// A client of the loopback listener, standing in for the browser.
class Listener : public ::testing::Test {
 protected:
  struct Outcome {
    auth::CallbackResult result;
    std::string reply;  // what the browser received
  };

  // Plays one browser visit: the listener waits on a second thread while this one connects, sends
  // the request and reads until the connection closes. The returned pair allows a test to compare
  // what the program concluded with what the browser saw.
  Outcome exchange(const std::string& request, bool close_after_send = true) {
    std::string err;
    auto listener = auth::LoopbackListener::bind(&err);
    EXPECT_TRUE(listener) << err;
    // The port has to be read before the listener is moved into the lambda.
    int port = listener->port();
    // The async policy forces a real thread; a deferred task would not start until get(), and the
    // client would wait for a reply that nobody sends. The lambda is mutable so that it can move
    // the listener onwards, and the ten-second deadline bounds a failed run.
    auto pending = std::async(std::launch::async, [l = std::move(*listener)]() mutable {
      return auth::receive_oauth_callback(std::move(l), nullptr, std::chrono::steady_clock::now() + 10s, kState);
    });
    // Nothing waits for the other thread to reach its accept. This relies on the port already
    // listening once bind has returned, so that the kernel queues the connection.
    int fd = connect_to(port);
    // The send that follows uses MSG_NOSIGNAL because writing to a connection the listener has
    // already closed would otherwise raise SIGPIPE and end the test process.
    EXPECT_GE(fd, 0);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Only the sending half is closed: the listener sees the end of the stream, even after an
    // empty request, while the reply can still be received.
    if (close_after_send) ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // Waiting here makes sure the callback has been handled completely before the port is tried
    // again.
    auto result = pending.get();
    // One connection per attempt: the listener is gone.
    EXPECT_LT(connect_to(port), 0);
    return {result, reply};
  }

  // Returns a connected socket that the caller must close, or -1 when the connection is refused;
  // in that case the socket is closed here.
  static int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

// The state comes before the code here, so the order of the parameters must not matter, and the
// header lines after the request line must not disturb the result.
TEST_F(Listener, AnswersTheCodeWithTheSuccessPage) {
  auto o = exchange(std::string("GET /?state=") + kState + "&code=4%2F0Ab HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(o.result.code, "4/0Ab");
  EXPECT_EQ(o.reply, auth::oauth_success_reply());
}

// An empty reply means the browser is told nothing when a callback is refused. The row with the
// byte 0xff also carries a wrong state, yet the encoding error is reported, so the text is
// validated before it is parsed.
TEST_F(Listener, RefusedCallbacksGetNoBytes) {
  struct Case {
    std::string request;
    std::string error;
  };
  const Case cases[] = {
      {"", "Invalid HTTP request"},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "No authorization code in callback"},
      {"GET /?error=access_denied HTTP/1.1\r\n", "Google sign-in was denied: access_denied"},
      {"GET /?code=c&state=other HTTP/1.1\r\n", "OAuth callback rejected: its state does not match this sign-in"},
      {"GET /?code=\xff&state=x HTTP/1.1\r\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto o = exchange(c.request);
    EXPECT_FALSE(o.result.code) << c.request;
    EXPECT_EQ(o.result.error, c.error) << c.request;
    EXPECT_EQ(o.reply, "") << c.request;
  }
}

// The request has no line break, so only the half-close in exchange marks its end.
TEST_F(Listener, LineEndedByTheStreamIsParsedAsItCame) {
  auto o = exchange(std::string("GET /?code=end&state=") + kState);
  EXPECT_EQ(o.result.code, "end");
}

// No client ever connects, so the call can run on this thread and returns after about 200 ms. The
// port must be closed after a timeout just as it is after an answer.
TEST_F(Listener, GivesUpAtTheDeadline) {
  std::string err;
  auto listener = auth::LoopbackListener::bind(&err);
  ASSERT_TRUE(listener);
  int port = listener->port();
  auto r = auth::receive_oauth_callback(std::move(*listener), nullptr, std::chrono::steady_clock::now() + 200ms, kState);
  EXPECT_EQ(r.error, "Failed to accept OAuth callback: no answer from the browser in time");
  EXPECT_LT(connect_to(port), 0);
}

// ---- the whole flow -------------------------------------------------------------------

class GoogleSignIn : public AuthTest {
 protected:
  // The base fixture goes first because the steps after it use its app and identity fake.
  // Environment variables are the channel to the browser, since xdg-open and its children inherit
  // them.
  void SetUp() override {
    AuthTest::SetUp();
    google_.export_endpoints();
    identity_.trust_google(&google_);
    // xdg-open with no desktop session opens $BROWSER.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION",
                          "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "DESKTOP_SESSION",
                          "XDG_SESSION_DESKTOP"}) {
      unsetenv(v);
    }
    setenv("BROWSER", PELD_STAND_IN_BROWSER, 1);
    // The page file sits beside the data directory and not in it: for a directory "x" it is
    // "x.page". It therefore stays out of the application's own files, and a test may replace the
    // directory with something else.
    page_ = app_.data_dir().parent_path() / (app_.data_dir().filename().string() + ".page");
    setenv("PELD_TEST_BROWSER_PAGE", page_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, and in several tests no page was ever written.
    std::filesystem::remove(page_, ec);
    AuthTest::TearDown();
  }

  Reply sign_in() { return call("auth_sign_in_google"); }

  FakeGoogleOAuth google_;
  std::filesystem::path page_;
};

// A single call covers the whole exchange, so afterwards the test compares the traces it left: the
// account at the identity fake, the page the browser saved, both requests seen by the Google fake,
// the stored record and the log.
TEST_F(GoogleSignIn, EndToEndThroughTheBrowser) {
  auto r = sign_in();
  ASSERT_TRUE(r.ok) << r.value;
  auto account = identity_.account_by_email("g.user@example.com");
  ASSERT_TRUE(account);
  // The uid is taken from the identity fake's account, so the test does not depend on how the fake
  // assigns it.
  EXPECT_EQ(r.value, json({{"uid", account->uid}, {"email", "g.user@example.com"}, {"display_name", "G User"},
                           {"provider", "google.com"}}));
  EXPECT_EQ(call("auth_get_user").value, r.value);
  EXPECT_EQ(read_file(page_), std::string(auth::oauth_success_page()));

  // The authorization request and the exchange belong together: same redirect, S256 pair.
  auto auth_query = google_.last_authorization();
  auto form = google_.last_token_form();
  EXPECT_EQ(auth_query["client_id"], "test-client-id");
  EXPECT_EQ(auth_query["scope"], "email profile openid");
  EXPECT_EQ(auth_query["access_type"], "offline");
  EXPECT_EQ(auth_query["prompt"], "consent");
  EXPECT_EQ(auth_query["state"].size(), 43u);
  // The redirect names the port of this attempt's listener, and OAuth requires the exchange to
  // repeat the redirect of the authorization request.
  EXPECT_EQ(form["redirect_uri"], auth_query["redirect_uri"]);
  EXPECT_EQ(form["client_secret"], "test-client-secret");
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"].rfind("4/0Ad-fake-code-", 0), 0u);

  auto saved = auth::load_stored_auth(app_).record;
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->provider, "google.com");
  EXPECT_EQ(saved->display_name, "G User");

  auto log = log_text();
  for (const char* line : {"Starting Google sign-in flow", "OAuth callback listening on http://127.0.0.1:",
                           "Received OAuth authorization code", "Google token exchange successful",
                           "Google sign-in successful for g.user@example.com"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // An empty string is found at position 0, so a secret that came back empty would fail this check
  // instead of passing unnoticed.
  for (const std::string& secret : {form["code"], form["code_verifier"], saved->refresh_token}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "leaked into the log";
  }
  // The code contains a slash, so a logged callback URL could hold it as "4%2F0Ad-fake-code-" and
  // escape the search for the plain code. This fragment is the same in both forms.
  EXPECT_EQ(log.find("fake-code"), std::string::npos);
}

// The two missing values are treated differently: the email becomes an empty string in both the
// reply and the stored record, while the display name stays null.
TEST_F(GoogleSignIn, AccountWithoutEmail) {
  google_.set_user({"42", std::nullopt, std::nullopt});
  auto r = sign_in();
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["email"], "");
  EXPECT_TRUE(r.value["display_name"].is_null());
  EXPECT_EQ(auth::load_stored_auth(app_).record->email, "");
  auto log = log_text();
  // The line break directly after the space shows that nothing, not even a placeholder, is logged
  // for the email.
  EXPECT_NE(log.find("Google sign-in successful for \n"), std::string::npos);
}

TEST_F(GoogleSignIn, FailuresLeaveAnEarlierSignInInPlace) {
  identity_.add_account("ada@example.com", "s3cret!");
  auto ada = call("auth_sign_in_email", {{"email", "ada@example.com"}, {"password", "s3cret!"}});
  ASSERT_TRUE(ada.ok);

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string want;
  };
  // The rows fail at successive stages of the flow. A refusal from the token endpoint is passed on
  // with its body whole, line breaks included, while the identity service's USER_DISABLED is
  // turned into a sentence. The command false exits with an error, so xdg-open finds no browser
  // that works and fails itself.
  const Case cases[] = {
      {"denied", [this] { google_.set_consent(FakeGoogleOAuth::Consent::Deny); },
       "Google sign-in was denied: access_denied"},
      {"forged state", [this] { google_.set_consent(FakeGoogleOAuth::Consent::WrongState); },
       "OAuth callback rejected: its state does not match this sign-in"},
      {"token endpoint refuses",
       [this] { google_.inject_token_reply(400, "{\n  \"error\": \"invalid_grant\",\n  \"error_description\": \"Bad Request\"\n}"); },
       "Google token exchange failed: {\n  \"error\": \"invalid_grant\",\n  \"error_description\": \"Bad Request\"\n}"},
      {"token reply without id_token", [this] { google_.inject_token_reply(200, R"({"access_token":"a"})"); },
       "error decoding response body"},
      {"token reply nested past the limit",
       [this] { google_.inject_token_reply(200, R"({"id_token":"t","x":)" + std::string(200'000, '[') + "}"); },
       "error decoding response body"},
      {"identity reply nested past the limit",
       [this] { identity_.inject_reply("/v1/accounts:signInWithIdp", 200, R"({"idToken":)" + std::string(200'000, '{')); },
       "error decoding response body"},
      {"identity service refuses",
       [this] { identity_.inject_reply("/v1/accounts:signInWithIdp", 400, R"({"error":{"code":400,"message":"USER_DISABLED"}})"); },
       "This account has been disabled"},
      {"browser cannot be opened", [] { setenv("BROWSER", "false", 1); }, "Failed to open browser: xdg-open exited with status 3"},
  };
  for (const auto& c : cases) {
    // Consent and browser settings persist between rows; without this reset the Deny of the first
    // row would hide the later failures. Injected replies are not cleared, so the table relies on
    // each of them serving one request.
    google_.set_consent(FakeGoogleOAuth::Consent::Approve);
    setenv("BROWSER", PELD_STAND_IN_BROWSER, 1);
    c.arrange();
    auto r = sign_in();
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.value, c.want) << c.what;
    // The earlier user has to survive both in memory and in the saved record, which the next line
    // reads back.
    EXPECT_EQ(call("auth_get_user").value, ada.value) << c.what;
    EXPECT_EQ(auth::load_stored_auth(app_).record->email, "ada@example.com") << c.what;
  }
}

// The client ID is empty, and the check for it must come before the listener is bound and before
// the browser is opened.
TEST_F(GoogleSignIn, NotConfiguredStartsNothing) {
  app_.set_auth_state(auth::new_auth_state("test-api-key", "", "test-client-secret"));
  auto r = sign_in();
  EXPECT_EQ(r.value, "Google sign-in is not configured: GOOGLE_CLIENT_ID is missing");
  EXPECT_EQ(google_.last_authorization_target(), "");
  EXPECT_EQ(log_text().find("OAuth callback listening"), std::string::npos);
}

TEST_F(GoogleSignIn, GivesUpWhenTheBrowserNeverComesBack) {
  setenv("BROWSER", "true", 1);  // "opens" and shows nothing
  // The flow is called directly and not through the command, because this way the test can pass
  // its own 300 ms limit.
  auto r = run_task(auth::sign_in_with_google(app_, app_.auth_state(), {300ms}));
  EXPECT_FALSE(r.user);
  EXPECT_EQ(r.error, "Failed to accept OAuth callback: no answer from the browser in time");
}

// A plain file placed where the data directory belongs makes saving impossible. The parent is
// created first because ofstream creates no directories. The command reports the failed save, but
// the user is already installed in memory, so auth_get_user still answers with the Google account.
TEST_F(GoogleSignIn, FailedSaveRejectsButSignsIn) {
  std::filesystem::create_directories(app_.data_dir().parent_path());
  { std::ofstream(app_.data_dir()) << "x"; }
  auto r = sign_in();
  std::filesystem::remove(app_.data_dir());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(call("auth_get_user").value["provider"], "google.com");
}

}  // namespace
}  // namespace peld::testing

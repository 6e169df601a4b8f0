// The agent proxy against the fake gateway.
#include "rest_fixture.h"
#include "support/loopback_listener.h"
#include "support/silent_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace peld::testing {
namespace {

using nlohmann::json;

// The body travels as a JSON string holding the text to send, not as a nested object, so the tests
// can compare it byte for byte with what the gateway received. The default null means no body,
// which reaches the gateway as an empty one.
json proxy(const std::string& method, const std::string& path, json body = nullptr) {
  return {{"method", method}, {"path", path}, {"body", body}};
}

TEST_F(RestTest, TheProxySendsTheMethodPathAndBodyAsGiven) {
  struct Case {
    json call;
    std::string base_suffix;
    std::string method, target;
    std::string body;
  };
  // Content-Length has to count bytes, not characters: this text has 17 characters but 19 bytes,
  // because the two accented letters take two bytes each.
  const std::string utf8_bytes = "{\"name\":\"Caf\xC3\xA9 \xC3\xBC\"}";
  // Method names are matched without regard to case, and by Unicode rules: the bytes C5 BF are the
  // long s, whose capital is a plain S, so that spelling still arrives as POST. Paths and queries,
  // including the escape %20, must arrive untouched.
  const Case cases[] = {
      {proxy("GET", "/api/agents"), "", "GET", "/api/agents", ""},
      {proxy("get", "/api/agents?limit=5&x=%20y"), "/", "GET", "/api/agents?limit=5&x=%20y", ""},
      {proxy("Post", "/api/agents/generate", R"({"name":"A"})"), "///", "POST", "/api/agents/generate", R"({"name":"A"})"},
      {proxy("delete", "/api/agents/agent-9"), "", "DELETE", "/api/agents/agent-9", ""},
      {proxy("PUT", "/api/agents/agent-9", utf8_bytes), "", "PUT", "/api/agents/agent-9", utf8_bytes},
      {proxy("GET", "/api/creator/sessions/s1", R"({"a":1})"), "", "GET", "/api/creator/sessions/s1", R"({"a":1})"},
      {proxy("po\xC5\xBFt", "/api/creator/message", "{}"), "", "POST", "/api/creator/message", "{}"},
      {proxy("GET", "/api/"), "", "GET", "/api/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.dump());
    gw_.clear_requests();
    auto a = args(c.call);
    // Slashes at the end of the base address have to be dropped before the path is added;
    // otherwise "///" would reach the gateway as a part of the target.
    a["gatewayUrl"] = gw_.url() + c.base_suffix;
    auto r = call("agent_api_call", a);
    ASSERT_TRUE(r.ok) << r.value;
    auto reqs = gw_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(own_headers(reqs[0]), (Headers{{"Authorization", "Bearer tok-123"},
                                             {"Content-Type", "application/json"},
                                             {"Content-Length", std::to_string(c.body.size())}}));
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

TEST_F(RestTest, TheProxyAnswersEveryStatusWithItsBody) {
  struct Case {
    int status;
    std::string body, content_type;
    std::string want_body;
  };
  // An error status is still a successful call; the window reads the status itself. Bodies become
  // UTF-8 by their declared charset: 0x93 in windows-1252 is a left curly quote. With no charset
  // given, a byte that is not valid UTF-8, such as 0xFF, becomes the replacement character.
  const Case cases[] = {
      {200, R"([{"id":"a"}])", "application/json", R"([{"id":"a"}])"},
      {201, "", "application/json", ""},
      {404, R"({"error":"Agent not found"})", "application/json", R"({"error":"Agent not found"})"},
      {500, "Internal error", "text/plain", "Internal error"},
      {503, "<html>down</html>", "text/html; charset=windows-1252", "<html>down</html>"},
      {400, "\x93quoted\x94", "text/plain; charset=windows-1252", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {400, "bad \xFF byte", "text/plain", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    CannedReply reply;
    reply.status = c.status;
    reply.body = c.body;
    reply.content_type = c.content_type;
    gw_.set_reply("GET", "/api/agents", reply);
    auto r = call("agent_api_call", args(proxy("GET", "/api/agents")));
    ASSERT_TRUE(r.ok) << r.value;
    // dump() throws on a string that is not valid UTF-8, so this comparison also fails if a raw
    // byte of the reply gets through undecoded.
    EXPECT_EQ(r.value.dump(), json({{"status", c.status}, {"body", c.want_body}}).dump());
  }
}

TEST_F(RestTest, TheProxyRefusesPathsOutsideApiAndMethodsItDoesNotSpeak) {
  struct Case {
    json call;
    std::string error;
  };
  const std::string only_api = "Only /api/ paths are allowed";
  // The prefix is compared with its case and its closing slash, so "/api" alone is refused. Dot
  // segments count in their escaped forms too, with either case of the hex digits, and %2F and the
  // backslash count as separators. Method errors repeat the name as it was given, with its case
  // and trailing space.
  const Case cases[] = {
      {proxy("GET", "/api"), only_api},
      {proxy("GET", "/apis/x"), only_api},
      {proxy("GET", "api/agents"), only_api},
      {proxy("GET", "/API/agents"), only_api},
      {proxy("GET", ""), only_api},
      // A path that passes the prefix check must not climb out of it.
      {proxy("GET", "/api/../admin"), only_api},
      {proxy("GET", "/api/./agents"), only_api},
      {proxy("GET", "/api/agents/.."), only_api},
      {proxy("GET", "/api/%2e%2e/admin"), only_api},
      {proxy("GET", "/api/%2E%2e/admin"), only_api},
      {proxy("GET", "/api/.%2E/admin"), only_api},
      {proxy("GET", "/api/agents%2F..%2Fadmin"), only_api},
      {proxy("GET", "/api/a\\..\\admin"), only_api},
      {proxy("patch", "/api/agents"), "Unsupported method: patch"},
      {proxy("HEAD", "/api/agents"), "Unsupported method: HEAD"},
      {proxy("OPTIONS", "/api/agents"), "Unsupported method: OPTIONS"},
      {proxy("GET ", "/api/agents"), "Unsupported method: GET "},
      {proxy("G\xC3\x89T", "/api/agents"), "Unsupported method: G\xC3\x89T"},
  };
  for (const auto& c : cases) {
    auto r = call("agent_api_call", args(c.call));
    EXPECT_FALSE(r.ok) << c.call.dump();
    EXPECT_EQ(r.value, c.error) << c.call.dump();
  }
  // The refusals have to come before anything is sent, so the gateway must have seen no request
  // from the whole table.
  EXPECT_TRUE(gw_.requests().empty());
}

TEST_F(RestTest, TheProxyDotsThatAreNotSegmentsPass) {
  // A segment is refused for being exactly "." or "..", so dots inside a longer name pass, and so
  // do three dots. What follows the question mark is a query, not a path, and its "/../" climbs
  // nowhere.
  for (const char* path : {"/api/agents/a..b", "/api/agents/...", "/api/agents?x=/../y", "/api/.well"}) {
    auto r = call("agent_api_call", args(proxy("GET", path)));
    EXPECT_TRUE(r.ok) << path << " " << r.value;
  }
}

TEST_F(RestTest, TheProxyHasNoOverallTimeOut) {
  CannedReply slow;
  slow.body = "[]";
  // The connection itself is made at once and just the answer is late, so this delay does not run
  // into the bound on connecting, which the tests set to 1.5 s.
  slow.delay_ms = 2500;  // beyond every shortened bound of the other commands
  gw_.set_reply("GET", "/api/agents", slow);
  auto r = call("agent_api_call", args(proxy("GET", "/api/agents")));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["status"], 200);
}

// A listener whose queue is full and never accepted: further connections hang unanswered,
// like a gateway behind a firewall that drops them.
class FullListener {
 public:
  FullListener() {
    const auto listener = peld::testing::listen_on_loopback(0);
    fd_ = listener.fd;
    port_ = listener.port;
    sockaddr_in addr = listener.address;
    for (int i = 0; i < 4; ++i) {
      // Non-blocking sockets let connect() return at once even when the queue is already full. Its
      // result is ignored, because a finished connection and a pending one both help to keep the
      // queue occupied.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  // The sockets stay open for the life of the object, because they are what holds the places in
  // the queue.
  std::vector<int> fillers_;
};

TEST_F(RestTest, TheProxyGivesUpOnAConnectionThatCannotBeMade) {
  FullListener unreachable;
  // The configured gateway has to be changed along with the argument: a call whose gatewayUrl
  // differs from it is refused before any connection is tried, and the time-out would not be
  // reached.
  setenv("PELD_GATEWAY_URL", unreachable.url().c_str(), 1);
  auto a = args(proxy("GET", "/api/agents"));
  a["gatewayUrl"] = unreachable.url();
  auto r = call("agent_api_call", a);  // the test's bound is 1.5 s; without one it would hang
  EXPECT_FALSE(r.ok);
  // rfind with position 0 can match at the very start alone, so this is a test for the prefix. The
  // rest of the message comes from the HTTP layer and is not fixed here.
  EXPECT_EQ(r.value.get<std::string>().rfind("HTTP request failed: ", 0), 0u) << r.value;
  // Leaving out the first letter accepts both "Timeout" and "timeout".
  EXPECT_NE(r.value.get<std::string>().find("imeout"), std::string::npos) << r.value;
}

TEST_F(RestTest, TheProxyRejectsWhatItCannotSendOrRead) {
  auto a = args(proxy("GET", "/api/agents"));
  // The temporary gateway lives until the end of this statement, so the port was really in use but
  // is closed by the time of the call, and the connection is refused.
  a["gatewayUrl"] = "http://127.0.0.1:" + std::to_string(FakeRestGateway().port());  // closed again at once
  setenv("PELD_GATEWAY_URL", a["gatewayUrl"].get<std::string>().c_str(), 1);
  auto r = call("agent_api_call", a);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>().rfind("HTTP request failed: ", 0), 0u) << r.value;
  // The remaining steps need the running gateway as the configured one again; the foreign
  // addresses below are foreign by comparison with it.
  setenv("PELD_GATEWAY_URL", gw_.url().c_str(), 1);

  CannedReply broken;
  broken.chunks = std::vector<RestChunk>{{"[{\"id\":", 0}};
  // The status and headers arrive before the connection breaks, so the failure falls into reading
  // the body and gets a different prefix from one in sending the request.
  broken.drop = true;
  gw_.set_reply("GET", "/api/agents", broken);
  r = call("agent_api_call", args(proxy("GET", "/api/agents")));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>().rfind("Failed to read response: ", 0), 0u) << r.value;

  for (const std::string url : {"http://127.0.0.1:1", "file:///etc/passwd", ""}) {
    auto foreign = args(proxy("GET", "/api/agents"));
    foreign["gatewayUrl"] = url;
    r = call("agent_api_call", foreign);
    EXPECT_FALSE(r.ok) << url;
    EXPECT_EQ(r.value.get<std::string>().rfind("HTTP request failed: ", 0), 0u) << r.value;
  }
  auto bad_token = args(proxy("GET", "/api/agents"));
  // Written into a header as it is, the line break would end the Authorization line and start a
  // header of the caller's choosing. The token is therefore refused before sending.
  bad_token["token"] = "a\r\nX-Evil: 1";
  r = call("agent_api_call", bad_token);
  EXPECT_EQ(r.value, "HTTP request failed: the token holds a control character");
  EXPECT_EQ(gw_.requests().size(), 1u);  // only the broken read above
}

TEST_F(RestTest, ARedirectedPostCarriesOnlyTheHeadersOfWhatItBecame) {
  struct Case {
    int status;
    std::string method;      // of the second request
    bool keeps_body;
  };
  // After 301, 302 and 303 the POST goes on as a GET without its body; 307 and 308 repeat the
  // method and the body unchanged.
  const Case cases[] = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "POST", true}, {308, "POST", true},
  };
  const std::string body = R"({"name":"A"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    gw_.clear_requests();
    CannedReply moved;
    moved.status = c.status;
    moved.headers = {{"Location", "/api/agents/landed"}};
    gw_.set_reply("POST", "/api/agents/generate", moved, 1);
    CannedReply landed;
    landed.body = "{}";
    gw_.set_reply(c.method, "/api/agents/landed", landed, 1);
    // Without the program's own bound: a server waiting for a body that never comes would
    // hold the call until the test's own bound ends it.
    auto r = call("agent_api_call", args(proxy("POST", "/api/agents/generate", body)));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["status"], 200);
    auto reqs = gw_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, c.method);
    EXPECT_EQ(reqs[1].target, "/api/agents/landed");
    if (c.keeps_body) {
      EXPECT_EQ(own_headers(reqs[1]), own_headers(reqs[0]));
      EXPECT_EQ(reqs[1].body, body);
    } else {
      // Content-Type and Content-Length describe a body that is no longer sent, so they must go
      // with it. The token stays because the redirect leads to the same gateway.
      EXPECT_EQ(own_headers(reqs[1]), (Headers{{"Authorization", "Bearer tok-123"}}));
      EXPECT_EQ(reqs[1].body, "");
    }
  }
}

TEST_F(RestTest, StalledCallsHoldNoThread) {
  SilentServer stalled;
  setenv("PELD_GATEWAY_URL", stalled.url().c_str(), 1);
  auto a = args(proxy("GET", "/api/agents"));
  a["gatewayUrl"] = stalled.url();
  std::mutex m;
  std::condition_variable cv;
  std::vector<Reply> replies;
  auto send = [&] {
    commands::dispatch_command(app_, "agent_api_call", a, [&](bool ok, const nlohmann::json& v) {
      // The answers may come on a different thread from the one that waits below, so the list is
      // changed and read under the mutex.
      std::lock_guard lk(m);
      replies.push_back({ok, v});
      cv.notify_all();
    });
  };
  // One call first, so that everything the program starts once is running.
  send();
  ASSERT_TRUE(stalled.wait_for_requests(1, std::chrono::seconds(20)));
  // Counting after the first call takes lazily started threads into the baseline. With one thread
  // per waiting call, the 40 calls that follow would raise the count to before + 40.
  const int before = thread_count();
  for (int i = 0; i < 40; ++i) send();
  ASSERT_TRUE(stalled.wait_for_requests(41, std::chrono::seconds(20)));
  EXPECT_EQ(thread_count(), before);

  // The gateway going away answers every call.
  stalled.hang_up();
  std::unique_lock lk(m);
  // The predicate is checked before the first wait, so answers that came in between hang_up() and
  // this line are not missed. 41 is the first call plus the 40 of the loop.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return replies.size() == 41; }));
  for (auto& r : replies) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value.get<std::string>().rfind("HTTP request failed: ", 0), 0u) << r.value;
  }
}

}  // namespace
}  // namespace peld::testing

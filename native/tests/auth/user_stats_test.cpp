// fetch_user_stats against a loopback gateway.
#include "auth/user_stats.h"

#include "auth_fixture.h"

#include <httplib.h>

namespace peld::testing {
namespace {

using nlohmann::json;

// The gateway's statistics route, answering whatever the test sets.
class StatsGateway {
 public:
  // The server is bound before its thread starts, so port_ is known and base() is valid as soon as
  // the constructor returns. The wait for is_running() means that a test cannot send a request, or
  // destroy the object, before the server listens.
  explicit StatsGateway(std::string host = "127.0.0.1") : host_(std::move(host)) {
    // Matches any path, so a wrongly joined URL is recorded and shows up in paths() instead of
    // vanishing in a 404.
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's own threads while the test changes the answer and reads the
      // records, hence the lock here and in the accessors.
      std::lock_guard lk(m_);
      paths_.push_back(req.path);
      // The marker keeps a missing header apart from one that is present but empty.
      authorizations_.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>");
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port(host_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StatsGateway() {
    // Makes listen_after_bind return; without it the join would wait for ever. Joining here also
    // ends the thread before the members it uses are destroyed.
    server_.stop();
    thread_.join();
  }
  // Ends in a slash; the joining test strips it to get the bare form.
  std::string base() const { return "http://" + host_ + ":" + std::to_string(port_) + "/"; }
  void answer(int status, std::string body) {
    std::lock_guard lk(m_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<std::string> paths() {
    std::lock_guard lk(m_);
    return paths_;
  }
  std::vector<std::string> authorizations() {
    std::lock_guard lk(m_);
    return authorizations_;
  }

 private:
  std::string host_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex m_;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<std::string> paths_, authorizations_;
};

json stats(std::int64_t streak, std::int64_t saved, std::int64_t words) {
  return {{"streak", streak}, {"total_time_saved_ms", saved}, {"total_words", words}};
}

TEST(UserStatsBody, MembersThatAreNotSigned64BitIntegersReadAsZero) {
  struct Case {
    const char* body;
    json want;
  };
  // Only JSON integers count: 3.0 and 1e2 parse as floating point and read as zero. The largest
  // signed value, 9223372036854775807, is kept and one more gives zero, not a wrapped negative.
  // Each member is judged alone, so -7 survives beside missing neighbours. An array, an empty body
  // or plain text gives three zeros.
  const Case cases[] = {
      {R"({"streak":3,"total_time_saved_ms":120000,"total_words":512,"plan":"pro"})", stats(3, 120000, 512)},
      {R"({"streak":3})", stats(3, 0, 0)},
      {R"({"streak":3.0})", stats(0, 0, 0)},
      {R"({"streak":1e2})", stats(0, 0, 0)},
      {R"({"total_words":-7})", stats(0, 0, -7)},
      {R"({"streak":"3","total_words":null,"total_time_saved_ms":true})", stats(0, 0, 0)},
      {R"({"streak":9223372036854775807})", stats(9223372036854775807, 0, 0)},
      {R"({"streak":9223372036854775808})", stats(0, 0, 0)},
      {R"({"streak":-9223372036854775808})", stats(std::numeric_limits<std::int64_t>::min(), 0, 0)},
      {R"([{"streak":3}])", stats(0, 0, 0)},
      {"", stats(0, 0, 0)},
      {"plain text", stats(0, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::user_stats_json(auth::read_user_stats(c.body)), c.want) << c.body;
}

class UserStats : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // Done after the base set-up. The gateway is a member and so was already listening before
    // SetUp ran.
    setenv("PELD_GATEWAY_URL", gateway_.base().c_str(), 1);
  }
  void sign_in() {
    identity_.add_account("ada@example.com", "s3cret!");
    // A failure here ends only this helper; the calling test goes on and fails at its own checks.
    ASSERT_TRUE(call("auth_sign_in_email", {{"email", "ada@example.com"}, {"password", "s3cret!"}}).ok);
  }
  StatsGateway gateway_;
};

TEST_F(UserStats, SignedOutRejectsWithoutARequest) {
  auto r = call("fetch_user_stats");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Not signed in");
  // The refusal must come before the network is touched, not from the gateway's answer.
  EXPECT_TRUE(gateway_.paths().empty());
}

TEST_F(UserStats, AnswersTheGatewayFiguresWithTheBearerToken) {
  sign_in();
  gateway_.answer(200, R"({"streak":4,"total_time_saved_ms":60000,"total_words":-2})");
  auto r = call("fetch_user_stats");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, stats(4, 60000, -2));
  // The list holds one entry, so a second request or a retry would fail this as well.
  EXPECT_EQ(gateway_.paths(), std::vector<std::string>{"/api/subscription/status"});
  EXPECT_EQ(gateway_.authorizations(),
            std::vector<std::string>{"Bearer " + app_.auth_state().tokens.get()->id_token});
}

TEST_F(UserStats, WithoutATokenTheRequestGoesOutBare) {
  sign_in();
  // Ages the id token past its life, and the next line points the refresh at a port where nothing
  // listens, so no usable token can be had.
  clock_.advance(std::chrono::hours(2));
  setenv("PELD_SECURE_TOKEN_URL", "http://127.0.0.1:1", 1);
  gateway_.answer(401, R"({"error":"unauthorized"})");
  auto r = call("fetch_user_stats");
  // A refused request still answers with zeros; the 401 appears only in the log.
  EXPECT_EQ(r.value, stats(0, 0, 0));
  EXPECT_EQ(gateway_.authorizations(), std::vector<std::string>{"<none>"});
  EXPECT_NE(log_text().find("fetch_user_stats: gateway failed: 401 Unauthorized"), std::string::npos);
}

TEST_F(UserStats, FailuresGiveZerosAndAWarning) {
  sign_in();
  // Well-formed JSON nested 500,000 arrays deep: a parser that recurses without a limit would
  // overflow the stack. The streak of 5 must not come through, so the whole body is given up and
  // not just the deep member.
  const std::string deep = R"({"streak":5,"x":)" + std::string(500'000, '[') + std::string(500'000, ']') + "}";
  struct Case {
    const char* what;
    std::string base;
    int status;
    const char* body;
    const char* warning;  // nullptr: no line
  };
  // A transport or status failure logs a warning. A 200 whose body cannot be used logs nothing,
  // and the answer is zeros either way.
  const Case cases[] = {
      {"server error", gateway_.base(), 500, "{}", "WARN  peld::auth] fetch_user_stats: gateway failed: 500 Internal Server Error"},
      {"no route", gateway_.base(), 404, "{}", "fetch_user_stats: gateway failed: 404 Not Found"},
      {"gateway down", "http://127.0.0.1:1/", 200, "{}", "WARN  peld::auth] fetch_user_stats: gateway error: "},
      {"empty base", "", 200, "{}", "fetch_user_stats: gateway error: "},
      {"not json", gateway_.base(), 200, "<html>", nullptr},
      {"nested past the limit", gateway_.base(), 200, deep.c_str(), nullptr},
  };
  for (const auto& c : cases) {
    setenv("PELD_GATEWAY_URL", c.base.c_str(), 1);
    gateway_.answer(c.status, c.body);
    // Remembers the log's length, so only lines written by this call are searched and an earlier
    // case's warning cannot satisfy a later one.
    auto before = log_text().size();
    auto r = call("fetch_user_stats");
    EXPECT_TRUE(r.ok) << c.what;
    EXPECT_EQ(r.value, stats(0, 0, 0)) << c.what;
    auto lines = log_text().substr(before);
    if (c.warning) {
      EXPECT_NE(lines.find(c.warning), std::string::npos) << c.what << ": " << lines;
    } else {
      EXPECT_EQ(lines.find("fetch_user_stats"), std::string::npos) << c.what;
    }
  }
}

TEST_F(UserStats, BaseAndPathAreJoinedWhateverTheSlash) {
  sign_in();
  auto root = gateway_.base();
  root.pop_back();  // "http://127.0.0.1:N", as the README writes it
  struct Case {
    std::string base;
    std::string path;
  };
  // Any run of trailing slashes collapses to one, and a path already in the base is kept: with /v2
  // or /v2/ the request goes to /v2/api/subscription/status.
  const Case cases[] = {
      {root, "/api/subscription/status"},
      {root + "/", "/api/subscription/status"},
      {root + "//", "/api/subscription/status"},
      {root + "/v2", "/v2/api/subscription/status"},
      {root + "/v2/", "/v2/api/subscription/status"},
  };
  for (const auto& c : cases) {
    setenv("PELD_GATEWAY_URL", c.base.c_str(), 1);
    gateway_.answer(200, R"({"streak":1})");
    auto before = gateway_.paths().size();
    auto r = call("fetch_user_stats");
    EXPECT_EQ(r.value, stats(1, 0, 0)) << c.base;
    auto paths = gateway_.paths();
    // Fatal, so that back() is not used on an empty list and an older path is not mistaken for
    // this call's.
    ASSERT_EQ(paths.size(), before + 1) << c.base;
    EXPECT_EQ(paths.back(), c.path) << c.base;
  }
}

TEST_F(UserStats, PlainHttpCarriesTheTokenOnlyToAnExactLoopbackHost) {
  sign_in();
  // 127.0.0.2 is this machine too, but not a name the rule trusts: the request goes out as
  // https, so the plain server never reads a token.
  StatsGateway other("127.0.0.2");
  setenv("PELD_GATEWAY_URL", other.base().c_str(), 1);
  auto r = call("fetch_user_stats");
  EXPECT_EQ(r.value, stats(0, 0, 0));
  // The handler never ran, so neither the token nor the request path was sent in the clear.
  EXPECT_TRUE(other.authorizations().empty());
  EXPECT_NE(log_text().find("fetch_user_stats: gateway error: "), std::string::npos);

  for (const char* host : {"localhost", "127.0.0.1"}) {
    StatsGateway loopback(host);
    setenv("PELD_GATEWAY_URL", loopback.base().c_str(), 1);
    call("fetch_user_stats");
    // One recorded request shows that plain http was kept for this name; an upgrade to https would
    // have left the list empty, as above.
    EXPECT_EQ(loopback.authorizations().size(), 1u) << host;
  }
}

}  // namespace
}  // namespace peld::testing

// The connection commands against the fake gateway: what goes out, what comes back.
#include "rest_fixture.h"
#include "support/peak_memory.h"

namespace peld::testing {
namespace {

using nlohmann::json;

// Builds a reply with no headers of its own beyond the type. The JSON default means that tests
// about charsets or HTML must name their type themselves.
CannedReply body(int status, std::string text, std::string content_type = "application/json") {
  CannedReply r;
  r.status = status;
  r.body = std::move(text);
  r.content_type = std::move(content_type);
  return r;
}

// Checks the whole wire form of each request: verb, escaped target, headers and body. A change in
// any of them is a change of the contract with the gateway, even if the reply would still be read
// correctly.
TEST_F(RestTest, EachCommandSendsItsExactRequest) {
  struct Case {
    const char* command;
    json extra;
    std::string method, target;
    Headers headers;
    std::string body;
  };
  const Headers bearer = {{"Authorization", "Bearer tok-123"}};
  // A POST without a body still announces a length of 0 and names no content type.
  const Headers empty_post = {{"Authorization", "Bearer tok-123"}, {"Content-Length", "0"}};
  // The length is that of {"app":"DISCORD"}, 17 bytes; the disconnect case below sends "linear",
  // one letter less, and so lists its own headers with 16.
  const Headers json_post = {{"Authorization", "Bearer tok-123"}, {"Content-Type", "application/json"},
                             {"Content-Length", "17"}};
  // In the last case the percent signs of "%2e%2e" are themselves escaped to %25, so a server that
  // decodes once gets the literal text back and not two dots. The phone number's plus sign becomes
  // %2B for a similar reason: left bare in a query, it is commonly read as a space.
  const Case cases[] = {
      {"composio_connect", {{"app", "DISCORD"}}, "POST", "/api/integrations/composio/connect", json_post,
       R"({"app":"DISCORD"})"},
      {"composio_disconnect", {{"app", "linear"}}, "POST", "/api/integrations/composio/disconnect",
       {{"Authorization", "Bearer tok-123"}, {"Content-Type", "application/json"}, {"Content-Length", "16"}},
       R"({"app":"linear"})"},
      {"composio_list_apps", json::object(), "GET", "/api/integrations/composio/apps", bearer, ""},
      {"integration_start_auth", {{"service", "gmail"}}, "POST", "/api/integrations/gmail/auth", empty_post, ""},
      {"integration_check_status", {{"service", "tavily"}}, "GET", "/api/integrations/tavily/status", bearer, ""},
      {"integration_disconnect", {{"service", "whatsapp"}}, "POST", "/api/integrations/whatsapp/disconnect", empty_post,
       ""},
      {"whatsapp_start_qr", json::object(), "POST", "/api/integrations/whatsapp/qr", empty_post, ""},
      {"whatsapp_pair_phone", {{"phone", "+49 151 2345"}}, "POST",
       "/api/integrations/whatsapp/pair-phone?phone=%2B49%20151%202345", empty_post, ""},
      // A service name is one path segment, whatever it holds.
      {"integration_start_auth", {{"service", "a/b?c#d"}}, "POST", "/api/integrations/a%2Fb%3Fc%23d/auth", empty_post,
       ""},
      {"integration_check_status", {{"service", "%2e%2e"}}, "GET", "/api/integrations/%252e%252e/status", bearer, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.target);
    // The fake gateway gathers requests across the loop, so without this the count of one below
    // would fail from the second case on.
    gw_.clear_requests();
    auto r = call(c.command, args(c.extra));
    EXPECT_TRUE(r.ok) << r.value;
    auto reqs = gw_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    // Both sides are vectors of pairs, so the order of the headers is checked along with their
    // names and values.
    EXPECT_EQ(own_headers(reqs[0]), c.headers);
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

// An empty token is passed on as it is: the header stays, with nothing after the space, and the
// gateway decides what to answer.
TEST_F(RestTest, AnEmptyTokenStillSendsTheBearerHeader) {
  call("composio_list_apps", args({{"token", ""}}));
  auto reqs = gw_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer ");
}

// The command's path is appended to the base without tidying, so "/" plus "/api/..." gives the
// double slash seen here.
TEST_F(RestTest, ATrailingSlashOfTheBaseIsKept) {
  call("composio_list_apps", args({{"gatewayUrl", gw_.url() + "/"}}));
  auto reqs = gw_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "//api/integrations/composio/apps");
}

// Once a 2xx body has parsed as JSON, a missing or mistyped field does not fail the command but
// turns into null, false, "unknown" or an empty list, depending on the field. The disconnect
// commands do not even need JSON.
TEST_F(RestTest, RepliesAreReadLeniently) {
  struct Case {
    const char* command;
    json extra;
    std::string path;
    std::string reply;
    json want;
    // Derives the verb under which the reply must be registered: the two commands that read are
    // GET, the others in the table are POST. A new GET command in the table has to be added here
    // too. The std::string wrapping makes this a comparison of text and not of pointers.
    std::string method() const {
      return std::string(command) == "composio_list_apps" || std::string(command) == "integration_check_status" ? "GET"
                                                                                                             : "POST";
    }
  };
  // The apps list is all or nothing: if one entry lacks "connected" or holds it as "true" or 1,
  // the whole list comes back empty, good entries included. An entry may also be a two-element
  // array read by position, as ["LINEAR",false], but a third element spoils it. Duplicate names
  // are kept in order, and unknown keys such as "icon" are dropped.
  const Case cases[] = {
      {"composio_connect", {{"app", "DISCORD"}}, "/api/integrations/composio/connect",
       R"({"url":"https://auth.example/x","connection_id":"c1","extra":1})",
       {{"url", "https://auth.example/x"}, {"connection_id", "c1"}}},
      {"composio_connect", {{"app", "DISCORD"}}, "/api/integrations/composio/connect", R"({"url":5,"connection_id":"c1"})",
       {{"url", nullptr}, {"connection_id", "c1"}}},
      {"composio_connect", {{"app", "DISCORD"}}, "/api/integrations/composio/connect", R"({"url":"u"})",
       {{"url", "u"}, {"connection_id", nullptr}}},
      {"composio_connect", {{"app", "DISCORD"}}, "/api/integrations/composio/connect", R"(["u"])",
       {{"url", nullptr}, {"connection_id", nullptr}}},
      {"composio_disconnect", {{"app", "DISCORD"}}, "/api/integrations/composio/disconnect", "not json",
       {{"disconnected", true}}},
      {"composio_disconnect", {{"app", "DISCORD"}}, "/api/integrations/composio/disconnect", "", {{"disconnected", true}}},
      {"composio_list_apps", json::object(), "/api/integrations/composio/apps",
       R"({"apps":[{"name":"DISCORD","connected":true,"icon":"x"},["LINEAR",false],{"name":"DISCORD","connected":false}]})",
       {{"apps", json::array({{{"name", "DISCORD"}, {"connected", true}}, {{"name", "LINEAR"}, {"connected", false}},
                              {{"name", "DISCORD"}, {"connected", false}}})}}},
      {"composio_list_apps", json::object(), "/api/integrations/composio/apps", R"({"apps":null})",
       {{"apps", json::array()}}},
      {"composio_list_apps", json::object(), "/api/integrations/composio/apps", R"({})", {{"apps", json::array()}}},
      {"composio_list_apps", json::object(), "/api/integrations/composio/apps", R"([1,2])", {{"apps", json::array()}}},
      {"composio_list_apps", json::object(), "/api/integrations/composio/apps",
       R"({"apps":[{"name":"A","connected":true},{"name":"B"},{"name":"C","connected":false}]})",
       {{"apps", json::array()}}},
      {"composio_list_apps", json::object(), "/api/integrations/composio/apps",
       R"({"apps":[{"name":"A","connected":"true"}]})", {{"apps", json::array()}}},
      {"composio_list_apps", json::object(), "/api/integrations/composio/apps", R"({"apps":[{"name":"A","connected":1}]})",
       {{"apps", json::array()}}},
      {"composio_list_apps", json::object(), "/api/integrations/composio/apps", R"({"apps":[["A",true,1]]})",
       {{"apps", json::array()}}},
      {"integration_start_auth", {{"service", "gmail"}}, "/api/integrations/gmail/auth", R"({"url":null})",
       {{"url", nullptr}}},
      {"integration_start_auth", {{"service", "gmail"}}, "/api/integrations/gmail/auth", R"([])", {{"url", nullptr}}},
      {"integration_check_status", {{"service", "gmail"}}, "/api/integrations/gmail/status", R"({"connected":true})",
       {{"connected", true}}},
      {"integration_check_status", {{"service", "gmail"}}, "/api/integrations/gmail/status", R"({"connected":"true"})",
       {{"connected", false}}},
      {"integration_check_status", {{"service", "gmail"}}, "/api/integrations/gmail/status", R"({"connected":1})",
       {{"connected", false}}},
      {"integration_disconnect", {{"service", "gmail"}}, "/api/integrations/gmail/disconnect", "", {{"disconnected", true}}},
      {"whatsapp_start_qr", json::object(), "/api/integrations/whatsapp/qr", R"({"event":"qr","qr_image":"data:x"})",
       {{"event", "qr"}, {"qr_image", "data:x"}, {"error", nullptr}}},
      {"whatsapp_pair_phone", {{"phone", "123"}}, "/api/integrations/whatsapp/pair-phone",
       R"({"event":"code","code":"ABCD-EFGH"})", {{"event", "code"}, {"code", "ABCD-EFGH"}, {"error", nullptr}}},
      {"whatsapp_pair_phone", {{"phone", "123"}}, "/api/integrations/whatsapp/pair-phone", R"({"event":7,"error":"busy"})",
       {{"event", "unknown"}, {"code", nullptr}, {"error", "busy"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.reply);
    gw_.set_reply(c.method(), c.path, body(200, c.reply));
    auto r = call(c.command, args(c.extra));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value.dump(), c.want.dump());  // keys in the record's order
  }
}

// Leniency ends where the body is no JSON at all: empty, HTML or cut short. The status command
// rejects here too, although it answers "not connected" for a failure status, because a 2xx
// promises a readable answer.
TEST_F(RestTest, A2xxBodyThatIsNotJsonFailsTheDataCommands) {
  for (const char* bad : {"", "<html>", "{\"url\":"}) {
    gw_.set_reply("POST", "/api/integrations/composio/connect", body(200, bad));
    gw_.set_reply("GET", "/api/integrations/gmail/status", body(200, bad));
    // Deduction turns both command literals into const char*, which gives the pairs one type, as a
    // braced list in a range-for needs.
    for (auto [command, extra] : {std::pair{"composio_connect", json{{"app", "X"}}},
                                  std::pair{"integration_check_status", json{{"service", "gmail"}}}}) {
      auto r = call(command, args(extra));
      EXPECT_FALSE(r.ok) << command << " " << bad;
      // rfind with position 0 can match only at the start, so this is a prefix test; the parser's
      // own wording after the prefix is left open.
      EXPECT_EQ(r.value.get<std::string>().rfind("Failed to parse response: ", 0), 0u) << r.value;
    }
  }
}

TEST_F(RestTest, AReplyNestedPastTheLimitIsAParseFailure) {
  // Deep nesting where each command reads: refused before anything is built or written out
  // again, with the position where the limit was passed. 127 levels still read.
  auto nest = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Two million bytes in all, which stays under the 4 MiB body bound, so the nesting limit and not
  // the size has to refuse it.
  const std::string crash_sized = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  struct Case {
    const char* command;
    json extra;
    const char* method;
    std::string path;
    std::string before;  // the reply up to the nested value
  };
  // Each prefix opens one object, which counts as the first level, and places the nested value in
  // a field that the command reads.
  const Case cases[] = {
      {"composio_list_apps", json::object(), "GET", "/api/integrations/composio/apps", R"({"apps":)"},
      {"composio_connect", {{"app", "X"}}, "POST", "/api/integrations/composio/connect", R"({"url":)"},
      {"integration_start_auth", {{"service", "gmail"}}, "POST", "/api/integrations/gmail/auth", R"({"url":)"},
      {"integration_check_status", {{"service", "gmail"}}, "GET", "/api/integrations/gmail/status", R"({"connected":)"},
      {"whatsapp_start_qr", json::object(), "POST", "/api/integrations/whatsapp/qr", R"({"qr_image":)"},
      {"whatsapp_pair_phone", {{"phone", "1"}}, "POST", "/api/integrations/whatsapp/pair-phone", R"({"code":)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Columns count from 1. For {"apps": the prefix is 8 characters long, so the 127th square
    // bracket, which opens level 128 together with the object, stands at column 135.
    const std::string column = std::to_string(c.before.size() + 127);  // the 128th bracket
    // The shallowest refused depth and the huge one must give the same message, since parsing
    // stops at the same bracket in both.
    for (const std::string& nested : {nest(127), crash_sized}) {
      gw_.set_reply(c.method, c.path, body(200, c.before + nested + "}"));
      auto r = call(c.command, args(c.extra));
      EXPECT_FALSE(r.ok) << r.value;
      EXPECT_EQ(r.value, "Failed to parse response: recursion limit exceeded at line 1 column " + column);
    }
    // 126 brackets plus the enclosing object make 127 levels, the deepest reply that still reads.
    // The array is the wrong type for its field, but that is no failure of the command.
    gw_.set_reply(c.method, c.path, body(200, c.before + nest(126) + "}"));
    auto within = call(c.command, args(c.extra));
    EXPECT_TRUE(within.ok) << within.value;
  }
}

TEST_F(RestTest, FailureStatusesRejectWithTheProgramsReasonPhraseAndTheWholeBody) {
  // The long run of x shows that the body reaches the message uncut.
  const std::string html = "<!DOCTYPE html><html><body><h1>Not here</h1>" + std::string(5000, 'x') + "</body></html>";
  struct Case {
    const char* command;
    json extra;
    const char* method;
    std::string path;
    CannedReply reply;
    std::string want;
  };
  // Each command has its own prefix, followed by the status line and the decoded body. An empty
  // body leaves the colon and space at the end. The status command is not in the table because it
  // does not reject on a failure status.
  const Case cases[] = {
      {"composio_connect", {{"app", "X"}}, "POST", "/api/integrations/composio/connect",
       body(401, R"({"error":"expired"})"), R"(Connect failed (401 Unauthorized): {"error":"expired"})"},
      {"composio_list_apps", json::object(), "GET", "/api/integrations/composio/apps", body(404, html, "text/html"),
       "List apps failed (404 Not Found): " + html},
      {"composio_disconnect", {{"app", "X"}}, "POST", "/api/integrations/composio/disconnect", body(409, "taken"),
       "Disconnect failed (409 Conflict): taken"},
      {"integration_start_auth", {{"service", "gmail"}}, "POST", "/api/integrations/gmail/auth",
       body(422, "bad", "text/plain"), "Auth failed (422 Unprocessable Entity): bad"},
      {"integration_disconnect", {{"service", "gmail"}}, "POST", "/api/integrations/gmail/disconnect",
       body(502, "", "text/plain"), "Disconnect failed (502 Bad Gateway): "},
      {"whatsapp_start_qr", json::object(), "POST", "/api/integrations/whatsapp/qr", body(599, "odd"),
       "QR request failed (599 <unknown status code>): odd"},
      {"whatsapp_pair_phone", {{"phone", "1"}}, "POST", "/api/integrations/whatsapp/pair-phone",
       body(401, "unauthorized", "text/plain"), "Pair phone failed (401 Unauthorized): unauthorized"},
      // The body is read in the charset its type names; bytes that do not decode become U+FFFD.
      {"composio_connect", {{"app", "X"}}, "POST", "/api/integrations/composio/connect",
       body(400, "caf\xE9", "text/plain; charset=ISO-8859-1"), "Connect failed (400 Bad Request): caf\xC3\xA9"},
      {"composio_connect", {{"app", "X"}}, "POST", "/api/integrations/composio/connect",
       body(400, "caf\xE9!", "text/plain"), "Connect failed (400 Bad Request): caf\xEF\xBF\xBD!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = c.reply;
    // The server's reason must not show up in the message; any code that passed it through would
    // fail every case here.
    reply.reason = "Gateway Says Something Else";
    gw_.set_reply(c.method, c.path, reply);
    auto r = call(c.command, args(c.extra));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.want);
  }
}

// The body claims to be connected each time, so the false can come only from the status. The 302
// is sent without a Location, which leaves nothing to follow and makes it an ordinary non-2xx
// answer.
TEST_F(RestTest, ANon2xxStatusAnswersNotConnected) {
  for (int status : {401, 404, 500, 302}) {
    gw_.set_reply("GET", "/api/integrations/gmail/status", body(status, R"({"connected":true})"));
    auto r = call("integration_check_status", args({{"service", "gmail"}}));
    ASSERT_TRUE(r.ok) << status;
    EXPECT_EQ(r.value, json({{"connected", false}})) << status;
  }
}

TEST_F(RestTest, TimeOutsBoundTheWholeCall) {
  CannedReply slow = body(200, R"({"apps":[]})");
  // The fixture sets 1500 ms for the standard bound and 3000 ms for WhatsApp, so the same 2000 ms
  // delay fails the apps list and passes the QR request below.
  slow.delay_ms = 2000;  // beyond the 1.5 s of the test's standard bound, inside its WhatsApp bound
  gw_.set_reply("GET", "/api/integrations/composio/apps", slow);
  auto r = call("composio_list_apps", args());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>().rfind("HTTP request failed: ", 0), 0u) << r.value;

  CannedReply slow_qr = body(200, R"({"event":"qr"})");
  slow_qr.delay_ms = 2000;
  gw_.set_reply("POST", "/api/integrations/whatsapp/qr", slow_qr);
  r = call("whatsapp_start_qr", args());
  EXPECT_TRUE(r.ok) << r.value;

  CannedReply silent;
  // With no answer at all, even the longer WhatsApp bound has to end the call. It does so after
  // about 3 s, well before the 20 s after which call() gives up and reports a missing answer.
  silent.never_answer = true;
  gw_.set_reply("POST", "/api/integrations/whatsapp/pair-phone", silent);
  r = call("whatsapp_pair_phone", args({{"phone", "1"}}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>().rfind("HTTP request failed: ", 0), 0u) << r.value;

  // The head in time but the body never finished: the reply cannot be parsed.
  CannedReply stalled;
  // The open connection and the unfinished object keep the client waiting until its time-out. As
  // the status has arrived by then, the failure is reported as a parse failure and not as a failed
  // request.
  stalled.chunks = std::vector<RestChunk>{{R"({"url":)", 0}};
  stalled.stay_open = true;
  gw_.set_reply("POST", "/api/integrations/composio/connect", stalled);
  r = call("composio_connect", args({{"app", "X"}}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>().rfind("Failed to parse response: ", 0), 0u) << r.value;
}

TEST_F(RestTest, AReplyPastTheBodyBoundFailsClearlyWithoutFillingMemory) {
  integrations::RestTimeouts generous;  // the bound, not a time-out, must end these calls
  // This replaces the fixture's short bounds for the rest of the test; TearDown puts the defaults
  // back. The other bounds keep whatever a fresh RestTimeouts holds.
  generous.standard = generous.agent_connect = std::chrono::seconds(20);
  integrations::set_rest_timeouts_for_tests(generous);
  // 64 MiB in pieces of 64 KiB, the last 62 of them a little later: the gateway holds no
  // copy of it, and the call is still reading when the next command is sent.
  auto huge = [](int status) {
    CannedReply r;
    r.status = status;
    // 1 + 32 + 991 pieces of 64 KiB make 1024, or 64 MiB. The first 33 come to about 2 MiB, below
    // the 4 MiB bound, so the call cannot fail before the last group starts. The opening bracket
    // followed by spaces is a valid start of JSON, so the parser has no earlier reason to refuse.
    r.chunks = std::vector<RestChunk>{{"[" + std::string(64 * 1024 - 1, ' '), 0},
                                      {std::string(64 * 1024, ' '), 0, 32},
                                      {std::string(64 * 1024, ' '), 100, 991}};
    return r;
  };

  // The apps list: a clear failure, and the process grew by a fraction of what it was sent.
  gw_.set_reply("GET", "/api/integrations/composio/apps", huge(200));
  // Measuring starts just before the call, so that what earlier steps used does not count.
  PeakGrowth peak;
  // The fixture's call() would block until the answer, and this test needs a second command while
  // the first still runs. The callback holds the promise through a shared pointer, so it stays
  // alive for a late answer even if an assertion has already left the test.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto listed = promise->get_future();
  ASSERT_TRUE(commands::dispatch_command(app_, "composio_list_apps", args(),
                                         [promise](bool ok, const json& v) { promise->set_value({ok, v}); }));
  // Without this wait the second command could be sent before the first has reached the gateway,
  // and the two would not overlap for certain.
  ASSERT_TRUE(gw_.wait_for_requests(1, std::chrono::seconds(20)));
  // Another command answers meanwhile.
  auto other = call("integration_check_status", args({{"service", "gmail"}}));
  EXPECT_TRUE(other.ok) << other.value;
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = listed.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Failed to parse response: Response body too large (over 4 MiB)");
  // The growth is judged only where it could be measured. The limit of 48 MiB lies below the 64
  // MiB sent, so a client that buffered the whole reply would exceed it.
  if (peak.valid()) {
    EXPECT_LT(peak.kib(), 48 * 1024) << "peak growth in KiB";
  }

  // A refusal's body that cannot be read whole is shown as empty; the proxy names the bound.
  gw_.set_reply("GET", "/api/integrations/composio/apps", huge(500));
  // The status is known before the body overruns, so the refusal is reported as a 500 and the size
  // error is dropped.
  r = call("composio_list_apps", args());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "List apps failed (500 Internal Server Error): ");
  // The proxy command passes a body on instead of parsing it, hence "read" and not "parse" in its
  // message.
  gw_.set_reply("GET", "/api/agents", huge(200));
  r = call("agent_api_call", args({{"method", "GET"}, {"path", "/api/agents"}, {"body", nullptr}}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Failed to read response: Response body too large (over 4 MiB)");
}

TEST_F(RestTest, OnlyTheFiveCallLinesAreLoggedAndNeverTheToken) {
  // A failing apps list adds no line either: neither its call nor its 500 is expected in the log.
  gw_.set_reply("GET", "/api/integrations/composio/apps", body(500, "down"));
  call("composio_connect", args({{"app", "DISCORD"}}));
  call("composio_disconnect", args({{"app", "DISCORD"}}));
  call("composio_list_apps", args());
  // This base is not the configured gateway, so the call itself is refused, yet its line is still
  // expected: it is logged whether or not a request goes out.
  call("integration_start_auth", args({{"service", "gmail"}, {"gatewayUrl", "http://127.0.0.1:1"}}));
  call("integration_check_status", args({{"service", "gmail"}}));
  call("integration_disconnect", args({{"service", "gmail"}}));
  call("whatsapp_start_qr", args());
  call("whatsapp_pair_phone", args({{"phone", "+1 555"}}));
  call("check_imessage_local");
  auto lines = log_.messages();
  // The full list is compared, so an extra message, a missing one or a changed order fails. The
  // commands for the apps list, the status, the disconnect and iMessage write nothing.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[Composio] composio_connect called: app=DISCORD",
                       "[Composio] composio_disconnect called: app=DISCORD",
                       "[OAuth] integration_start_auth called: service=gmail, gateway=http://127.0.0.1:1",
                       "[WhatsApp] whatsapp_start_qr called",
                       "[WhatsApp] whatsapp_pair_phone called: phone=+1 555",
                   }));
  // Searches the whole captured text and not just the message list, so the token would be found in
  // any other part of a line as well.
  EXPECT_EQ(log_.text().find("tok-123"), std::string::npos);
  EXPECT_TRUE(log_.has("INFO", "peld::integrations", "[WhatsApp] whatsapp_start_qr called"));
}

// The answer is a successful false and not an error, it needs no arguments, and the gateway is not
// asked.
TEST_F(RestTest, IMessageIsNeverAvailableHere) {
  auto r = call("check_imessage_local");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, json(false));
  EXPECT_TRUE(gw_.requests().empty());
}

TEST_F(RestTest, ArgumentsAreCheckedBeforeTheBodyRuns) {
  auto r = call("composio_connect", {{"gatewayUrl", gw_.url()}, {"token", "t"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "invalid args `app` for command `composio_connect`: command composio_connect missing required key app");
  // The phone is a number where text is wanted; it is refused and not converted to "491". The
  // empty log below matters because this command writes a line as soon as its body runs.
  r = call("whatsapp_pair_phone", {{"phone", 491}, {"gatewayUrl", gw_.url()}, {"token", "t"}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(gw_.requests().empty());
  EXPECT_TRUE(log_.messages().empty());
}

// The ID token goes only to the configured gateway, over TLS unless that is this machine.
TEST_F(RestTest, TheTokenGoesNowhereButTheConfiguredGateway) {
  // A second gateway on a port of its own shows whether a refused base was contacted after all.
  FakeRestGateway other;
  const std::string port = std::to_string(gw_.port());
  // The comparison is with the configured address as written, not with where it leads: "localhost"
  // on the same port is refused although it reaches the same server. An empty base, one without a
  // scheme and one with a user name fail as well.
  const std::string refused[] = {
      other.url(),                 // another port
      "http://localhost:" + port,  // another name for the same place
      "https://127.0.0.1:" + port,  // another scheme
      "file:///etc/passwd",
      "ftp://127.0.0.1:" + port,
      "gopher://127.0.0.1:" + port,
      "",
      "127.0.0.1:" + port,
      "http://user@127.0.0.1:" + port,
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    // One command with a JSON body, one GET and one from the WhatsApp group. The status command
    // must reject here too and not answer "not connected", since there was no reply to judge.
    for (auto [command, extra] : {std::pair{"composio_connect", json{{"app", "X"}}},
                                  std::pair{"integration_check_status", json{{"service", "gmail"}}},
                                  std::pair{"whatsapp_start_qr", json::object()}}) {
      auto a = args(extra);
      // Set after args() has filled in the usual base, which it replaces.
      a["gatewayUrl"] = url;
      auto r = call(command, a);
      EXPECT_FALSE(r.ok) << command;
      EXPECT_EQ(r.value.get<std::string>().rfind("HTTP request failed: ", 0), 0u) << r.value;
    }
  }
  EXPECT_TRUE(gw_.requests().empty());
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(RestTest, PlainHttpOnlyToAnExactLoopbackHost) {
  // 127.0.0.2 is this machine, but not a name the rule trusts: the request goes out as https
  // and the plain server never reads a token.
  FakeRestGateway elsewhere("127.0.0.2");
  // Here the configured gateway and the page's base agree, so only the choice of scheme is under
  // test. The variable needs no restoring, because SetUp overwrites it before each test of this
  // fixture.
  setenv("PELD_GATEWAY_URL", elsewhere.url().c_str(), 1);
  auto a = args();
  a["gatewayUrl"] = elsewhere.url();
  auto r = call("composio_list_apps", a);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>().rfind("HTTP request failed: ", 0), 0u) << r.value;
  // A connection to the plain server may or may not leave a record; the rule is that no record
  // carries the token.
  for (auto& req : elsewhere.requests()) EXPECT_FALSE(req.header("Authorization")) << req.target;
}

TEST_F(RestTest, ATokenWithAControlCharacterIsNeverPutInAHeader) {
  // A line break would let the rest of the token stand as a header line of its own. The token with
  // a zero byte is built with an explicit length of 5, since a plain literal would end at the zero
  // and pass as "tok". Tab and DEL are refused too.
  for (const auto& token : std::vector<std::string>{"tok\r\nX-Evil: 1", "tok\n", "tok\x7f", std::string("tok\0x", 5), "tok\t"}) {
    auto r = call("composio_list_apps", args({{"token", token}}));
    EXPECT_FALSE(r.ok);
    // The message is fixed text, so it does not repeat the token.
    EXPECT_EQ(r.value, "HTTP request failed: the token holds a control character");
  }
  EXPECT_TRUE(gw_.requests().empty());
}

TEST_F(RestTest, DotSegmentsAreNoServiceName) {
  // Dots are unreserved and escaping leaves them as they are, so these two names need a check of
  // their own. Otherwise "/api/integrations/../disconnect" would resolve to "/api/disconnect".
  for (const char* service : {".", ".."}) {
    auto r = call("integration_disconnect", args({{"service", service}}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value.get<std::string>().rfind("HTTP request failed: ", 0), 0u) << r.value;
  }
  EXPECT_TRUE(gw_.requests().empty());
}

TEST_F(RestTest, RedirectsKeepTheTokenAtHomeAndSpeakOnlyHttp) {
  FakeRestGateway other;
  CannedReply moved;
  moved.status = 307;
  // The target is another port, which counts as another server: the redirect is followed, but the
  // request arrives there without the Authorization header.
  moved.headers = {{"Location", other.url() + "/api/integrations/composio/apps"}};
  gw_.set_reply("GET", "/api/integrations/composio/apps", moved);
  auto r = call("composio_list_apps", args());
  EXPECT_TRUE(r.ok) << r.value;  // the other server's default list
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("Authorization"));

  // Not followed: the redirect itself is the answer.
  moved.headers = {{"Location", "file:///etc/passwd"}};
  gw_.set_reply("GET", "/api/integrations/composio/apps", moved);
  r = call("composio_list_apps", args());
  EXPECT_FALSE(r.ok);
  // As the file address is not opened, the 307 stays the final status and is reported like any
  // other refusal, with an empty body.
  EXPECT_EQ(r.value, "List apps failed (307 Temporary Redirect): ");
}

TEST_F(RestTest, AGatewayUrlWithAPathOfItsOwnTakesTheTokenNowhere) {
  // The commands put their own paths after the page's base: whatever that base adds beyond the
  // configured gateway (dot segments, a "#" that hides the path behind it, a query) is refused.
  const std::string tricks[] = {
      "/x/../../admin#", "/..",     "/%2e%2e/admin", "/./",       "/admin", "//admin",
      "?x=1",            "#",       "/#",            "/?",        "/api/agents/..%2f..%2fadmin#",
  };
  for (const auto& trick : tricks) {
    SCOPED_TRACE(trick);
    auto a = args({{"method", "GET"}, {"path", "/api/agents"}, {"body", nullptr}});
    a["gatewayUrl"] = gw_.url() + trick;
    auto r = call("agent_api_call", a);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value.get<std::string>().rfind("HTTP request failed: ", 0), 0u) << r.value;
    // The second command builds its path separately from the proxy command, so the rule is checked
    // for both.
    auto b = args();
    b["gatewayUrl"] = gw_.url() + trick;
    r = call("composio_list_apps", b);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value.get<std::string>().rfind("HTTP request failed: ", 0), 0u) << r.value;
  }
  EXPECT_TRUE(gw_.requests().empty());

  // Trailing slashes are no path of their own.
  for (const std::string tail : {"", "/", "///"}) {
    // These go through although the base differs from the configured address by its slashes, which
    // keeps a page working whose base ends in one.
    auto a = args({{"method", "GET"}, {"path", "/api/agents"}, {"body", nullptr}});
    a["gatewayUrl"] = gw_.url() + tail;
    EXPECT_TRUE(call("agent_api_call", a).ok) << tail;
  }
}

// Needs neither gateway nor fixture, as the encoder works on its text alone. It goes byte by byte,
// so a two-byte character gives two escapes, digits pass unchanged and an empty number stays
// empty; it does not check that the text is a phone number.
TEST(PhoneEncoding, OnlyUnreservedBytesStayAsTheyAre) {
  struct Case {
    std::string phone, encoded;
  };
  const Case cases[] = {
      {"+49 151 2345678", "%2B49%20151%202345678"},
      {"4915123", "4915123"},
      {"", ""},
      {"a-b.c_d~e", "a-b.c_d~e"},
      {"(0)/#&=", "%280%29%2F%23%26%3D"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(integrations::encode_phone(c.phone), c.encoded) << c.phone;
}

}  // namespace
}  // namespace peld::testing

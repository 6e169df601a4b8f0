// The gateway REST commands as the pages call them: from a real page in the real window shell,
// against the fake gateway, with the creator's events arriving in every window.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "agents/agents.h"
#include "auth/auth_state.h"
#include "core/commands.h"
#include "fakes/fake_rest_gateway.h"
#include "integrations/integrations.h"
#include "manifest/app_description.h"
#include "shell/qt_shell.h"
#include "support/page_eval.h"

namespace {

using Json = nlohmann::json;
using peld::testing::eval_until;
using peld::testing::start;

}  // namespace

// The test queues its canned replies first, then runs the window shell. Inside the shell's event
// loop a script in the main page calls the commands one after another and gathers the outcomes in
// a global. Those are copied into `results` before the loop is ended, so every expectation on them
// is checked after `run` has returned.
TEST(IntegrationsEndToEnd, PagesConnectAServiceListAgentsAndFollowTheCreator) {
  peld::testing::FakeRestGateway gateway;
  setenv("PELD_GATEWAY_URL", gateway.url().c_str(), 1);
  // Keeps a proxy configured in the environment from catching the requests to the fake gateway.
  setenv("NO_PROXY", "*", 1);
  // A slow app list, so a quick command asked after it must answer first; the next one is
  // 64 MiB long.
  peld::testing::CannedReply huge;
  // 1024 pieces of 64 KiB make the 64 MiB; the 4 MiB limit expected below is already passed after
  // 64 of them.
  huge.chunks = std::vector<peld::testing::RestChunk>{{"{\"apps\":[", 0}, {std::string(64 * 1024, ' '), 0, 1024}};
  gateway.set_reply("GET", "/api/integrations/composio/apps", huge);
  peld::testing::CannedReply slow;
  slow.body = R"({"apps":[]})";
  slow.delay_ms = 1500;
  // The last argument limits this reply to one request: the first app list gets it, the second
  // falls back to the huge one.
  gateway.set_reply("GET", "/api/integrations/composio/apps", slow, 1);
  peld::testing::CannedReply connected;
  connected.body = R"({"connected":true})";
  gateway.set_reply("GET", "/api/integrations/gmail/status", connected);
  peld::testing::CannedReply stream;
  stream.content_type = "text/event-stream";
  // Two events only; the third that each window waits for, creator-done, comes from the program
  // when the stream ends.
  stream.chunks = std::vector<peld::testing::RestChunk>{{"data: {\"action\":\"thinking\"}\n\n", 0},
                                                        {"data: {\"action\":\"complete\"}\n\n", 100}};
  gateway.set_reply("GET", "/api/creator/c1/stream", stream);

  auto dir = std::filesystem::temp_directory_path() / ("peld-integrations-e2e-" + std::to_string(::getpid()));
  // The saved sign-in is empty, so the token in the requests can only be the one the page passes.
  auto auth = peld::auth::new_auth_state("", "", "");
  peld::commands::clear_bodies();
  peld::integrations::register_integrations_commands();
  peld::agents::register_agents_commands();

  auto desc = peld::manifest::generate_context();

  const std::string gw = gateway.url();
  Json results;
  peld::shell::ShellOptions options;
  options.description = desc;
  options.data_dir = dir;
  options.auth = auth.get();
  // `results` is captured by reference and filled while `run` is executing, so it must outlive
  // that call.
  options.setup = [&results, gw](peld::AppHandle& app) -> std::optional<std::string> {
    // Deferred to the event loop, because the steps below wait for pages and setup has to return
    // first.
    QTimer::singleShot(0, qApp, [&results, &app, gw] {
      for (const char* label : {"main", "bubble"}) {
        eval_until(label, "location.protocol === 'peld:' && document.readyState === 'complete' ? true : null");
        // The expression ends in `true` instead of the promise; the asynchronous part reports its
        // progress through globals that are polled, where null means not yet.
        start(label, R"(window.__ev = [], (async () => {
            const b = window.__PELD__;
            for (const name of ['creator-event', 'creator-error', 'creator-done']) {
              await b.event.listen(name, (e) => __ev.push([name, e.payload]));
            }
            window.__listening = true;
          })(), true)");
        // Both windows must be listening before the stream starts, or they could miss its first
        // events.
        eval_until(label, "window.__listening ? true : null");
      }
      // `settle` turns a rejection into an `err` value, so an expected failure does not end the
      // sequence. The slow and the quick call are both started before either is awaited, and
      // `order` records which answered first.
      start("main", R"(window.__r = {order: []}, (async () => {
          const invoke = window.__PELD__.core.invoke;
          const settle = (p) => p.then(v => ({ok: v}), e => ({err: e}));
          const gw = ')" + gw + R"(', token = 'page-token';
          const slow = settle(invoke('composio_list_apps', {gatewayUrl: gw, token})).then(v => (__r.order.push('apps'), v));
          const quick = settle(invoke('check_imessage_local')).then(v => (__r.order.push('imessage'), v));
          __r.imessage = await quick;
          __r.apps = await slow;
          __r.huge = await settle(invoke('composio_list_apps', {gatewayUrl: gw, token}));
          __r.auth = await settle(invoke('integration_start_auth', {service: 'gmail', gatewayUrl: gw, token}));
          __r.status = await settle(invoke('integration_check_status', {service: 'gmail', gatewayUrl: gw, token}));
          __r.created = await settle(invoke('agent_api_call', {gatewayUrl: gw, token, method: 'post',
              path: '/api/agents/generate', body: JSON.stringify({name: 'Morning'})}));
          __r.list = await settle(invoke('agent_api_call', {gatewayUrl: gw, token, method: 'GET', path: '/api/agents', body: null}));
          __r.stream = await settle(invoke('creator_stream', {gatewayUrl: gw, token, sessionId: 'c1'}));
          __r.missing = await settle(invoke('creator_stream', {gatewayUrl: gw, token}));
          __r.done = true;
        })(), true)");
      results["main"] = eval_until("main", "window.__r && window.__r.done ? window.__r : null");
      // The main page's calls being done does not prove that the other window has received its
      // events, so each window is polled for all three.
      for (const char* label : {"main", "bubble"}) {
        results[label]["events"] = eval_until(label, "window.__ev.length >= 3 ? window.__ev : null");
      }
      app.exit(0);
    });
    return std::nullopt;
  };
  // Qt keeps using the argument array for as long as the application object lives, and it needs
  // writable strings.
  static char arg0[] = "integrations_e2e_test";
  static char* argv[] = {arg0, nullptr};
  int code = peld::shell::run(1, argv, std::move(options));
  EXPECT_EQ(code, 0);

  const Json& m = results["main"];
  ASSERT_TRUE(m.is_object()) << results.dump();
  EXPECT_EQ(m["order"], Json::array({"imessage", "apps"}));  // the slow request held nothing up
  EXPECT_EQ(m["imessage"], Json({{"ok", false}}));
  EXPECT_EQ(m["apps"], Json({{"ok", {{"apps", Json::array()}}}}));
  EXPECT_EQ(m["huge"], Json({{"err", "Failed to parse response: Response body too large (over 4 MiB)"}}));
  EXPECT_EQ(m["auth"], Json({{"ok", {{"url", gw + "/authorize/gmail"}}}}));
  EXPECT_EQ(m["status"], Json({{"ok", {{"connected", true}}}}));
  EXPECT_EQ(m["created"]["ok"]["status"], 201);
  // The body arrives as text inside the command's answer and needs a parse of its own; its one
  // agent is the one created by the POST before.
  auto list = Json::parse(m["list"]["ok"]["body"].get<std::string>());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Morning");
  EXPECT_EQ(m["stream"], Json({{"ok", nullptr}}));
  // `rfind` at position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(m["missing"]["err"].get<std::string>().rfind("invalid args `sessionId` for command `creator_stream`", 0), 0u)
      << m["missing"];
  for (const char* label : {"main", "bubble"}) {
    const Json& events = results[label]["events"];
    ASSERT_TRUE(events.is_array()) << label << results.dump();
    // The payload is the text of the event's data, not a parsed object, hence the string
    // comparison.
    EXPECT_EQ(events, Json::array({Json::array({"creator-event", R"({"action":"thinking"})"}),
                                   Json::array({"creator-event", R"({"action":"complete"})"}),
                                   Json::array({"creator-done", nullptr})}))
        << label;
  }
  for (auto& r : gateway.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer page-token") << r.target;
  }
  gateway.stop();
  std::filesystem::remove_all(dir);
}

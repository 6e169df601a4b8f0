// A real page in a real QtWebEngine window: commands, shell interfaces and their
// permissions, events, and the refusal to leave the embedded front-end.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "auth/auth_state.h"
#include "core/commands.h"
#include "core/core_commands.h"
#include "manifest/app_description.h"
#include "shell/qt_shell.h"
#include "support/page_eval.h"

namespace {

using Json = nlohmann::json;
using peld::testing::eval_until;
using peld::testing::start;

}  // namespace

TEST(ShellWindow, PageInvokesCommandsAndReceivesEvents) {
  auto dir = std::filesystem::temp_directory_path() / ("peld-shell-test-" + std::to_string(::getpid()));
  auto auth = peld::auth::new_auth_state("", "", "");
  peld::register_core_commands();
  // A URL opener that stays with its "browser" for good.
  std::filesystem::create_directories(dir / "bin");
  {
    std::ofstream opener(dir / "bin" / "xdg-open");
    opener << "#!/bin/sh\nexec sleep 20\n";
  }
  std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  ::setenv("PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  peld::commands::set_task_body("auth_get_user", [](peld::AppHandle&, peld::commands::Args) -> peld::Task<peld::commands::Outcome> {
    co_return peld::commands::Outcome::reply(Json{{"uid", "u1"}});
  });

  auto desc = peld::manifest::generate_context();
  peld::WindowOptions stranger = desc.windows[0];
  stranger.label = "stranger";
  stranger.url = "index.html";
  stranger.center = false;
  desc.windows = {desc.windows[0], stranger};

  Json results;
  peld::shell::ShellOptions options;
  options.description = desc;
  options.data_dir = dir;
  options.auth = auth.get();
  options.setup = [&results](peld::AppHandle& app) -> std::optional<std::string> {
    QTimer::singleShot(0, qApp, [&results, &app] {
      for (const char* label : {"main", "stranger"}) {
        eval_until(label, "location.protocol === 'peld:' && document.readyState === 'complete' ? true : null");
      }
      // Commands and shell interfaces from the dashboard window.
      start("main", R"(window.__r = {}, (async () => {
          const b = window.__PELD__;
          const settle = (p) => p.then(v => ({ok: v}), e => ({err: e}));
          __r.own = await settle(b.core.invoke('is_hotkey_active'));
          __r.task = await settle(b.core.invoke('auth_get_user'));
          __r.unknown = await settle(b.core.invoke('is_hotkey_activ'));
          __r.badArgs = await settle(b.core.invoke('open_url', {url: null}));
          __r.unavailable = await settle(b.core.invoke('get_final_text'));
          __r.version = await settle(b.app.getVersion());
          __r.title = await settle(b.window.getCurrentWindow().title());
          __r.exit = await settle(b.core.invoke('plugin:process|exit', {code: 0}));
          __r.store = await settle(b.core.invoke('plugin:store|get', {key: 'auth'}));
          __r.label = b.window.getCurrentWindow().label;
          // The opener never returns: open_url must not hold the commands behind it.
          __r.order = [];
          const opening = b.core.invoke('open_url', {url: 'https://example.com/'}).then(() => __r.order.push('open_url'));
          await b.core.invoke('is_hotkey_active').then(() => __r.order.push('is_hotkey_active'));
          await opening;
          __r.got = [];
          await b.event.listen('test-event', (e) => __r.got.push(e.payload));
          __r.listening = true;
        })(), true)");
      eval_until("main", "window.__r && window.__r.listening ? window.__r : null");
      app.emit("test-event", Json{{"n", 1}});
      app.emit("test-event", "two");
      results["main"] = eval_until("main", "window.__r && window.__r.got.length === 2 ? window.__r : null");

      // A window that the permissions do not name: shell interfaces refused, own commands answered.
      start("stranger", R"(window.__s = {}, (async () => {
          const b = window.__PELD__;
          const settle = (p) => p.then(v => ({ok: v}), e => ({err: e}));
          __s.title = await settle(b.window.getCurrentWindow().title());
          __s.own = await settle(b.core.invoke('is_hotkey_active'));
          __s.done = true;
        })(), true)");
      results["stranger"] = eval_until("stranger", "window.__s && window.__s.done ? window.__s : null");

      // Navigation away from the embedded front-end is refused.
      start("main", "location.href = 'http://127.0.0.1:9/elsewhere.html', true");
      QEventLoop wait;
      QTimer::singleShot(500, &wait, &QEventLoop::quit);
      wait.exec();
      results["after_nav"] = eval_until("main", "location.protocol + '//' + location.host");
      app.exit(0);
    });
    return std::nullopt;
  };
  static char arg0[] = "shell_window_test";
  static char* argv[] = {arg0, nullptr};
  int code = peld::shell::run(1, argv, std::move(options));
  EXPECT_EQ(code, 0);

  const Json& m = results["main"];
  ASSERT_TRUE(m.is_object()) << results.dump();
  EXPECT_EQ(m["own"], Json({{"ok", false}}));
  EXPECT_EQ(m["task"], Json({{"ok", {{"uid", "u1"}}}}));
  EXPECT_EQ(m["unknown"], Json({{"err", "Command is_hotkey_activ not found"}}));
  EXPECT_EQ(m["badArgs"]["err"].get<std::string>().rfind("invalid args `url` for command `open_url`: ", 0), 0u);
  EXPECT_EQ(m["unavailable"], Json({{"err", "Command get_final_text is not available yet"}}));
  EXPECT_EQ(m["version"], Json({{"ok", "1.10.0"}}));
  EXPECT_EQ(m["title"], Json({{"ok", "Peld Dashboard"}}));
  EXPECT_EQ(m["exit"], Json({{"err", "Command plugin:process|exit not allowed by ACL"}}));
  EXPECT_EQ(m["store"], Json({{"err", "Command plugin:store|get not allowed by ACL"}}));
  EXPECT_EQ(m["label"], "main");
  EXPECT_EQ(m["got"], Json::array({Json{{"n", 1}}, "two"}));
  EXPECT_EQ(m["order"], Json::array({"is_hotkey_active", "open_url"}))
      << "a command waited for the URL opener of the one before it";

  const Json& s = results["stranger"];
  EXPECT_EQ(s["title"], Json({{"err", "Command plugin:window|title not allowed by ACL"}}));
  EXPECT_EQ(s["own"], Json({{"ok", false}}));
  EXPECT_EQ(results["after_nav"], "peld://localhost");
  std::filesystem::remove_all(dir);
}

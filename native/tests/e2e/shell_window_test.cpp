// A real page in a real QtWebEngine window: commands, shell interfaces and their
// permissions, events, and the refusal to leave the embedded front-end.
#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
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
#include "shell/shell_commands.h"
#include "support/page_eval.h"

// After gtest and Qt, whose names Xlib's macros (None, Bool, Status) would clash with.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace {

using Json = nlohmann::json;
using peld::testing::eval_until;
using peld::testing::start;

// Runs the shell with the description's windows until `body` (run on the main thread once
// the windows exist) ends; the body's checks are made after the shell has gone.
void run_shell(const std::string& name, std::vector<peld::WindowOptions> windows, std::function<void(peld::AppHandle&)> body) {
  auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  auto auth = peld::auth::new_auth_state("", "", "");
  peld::register_core_commands();
  auto desc = peld::manifest::generate_context();
  desc.windows = std::move(windows);
  peld::shell::ShellOptions options;
  options.description = desc;
  options.data_dir = dir;
  options.auth = auth.get();
  options.setup = [&body](peld::AppHandle& app) -> std::optional<std::string> {
    QTimer::singleShot(0, qApp, [&body, &app] {
      body(app);
      app.exit(0);
    });
    return std::nullopt;
  };
  static char arg0[] = "shell_window_test";
  static char* argv[] = {arg0, nullptr};
  EXPECT_EQ(peld::shell::run(1, argv, std::move(options)), 0);
  std::filesystem::remove_all(dir);
}

peld::WindowOptions window_of(const std::string& label) {
  for (auto& w : peld::manifest::generate_context().windows) {
    if (w.label == label) return w;
  }
  return {};
}

// Lets the event loop run until `done` holds or `timeout_ms` passed.
bool process_until(const std::function<bool()>& done, int timeout_ms = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QEventLoop pause;
    QTimer::singleShot(20, &pause, &QEventLoop::quit);
    pause.exec();
  }
  return true;
}

// The bounding shape of an X window as the X server holds it: its rectangles.
std::vector<XRectangle> bounding_shape(Display* display, unsigned long window) {
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, window, ShapeBounding, &count, &ordering);
  std::vector<XRectangle> out(rects, rects + count);
  if (rects) XFree(rects);
  return out;
}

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

// A page's alert and confirm: a dialog titled with the program's name and the page's text,
// and the answer given back to the page.
TEST(ShellWindow, PageDialogsCarryTheProgramsName) {
  Json shown = Json::array();
  Json answers;
  run_shell("peld-shell-dialogs", {window_of("main")}, [&](peld::AppHandle&) {
    eval_until("main", "document.readyState === 'complete' ? true : null");
    // Answers each dialog as it comes: OK for the alert, Cancel for the confirm.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&shown] {
      for (auto* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        shown.push_back({box->windowTitle().toStdString(), box->text().toStdString(), box->textFormat() == Qt::PlainText});
        auto* cancel = box->button(QMessageBox::Cancel);
        (cancel ? cancel : box->button(QMessageBox::Ok))->click();
      }
    });
    answer.start(20);
    start("main", "window.__d = [], __d.push(String(alert('Please enter your <b>number</b>'))), "
                  "__d.push(confirm('Clear all history?')), true");
    answers = eval_until("main", "window.__d && window.__d.length === 2 ? window.__d : null");
  });
  EXPECT_EQ(shown, Json::parse(R"([["Peld", "Please enter your <b>number</b>", true], ["Peld", "Clear all history?", true]])"));
  EXPECT_EQ(answers, Json::parse(R"(["undefined", false])"));
}

// Without a compositing manager the bubble's window is cut to its pill; once one runs, the
// window is whole again and transparency does the work.
TEST(ShellWindow, TransparentWindowTakesItsPagesShapeWithoutACompositor) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  std::string selection_name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  Atom selection = XInternAtom(display, selection_name.c_str(), False);
  ASSERT_EQ(XGetSelectionOwner(display, selection), static_cast<Window>(None)) << "a compositing manager is running";

  struct Seen {
    Json pill;
    std::vector<XRectangle> shape;
    int width = 0, height = 0;
  };
  Seen bare, composited;
  run_shell("peld-shell-shape", {window_of("bubble")}, [&](peld::AppHandle& app) {
    app.window("bubble")->show();
    QWidget* w = peld::shell::shell_window_widget("bubble");
    // The pill once it has settled: its fonts loaded and no transition running (the pill
    // eases every change of its style), so each read is a size the page stays at.
    auto pill = [] {
      return eval_until("bubble", "(() => { const p = document.getElementById('bubble'); "
                                  "const settled = document.fonts.status === 'loaded' && "
                                  "!document.getAnimations().some(a => a instanceof CSSTransition); "
                                  "return settled && p.offsetWidth ? [p.offsetLeft, p.offsetTop, p.offsetWidth, p.offsetHeight] : null; })()");
    };
    auto shaped_to = [&](const Json& p) {
      auto rects = bounding_shape(display, w->winId());
      int left = 1 << 20, top = 1 << 20, right = 0, bottom = 0;
      for (auto& r : rects) {
        left = std::min<int>(left, r.x);
        top = std::min<int>(top, r.y);
        right = std::max<int>(right, r.x + r.width);
        bottom = std::max<int>(bottom, r.y + r.height);
      }
      return Json::array({left, top, right - left, bottom - top}) == p;
    };
    // Read again each time: a busy machine can show the page before its style sheet
    // applies.
    EXPECT_TRUE(process_until([&] { return shaped_to(bare.pill = pill()); })) << bare.pill;
    bare.shape = bounding_shape(display, w->winId());

    // A wider border grows the pill's outer edge, not its content; the cut grows with it.
    start("bubble", "document.getElementById('bubble').style.borderWidth = '4px', true");
    Json grown;
    EXPECT_TRUE(process_until([&] {
      grown = pill();
      return grown[2] > bare.pill[2] && shaped_to(grown);
    })) << grown << " was " << bare.pill;
    start("bubble", "document.getElementById('bubble').style.borderWidth = '', true");
    Json back;
    EXPECT_TRUE(process_until([&] { return (back = pill()) == bare.pill && shaped_to(bare.pill); })) << back << " was " << bare.pill;

    // A wider view moves the centred pill; the cut moves with it.
    w->setFixedWidth(w->width() + 100);
    Json moved;
    EXPECT_TRUE(process_until([&] {
      moved = pill();
      return moved[0] > bare.pill[0] && shaped_to(moved);
    })) << moved << " was " << bare.pill;
    w->setFixedWidth(w->width() - 100);
    EXPECT_TRUE(process_until([&] { return shaped_to(pill()); }));

    // A compositing manager starts: the next change of the pill leaves the window whole.
    Window owner = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, selection, owner, CurrentTime);
    XSync(display, False);
    start("bubble", "document.getElementById('transcript').textContent = 'a longer line than before, cut at the end', true");
    composited.width = w->width();
    composited.height = w->height();
    EXPECT_TRUE(process_until([&] { return shaped_to(Json::array({0, 0, composited.width, composited.height})); }));
    composited.pill = pill();
    XDestroyWindow(display, owner);
    XSync(display, False);
  });
  XCloseDisplay(display);

  ASSERT_TRUE(bare.pill.is_array()) << "the bubble page never laid out its pill";
  int x = bare.pill[0], y = bare.pill[1], width = bare.pill[2], height = bare.pill[3];
  EXPECT_GT(width, 0);
  EXPECT_LT(width, 360) << "the pill fills the window: nothing to cut";
  // The corners are round: the pill's top-left pixel is outside the shape, its middle inside.
  auto inside = [&](int px, int py) {
    for (auto& r : bare.shape) {
      if (px >= r.x && px < r.x + r.width && py >= r.y && py < r.y + r.height) return true;
    }
    return false;
  };
  EXPECT_FALSE(inside(x, y));
  EXPECT_TRUE(inside(x + width / 2, y + height / 2));
  EXPECT_TRUE(inside(x + 1, y + height / 2));
  EXPECT_GT(static_cast<int>(composited.pill[2]), width);
}

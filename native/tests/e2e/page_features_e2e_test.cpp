// The response popup and the page features of the real program under the headless desktop:
// an agent answer that arrives before the popup's page has loaded still shows; on a screen
// scaled to 200 % the popup opens on screen and its place is kept in logical pixels; the
// popup's and the History page's Copy buttons copy through a real click; the bubble's tones
// may play without a user gesture, and its audio is suspended while none plays.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_gateway.h"
#include "fakes/identity_service.h"
#include "support/desktop_fixtures.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peld::testing::ChildProcess;
using peld::testing::FakeGateway;
using peld::testing::FakeGatewayScript;
using peld::testing::FakeIdentityService;
using peld::testing::free_port;
using peld::testing::read_file;
using peld::testing::shell_quote;
using peld::testing::run_output;
using peld::testing::wait_until;
namespace gw_step = peld::testing::gw_step;

namespace {

// A top-level window by its title, or None.
Window find_window(Display* d, const std::string& title) {
  std::function<Window(Window)> walk = [&](Window w) -> Window {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      bool match = title == name;
      XFree(name);
      if (match) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return None;
    Window found = None;
    for (unsigned i = 0; i < n && found == None; ++i) found = walk(children[i]);
    if (children) XFree(children);
    return found;
  };
  return walk(DefaultRootWindow(d));
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// A window's place on the screen in physical pixels.
Rect screen_rect(Display* d, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

// The program signed in (a saved sign-in refreshed against the fake identity service) and
// streaming to the fake gateway, its pages reachable through the remote debugging port.
class Program {
 public:
  explicit Program(std::vector<std::string> extra_env)
      : root_(fs::temp_directory_path() / ("peld-page-features-" + std::to_string(::getpid()))),
        extra_env_(std::move(extra_env)) {}
  ~Program() {
    peld_.reset();
    if (d_) XCloseDisplay(d_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  ::testing::AssertionResult start() {
    if (!std::getenv("DISPLAY")) return ::testing::AssertionFailure() << "needs the headless desktop of scripts/test.sh";
    fs::create_directories(root_ / "home");
    fs::path data = root_ / "data" / "com.peld.mac";
    fs::create_directories(data);
    std::string uid = identity_.add_account("tester@example.com", "secret-pw");
    nlohmann::json saved = {{"auth",
                             {{"display_name", nullptr},
                              {"email", "tester@example.com"},
                              {"provider", "password"},
                              {"refresh_token", identity_.issue_refresh_token(uid)},
                              {"uid", uid}}}};
    std::ofstream(data / "auth.json") << saved.dump();
    identity_.export_endpoints();
    log_ = root_ / "home/Library/Logs/Peld/peld.log";
    port_ = free_port();
    d_ = XOpenDisplay(nullptr);
    if (!d_) return ::testing::AssertionFailure() << "no display";
    std::vector<std::string> argv = {"env",
                                     "HOME=" + (root_ / "home").string(),
                                     "XDG_DATA_HOME=" + (root_ / "data").string(),
                                     "FIREBASE_API_KEY=test-api-key",
                                     "NO_PROXY=127.0.0.1",
                                     "PELD_GATEWAY_URL=" + gw.url(),
                                     "PELD_LOG=debug",
                                     "QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), extra_env_.begin(), extra_env_.end());
    argv.push_back(PELD_BINARY);
    peld_ = std::make_unique<ChildProcess>(argv);
    if (!wait_until([&] { return log().find("Auto-login successful for tester@example.com") != std::string::npos; }, 30s))
      return ::testing::AssertionFailure() << log();
    // A first start shows the onboarding: mark it done and go on to the dashboard.
    if (!wait_until([&] { return eval("onboarding.html", "document.readyState") == "\"complete\""; }, 30s))
      return ::testing::AssertionFailure() << "the onboarding never came up\n" << log();
    eval("onboarding.html", "localStorage.setItem('peld_onboarding_complete', 'true'), location.href = 'app.html', true");
    if (!wait_until([&] { return eval("app.html", "!!(window.sharedInvoke && document.readyState === 'complete')") == "true"; }, 30s))
      return ::testing::AssertionFailure() << "the dashboard never came up: "
                                           << run_output("curl -s http://127.0.0.1:" + std::to_string(port_) + "/json/list")
                                           << eval("app.html", "typeof sharedInvoke + ' ' + document.readyState").value_or("(none)");
    return ::testing::AssertionSuccess();
  }

  std::optional<std::string> eval(const std::string& page, const std::string& expression) {
    std::string out = run_output("node " + shell_quote(PELD_CDP_EVAL) + " " + std::to_string(port_) + " " +
                                 shell_quote(page) + " " + shell_quote(expression) + " 2>/dev/null");
    if (out.empty()) return std::nullopt;
    return out.substr(0, out.find('\n'));
  }
  bool eval_until(const std::string& page, const std::string& expression, const std::string& want,
                  std::chrono::milliseconds timeout = 10s) {
    return wait_until([&] { return eval(page, expression) == want; }, timeout);
  }

  // From now on the page keeps every text the element `selector` shows, in order: a label
  // shown for a moment may be gone again before a busy machine lets the test look.
  bool record_labels(const std::string& page, const std::string& selector) {
    return eval(page, "(function () { var e = document.querySelector(" + nlohmann::json(selector).dump() +
                          "); window.shownLabels = []; new MutationObserver(function () {"
                          " window.shownLabels.push(e.textContent); }).observe(e, {childList: true,"
                          " characterData: true, subtree: true}); return true; })()") == "true";
  }
  ::testing::AssertionResult label_shown(const std::string& page, const std::string& label) {
    if (eval_until(page, "window.shownLabels.indexOf(" + nlohmann::json(label).dump() + ") >= 0", "true"))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << label << " never shown; shown: "
                                         << eval(page, "JSON.stringify(window.shownLabels)").value_or("(no page)");
  }

  // An agent session from the dashboard: started, held past the minimum listening time, stopped.
  void agent_session() {
    ASSERT_EQ(eval("app.html", "sharedInvoke('start_agent_session').then(function () { return 1; })"), "1") << log();
    std::this_thread::sleep_for(1200ms);
    ASSERT_EQ(eval("app.html", "sharedInvoke('stop_session').then(function () { return 1; })"), "1");
  }

  // A real left click in the middle of the element `selector` of the page shown in the
  // window titled `title`.
  void click(const std::string& title, const std::string& page, const std::string& selector) {
    Window w = find_window(d_, title);
    ASSERT_NE(w, None) << title;
    auto box = eval(page, "(function () { var r = document.querySelector(" + nlohmann::json(selector).dump() +
                              ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2, "
                              "window.devicePixelRatio]; })()");
    ASSERT_TRUE(box) << selector;
    auto xy = nlohmann::json::parse(*box);
    Rect r = screen_rect(d_, w);
    const double scale = xy[2].get<double>();
    const int x = r.x + static_cast<int>(xy[0].get<double>() * scale);
    const int y = r.y + static_cast<int>(xy[1].get<double>() * scale);
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
  }

  std::string log() const { return read_file(log_); }
  Display* display() { return d_; }

  FakeGateway gw;

 private:
  fs::path root_, log_;
  std::vector<std::string> extra_env_;
  FakeIdentityService identity_;
  int port_ = 0;
  Display* d_ = nullptr;
  std::unique_ptr<ChildProcess> peld_;
};

FakeGatewayScript answering_at_once(const std::string& text) {
  return FakeGatewayScript{.steps = {gw_step::wait_stop(), gw_step::llm_chunk(text), gw_step::event(9)}};
}

const char kResponseText[] = "document.getElementById('response-text').textContent";

}  // namespace

TEST(PageFeatures, PopupOnAScreenScaledTo200PercentShowsAnAnswerThatCameAtOnceAndCopiesIt) {
  Program p({"QT_SCALE_FACTOR=2"});
  ASSERT_TRUE(p.start());
  p.gw.set_script(answering_at_once("Answer at once."));
  ASSERT_NO_FATAL_FAILURE(p.agent_session());
  ASSERT_TRUE(wait_until([&] { return p.log().find("Agent mode: emitting result to popup") != std::string::npos; }, 20s))
      << p.log();
  EXPECT_TRUE(p.eval_until("response.html", kResponseText, "\"Answer at once.\""))
      << "the popup missed the answer: " << p.eval("response.html", kResponseText).value_or("(no page)");

  // On screen, at the top right: 16 logical pixels (32 physical) from the right edge, 40 down.
  Display* d = p.display();
  Window popup = find_window(d, "Peld Response");
  ASSERT_NE(popup, None);
  Rect r = screen_rect(d, popup);
  const int screen_w = DisplayWidth(d, DefaultScreen(d));
  EXPECT_EQ(r.x + r.width, screen_w - 32) << r.x << "+" << r.width << " on a screen " << screen_w << " wide";
  EXPECT_EQ(r.y, 80);

  // Copy, clicked: the answer is on the clipboard and the button says so.
  peld::testing::put_foreign_clipboard("before the copy");
  ASSERT_TRUE(p.record_labels("response.html", "#copy-btn"));
  ASSERT_NO_FATAL_FAILURE(p.click("Peld Response", "response.html", "#copy-btn"));
  EXPECT_TRUE(wait_until([] { return peld::testing::foreign_clipboard_read() == "Answer at once."; }, 5s))
      << peld::testing::foreign_clipboard_read();
  EXPECT_TRUE(p.label_shown("response.html", "Copied!"));

  // Closed with Escape: its place is kept in logical pixels (a 960 x 540 logical screen).
  const int logical_x = screen_w / 2 - 420 - 16;
  ASSERT_TRUE(p.eval("response.html", "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})), true"));
  ASSERT_TRUE(wait_until([&] { return p.log().find("Saving popup geometry:") != std::string::npos; }, 5s)) << p.log();
  EXPECT_NE(p.log().find("Saving popup geometry: (" + std::to_string(logical_x) + ", 40, 420x360)"), std::string::npos)
      << p.log();
}

TEST(PageFeatures, HistoryCopiesThroughARealClickAndTheBubbleMayPlayItsTones) {
  Program p({});
  ASSERT_TRUE(p.start());
  // The bubble's audio is suspended while no tone plays, and a session's tones run it without
  // any user gesture (the engine would refuse that to a page of another origin).
  const char kAudioState[] = "window.audioCtx ? audioCtx.state : null";
  EXPECT_TRUE(p.eval_until("index.html", kAudioState, "\"suspended\"")) << p.eval("index.html", kAudioState).value_or("(no page)");
  ASSERT_EQ(p.eval("index.html",
                   "window.seenStates = [], audioCtx.addEventListener('statechange', function () { "
                   "seenStates.push(audioCtx.state); }), true"),
            "true");

  p.gw.set_script(answering_at_once("Kept in history."));
  ASSERT_NO_FATAL_FAILURE(p.agent_session());
  EXPECT_TRUE(p.eval_until("index.html", "seenStates.indexOf('running') !== -1 && audioCtx.state === 'suspended'", "true"))
      << p.eval("index.html", "JSON.stringify([seenStates, audioCtx.state])").value_or("(no page)");
  ASSERT_TRUE(wait_until([&] { return p.log().find("Agent mode: emitting result to popup") != std::string::npos; }, 20s))
      << p.log();
  ASSERT_TRUE(p.eval("app.html", "navigateTo('history'), true"));
  ASSERT_TRUE(p.eval_until("app.html", "document.querySelectorAll('.history-copy-btn').length", "1")) << p.log();
  peld::testing::put_foreign_clipboard("before the copy");
  ASSERT_TRUE(p.record_labels("app.html", ".history-copy-btn"));
  ASSERT_NO_FATAL_FAILURE(p.click("Peld Dashboard", "app.html", ".history-copy-btn"));
  EXPECT_TRUE(wait_until([] { return peld::testing::foreign_clipboard_read() == "Kept in history."; }, 5s))
      << peld::testing::foreign_clipboard_read();
  EXPECT_TRUE(p.label_shown("app.html", "Copied!"));
}

// Quit and relaunch of the real program under the headless desktop, again and again: during
// the start-up ready flash and while a Google sign-in waits for the browser. The quit goes
// through the tray menu as a user's would (a tray host runs for the test), the relaunch
// through the page bridge. Every instance must end with exit code 0, never a signal.
#include <gtest/gtest.h>

#include "support/desktop_fixtures.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peld::testing::ChildProcess;
using peld::testing::free_port;
using peld::testing::read_file;
using peld::testing::shell_quote;
using peld::testing::run_output;
using peld::testing::wait_until;

namespace {

// The exit of one instance: its code, or 128 + the signal that ended it; nullopt when it
// was still running at the deadline.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<int> result;
  wait_until(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  return result;
}

// WM_CLASS's class or instance name is `name`.
bool has_class(Display* d, Window w, const char* name) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  bool match = (hint.res_class && std::string(hint.res_class) == name) || (hint.res_name && std::string(hint.res_name) == name);
  if (hint.res_class) XFree(hint.res_class);
  if (hint.res_name) XFree(hint.res_name);
  return match;
}

// The program's icon window docked in the tray host's panel, or None.
Window find_tray_icon(Display* d) {
  std::function<Window(Window, bool)> walk = [&](Window w, bool in_tray) -> Window {
    if (in_tray && has_class(d, w, "Peld")) return w;
    in_tray = in_tray || has_class(d, w, "panel");  // trayer's panel holds the docked icons
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return None;
    Window found = None;
    for (unsigned i = 0; i < n && found == None; ++i) found = walk(children[i], in_tray);
    if (children) XFree(children);
    return found;
  };
  return walk(DefaultRootWindow(d), false);
}

// A menu of the program's is open: Qt maps its menus as override-redirect windows, and the
// program has no other.
bool menu_open(Display* d) {
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return false;
  bool open = false;
  for (unsigned i = 0; i < n && !open; ++i) {
    XWindowAttributes a;
    open = XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.override_redirect &&
           has_class(d, children[i], "Peld");
  }
  if (children) XFree(children);
  return open;
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the headless desktop of scripts/test.sh";
    // Relaunched instances are started by the instance before them; as their subreaper the
    // test can still wait for them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    root_ = fs::temp_directory_path() / ("peld-lifecycle-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "home");
    log_ = root_ / "home/Library/Logs/Peld/peld.log";
    port_ = free_port();
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
    tray_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "24"});
    ASSERT_TRUE(tray_->running()) << "trayer is missing: run scripts/setup.sh";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    tray_.reset();
    if (d_) XCloseDisplay(d_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void launch() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", (root_ / "home").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
      ::setenv("PELD_LOG", "debug", 1);
      ::setenv("QTWEBENGINE_REMOTE_DEBUGGING", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
      // Google sign-in starts and then waits: the "browser" shows nothing and never calls back.
      ::setenv("GOOGLE_CLIENT_ID", "lifecycle-test-client", 1);
      ::setenv("BROWSER", "true", 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl(PELD_BINARY, PELD_BINARY, nullptr);
      ::_exit(127);
    }
  }

  // The instance that a relaunch started: a child of the test's since the old one ended.
  pid_t find_relaunched() {
    pid_t found = -1;
    wait_until(
        [&] {
          for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            if (fs::read_symlink(e.path() / "exe", ec) != fs::path(PELD_BINARY)) continue;
            std::string stat = read_file(e.path() / "stat");
            auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            int ppid = std::atoi(stat.c_str() + close + 4);
            if (ppid == ::getpid()) found = std::stoi(name);
          }
          return found > 0;
        },
        10s);
    return found;
  }

  std::optional<std::string> eval(const std::string& page, const std::string& expression) {
    std::string out = run_output("node " + shell_quote(PELD_CDP_EVAL) + " " + std::to_string(port_) + " " +
                                 shell_quote(page) + " " + shell_quote(expression) + " 2>/dev/null");
    if (out.empty()) return std::nullopt;
    return out.substr(0, out.find('\n'));
  }

  // The current instance's welcome page is up with its bridge. The bound is a cold start of
  // the web engine under the sanitizers on a busy machine, seen to take 25 s before the
  // program even began to load its pages.
  bool ready(std::chrono::milliseconds timeout = 120s) {
    return wait_until([&] { return eval("welcome.html", "!!(window.__PELD__ && document.readyState === 'complete')") == "true"; },
                      timeout);
  }

  void start_pending_google_sign_in() {
    ASSERT_EQ(eval("welcome.html", "(window.__PELD__.core.invoke('auth_sign_in_google').catch(function () {}), true)"),
              "true");
    ASSERT_TRUE(wait_until([&] { return read_file(log_).find("OAuth callback listening on") != std::string::npos; }, 10s))
        << read_file(log_);
  }

  // Asks for the relaunch; its answer may never reach the page, whose engine ends with the
  // instance: what the relaunch did is told by the instances themselves.
  void relaunch() {
    EXPECT_EQ(eval("welcome.html", "(window.__PELD__.process.relaunch().catch(function () {}), true)"), "true");
  }

  // Right-click on the tray icon, then the menu's last item, "Quit Peld", by keyboard.
  void quit_from_tray() {
    Window icon = None;
    ASSERT_TRUE(wait_until([&] { return (icon = find_tray_icon(d_)) != None; }, 10s)) << "the tray icon never docked";
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d_, icon, DefaultRootWindow(d_), 4, 4, &x, &y, &child);
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d_, 3, True, CurrentTime);
    XTestFakeButtonEvent(d_, 3, False, CurrentTime);
    XSync(d_, False);
    // A program started under the sanitizers on a busy machine may take its time to answer the click.
    ASSERT_TRUE(wait_until([&] { return menu_open(d_); }, 60s)) << "the tray menu did not open";
    for (KeySym k : {XK_Up, XK_Return}) {
      KeyCode code = XKeysymToKeycode(d_, k);
      XTestFakeKeyEvent(d_, code, True, CurrentTime);
      XTestFakeKeyEvent(d_, code, False, CurrentTime);
    }
    XSync(d_, False);
  }

  fs::path root_, log_;
  int port_ = 0;
  pid_t pid_ = -1;
  Display* d_ = nullptr;
  std::unique_ptr<ChildProcess> tray_;
};

TEST_F(Lifecycle, QuitAndRelaunchDuringTheReadyFlashAndAPendingSignInEndCleanly) {
  struct Round {
    bool relaunch;       // else quit from the tray
    bool pending_google;  // a Google sign-in waits for the browser
    std::chrono::milliseconds after_ready;
  };
  // The flash shows the bubble 300 ms after setup and hides it 4 s later: hit it all along.
  const Round rounds[] = {
      {true, false, 0ms},      {true, false, 700ms},   {true, true, 1500ms},  {false, false, 2500ms},
      {true, false, 3200ms},   {true, true, 3900ms},   {false, true, 4300ms}, {true, false, 4600ms},
      {false, false, 300ms},
  };
  bool fresh = true;
  for (std::size_t i = 0; i < std::size(rounds); ++i) {
    const Round& r = rounds[i];
    SCOPED_TRACE("round " + std::to_string(i));
    if (fresh) launch();
    ASSERT_TRUE(ready()) << read_file(log_);
    if (r.pending_google) {
      ASSERT_NO_FATAL_FAILURE(start_pending_google_sign_in());
    }
    std::this_thread::sleep_for(r.after_ready);
    const auto asked = std::chrono::steady_clock::now();
    if (r.relaunch) {
      relaunch();
    } else {
      ASSERT_NO_FATAL_FAILURE(quit_from_tray());
    }
    // A hang would keep the instance for minutes; anything beyond this bound is one.
    auto code = wait_exit(pid_, 15s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    ASSERT_TRUE(code.has_value()) << "the instance did not end\n" << read_file(log_);
    EXPECT_EQ(*code, 0) << read_file(log_);
    std::printf("round %zu: %s%s %lld ms after ready, ended in %lld ms\n", i, r.relaunch ? "relaunch" : "quit",
                r.pending_google ? " with a pending sign-in" : "", static_cast<long long>(r.after_ready.count()),
                static_cast<long long>(took.count()));
    pid_ = -1;
    if (r.relaunch) {
      pid_ = find_relaunched();
      ASSERT_GT(pid_, 0) << "the relaunch started no new instance";
    }
    fresh = !r.relaunch;
  }
}

}  // namespace

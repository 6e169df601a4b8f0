// Dictation through the real program into the applications people type into, with one launch
// of the program for all of them: a window of each toolkit (Qt 6, Qt 5, GTK 3, GTK 4), a KDE
// editor, and a text area in Chromium and in Firefox. In each the exact text lands and the
// user's clipboard comes back; with the focus on something that takes no text, the answer
// shows in the response popup and nothing is pasted.
//
// Beside it, the same with each clipboard manager running (parcellite, xfce4-clipman, CopyQ,
// as they start by default): they fetch whatever the clipboard holds when it changes, and
// some again later, while the target may read the paste late.
//
// PELD_E2E_ROUNDS=<n> dictates n times into each application (once by default) and prints how
// many landed; PELD_E2E_APPS=<name>,<name> keeps only those rows (for measuring one of them;
// in the managers' table a row is "<manager>, <target>" and a manager's name keeps its rows).
#include <gtest/gtest.h>

#include "fake_gateway.h"
#include "support/accessible_tree.h"
#include "support/browser_page.h"
#include "support/desktop_fixtures.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peld::testing::BrowserPage;
using peld::testing::ChildProcess;
using peld::testing::FakeGateway;
using peld::testing::FakeGatewayScript;
using peld::testing::read_file;
using peld::testing::wait_until;
namespace gw_step = peld::testing::gw_step;

namespace {

const std::string kUsersClipboard = "the user's own clipboard";

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

void key(Display* d, const char* name, bool down) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym(name)), down ? True : False, CurrentTime);
  XSync(d, False);
}
void tap(Display* d, const char* modifier, const char* name) {
  if (modifier) key(d, modifier, true);
  key(d, name, true);
  key(d, name, false);
  if (modifier) key(d, modifier, false);
}

FakeGatewayScript answering(const std::string& text) {
  return FakeGatewayScript{.steps = {gw_step::wait_stop(), gw_step::llm_chunk(text), gw_step::event(9)}};
}

int rounds_setting() {
  const char* rounds = std::getenv("PELD_E2E_ROUNDS");
  return rounds ? std::max(1, std::atoi(rounds)) : 1;
}

// Whether PELD_E2E_APPS (unset: everything) keeps a row of any of these names.
bool row_wanted(std::initializer_list<std::string> names) {
  const char* only = std::getenv("PELD_E2E_APPS");
  if (!only) return true;
  const std::string list = "," + std::string(only) + ",";
  for (const auto& name : names) {
    if (list.find("," + name + ",") != std::string::npos) return true;
  }
  return false;
}

// The program, started once for a whole table on the test desktop with a fake gateway, and
// dictation through its hotkey.
class Program {
 public:
  explicit Program(const std::string& name)
      : root_(fs::temp_directory_path() / ("peld-" + name + "-" + std::to_string(::getpid()))),
        log_path_(root_ / "home/Library/Logs/Peld/peld.log") {
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    ::setenv("PELD_GATEWAY_URL", gw_.url().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("PELD_LOG", "info,peld=debug,peld::inject=debug,peld::focus=debug", 1);
  }
  ~Program() {
    peld_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const fs::path& root() const { return root_; }
  Display* display() const { return d_.get(); }
  std::string log() const { return read_file(log_path_); }
  std::size_t log_count(const std::string& line) const { return occurrences(log(), line); }

  // Starts it and waits until it listens for its hotkey with its dashboard up.
  ::testing::AssertionResult start() {
    if (!d_) return ::testing::AssertionFailure() << "no display";
    peld_ = std::make_unique<ChildProcess>(std::vector<std::string>{"env", "HOME=" + (root_ / "home").string(), PELD_BINARY});
    for (const char* line : {"Keyboard hook installed successfully", "No saved auth found"}) {
      if (!wait_until([&] { return log().find(line) != std::string::npos; }, 30s))
        return ::testing::AssertionFailure() << "no \"" << line << "\" in the log:\n" << log();
    }
    if (!wait_until([&] { return peld::testing::focus_in_top_level(d_.get(), "Peld Dashboard"); }, 30s))
      return ::testing::AssertionFailure() << "the dashboard never took the focus";
    return ::testing::AssertionSuccess();
  }

  // Holds the dictation key as a user does; true once the session has ended (its answer
  // pasted or shown).
  bool dictate(const std::string& answer) {
    gw_.set_script(answering(answer));
    const auto cleaned = log_count("Session cleaned up");
    key(d_.get(), "Control_R", true);
    std::this_thread::sleep_for(900ms);  // held as a user holds it
    key(d_.get(), "Control_R", false);
    return wait_until([&] { return log_count("Session cleaned up") > cleaned; }, 30s);
  }

 private:
  FakeGateway gw_;
  fs::path root_, log_path_;
  std::unique_ptr<Display, decltype(&XCloseDisplay)> d_{XOpenDisplay(nullptr), &XCloseDisplay};
  std::unique_ptr<ChildProcess> peld_;
};

// An application to type into, driven as its user drives it.
class Target {
 public:
  virtual ~Target() = default;
  virtual pid_t pid() const = 0;
  // Once its window has the keyboard: the application is up and its text field has the focus.
  virtual bool ready() = 0;
  virtual bool focus_field() = 0;
  // Puts the focus on an element that takes no text.
  virtual bool focus_other() = 0;
  // Whether its text field holds exactly `text`, soon.
  virtual bool shows(const std::string& text) = 0;
};

// The test windows and the browsers' page say what happens to them in lines: "READY",
// "TEXT:<text>", "FOCUSED field", "FOCUSED button".
template <class Lines>
bool focus_line(Lines& lines, const char* what) {
  lines.send_line(std::string("focus ") + what);
  return lines.wait_for_new_line(std::string("FOCUSED ") + what, 20s);
}

class FixtureTarget : public Target {
 public:
  explicit FixtureTarget(std::vector<std::string> command) : app_(std::move(command)) {}
  explicit FixtureTarget(const char* fixture) : app_({fixture}) {}
  pid_t pid() const override { return app_.pid(); }
  bool ready() override { return app_.wait_for_line("READY", 30s); }
  bool focus_field() override { return focus_line(app_, "field"); }
  bool focus_other() override { return focus_line(app_, "button"); }
  bool shows(const std::string& text) override { return app_.wait_for_line("TEXT:" + text, 20s); }
  // Whether its field has ever held something with `text` in it.
  bool ever_held(const std::string& text) const {
    for (const auto& line : app_.lines()) {
      if (line.rfind("TEXT:", 0) == 0 && line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  ChildProcess app_;
};

class BrowserTarget : public Target {
 public:
  explicit BrowserTarget(std::function<std::vector<std::string>(const std::string& url)> command)
      : browser_(command(page_.url())) {}
  pid_t pid() const override { return browser_.pid(); }
  bool ready() override { return page_.wait_for_line("READY", 60s); }
  bool focus_field() override { return focus_line(page_, "field"); }
  // The page moves its focus at once, the browser tells the accessibility bus later (seconds
  // later on a busy machine); a user who looks at the button before speaking gives it that time.
  bool focus_other() override {
    if (!focus_line(page_, "button")) return false;
    return wait_until(
        [&] {
          const auto roles = peld::testing::focused_roles(pid());
          return !roles.empty() && roles.count("entry") == 0 && roles.count("text") == 0;
        },
        20s);
  }
  bool shows(const std::string& text) override { return page_.wait_for_line("TEXT:" + text, 20s); }

 private:
  BrowserPage page_;
  ChildProcess browser_;
};

// KWrite, the editor of KDE, on an empty document. Its text is read from the accessibility
// bus; what takes no text is in its search bar.
class KWriteTarget : public Target {
 public:
  KWriteTarget(Display* d, const fs::path& dir)
      : d_(d), kwrite_({"env", "HOME=" + dir.string(), "XDG_CONFIG_HOME=" + (dir / "config").string(), "kwrite",
                        (dir / "notes.txt").string()}) {}
  // It would ask whether to save the changed document rather than end.
  ~KWriteTarget() override { ::kill(kwrite_.pid(), SIGKILL); }
  pid_t pid() const override { return kwrite_.pid(); }
  bool ready() override { return editor_focused(30s); }
  bool focus_field() override {
    tap(d_, nullptr, "Escape");  // closes the search bar; the editor has the focus again
    return editor_focused(20s);
  }
  bool focus_other() override {
    tap(d_, "Control_L", "f");  // the search bar, its search field focused
    if (!wait_until([&] { return peld::testing::focused_roles(pid()).count("combo box") > 0; }, 20s)) {
      return report("no search field");
    }
    tap(d_, nullptr, "Tab");  // the next element of the search bar, an option box or a button
    const bool moved_on = wait_until(
        [&] {
          const auto roles = peld::testing::focused_roles(pid());
          return !roles.empty() && roles.count("combo box") == 0 && roles.count("text") == 0;
        },
        20s);
    return moved_on || report("the focus stayed in a text field");
  }
  bool shows(const std::string& text) override {
    return wait_until([&] { return peld::testing::editor_text(pid()) == text; }, 20s);
  }

 private:
  bool report(const char* what) {
    std::cout << "KWrite: " << what << "; focused:";
    for (const auto& role : peld::testing::focused_roles(pid())) std::cout << " [" << role << "]";
    std::cout << "\n";
    return false;
  }
  bool editor_focused(std::chrono::milliseconds timeout) {
    return wait_until([&] { return peld::testing::focused_roles(pid()).count("text") > 0; }, timeout);
  }
  Display* d_;
  ChildProcess kwrite_;
};

}  // namespace

TEST(ApplicationsEndToEnd, TextLandsInEachAndThePopupShowsWhereNothingTakesText) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the headless desktop of scripts/test.sh";
  const int rounds = rounds_setting();

  Program program("apps-e2e");
  Display* d = program.display();
  const fs::path root = program.root();
  auto log = [&] { return program.log(); };
  auto log_count = [&](const std::string& line) { return program.log_count(line); };
  peld::testing::put_foreign_clipboard(kUsersClipboard);
  ASSERT_TRUE(program.start());

  struct Row {
    const char* name;
    std::function<std::unique_ptr<Target>(const fs::path& dir)> start;
  };
  const Row rows[] = {
      {"Qt 6", [](const fs::path&) { return std::make_unique<FixtureTarget>(PELD_TEXT_FIELD_FIXTURE); }},
      {"Qt 5", [](const fs::path&) { return std::make_unique<FixtureTarget>(PELD_QT5_TEXT_FIELD_FIXTURE); }},
      {"GTK 3", [](const fs::path&) { return std::make_unique<FixtureTarget>(PELD_GTK_TEXT_FIELD_FIXTURE); }},
      {"GTK 4", [](const fs::path&) { return std::make_unique<FixtureTarget>(PELD_GTK4_TEXT_FIELD_FIXTURE); }},
      {"KWrite",
       [d](const fs::path& dir) {
         std::ofstream(dir / "notes.txt").close();
         return std::make_unique<KWriteTarget>(d, dir);
       }},
      // Chromium builds its accessibility tree only for assistive technology (a screen
      // reader's users start it so); without it every focus in it is undetermined and the
      // text is pasted.
      {"Chromium",
       [](const fs::path& dir) {
         return std::make_unique<BrowserTarget>([dir](const std::string& url) -> std::vector<std::string> {
           return {"chromium", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--password-store=basic", "--force-renderer-accessibility",
                   "--user-data-dir=" + (dir / "profile").string(), url};
         });
       }},
      {"Firefox ESR",
       [](const fs::path& dir) {
         fs::create_directories(dir / "profile");
         std::ofstream(dir / "profile/user.js")
             << "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                "user_pref(\"app.update.enabled\", false);\n";
         return std::make_unique<BrowserTarget>([dir](const std::string& url) -> std::vector<std::string> {
           return {"env", "HOME=" + dir.string(), "firefox-esr", "--no-remote", "--profile",
                   (dir / "profile").string(), url};
         });
       }},
  };

  auto dictate = [&](const std::string& answer) { return program.dictate(answer); };

  for (const Row& row : rows) {
    if (!row_wanted({row.name})) continue;
    SCOPED_TRACE(row.name);
    const fs::path dir = root / "apps" / row.name;
    fs::create_directories(dir);
    std::unique_ptr<Target> target = row.start(dir);
    ASSERT_TRUE(peld::testing::focus_window_of(d, target->pid(), 60s)) << "no window";
    ASSERT_TRUE(target->ready());
    ASSERT_TRUE(target->focus_field());

    std::string expected;
    int landed = 0;
    for (int round = 1; round <= rounds; ++round) {
      const std::string text = std::string("Dictated into ") + row.name + " " + std::to_string(round) + ".";
      ASSERT_TRUE(dictate(text)) << log();
      const bool shown = target->shows(expected + text);
      EXPECT_TRUE(shown) << "round " << round << "\n" << log();
      if (shown) expected += text;
      const bool clipboard_back =
          wait_until([] { return peld::testing::foreign_clipboard_read() == kUsersClipboard; }, 10s);
      EXPECT_TRUE(clipboard_back) << "round " << round;
      landed += shown && clipboard_back;
    }
    std::cout << row.name << ": landed " << landed << " of " << rounds << ", clipboard back each time\n";

    // The focus on what takes no text: the answer shows in the popup, nothing is pasted.
    ASSERT_TRUE(target->focus_other());
    const auto popups = log_count("Async focus check: no editable field (editable=Some(false))");
    const auto injections = log_count("Injecting text:");
    ASSERT_TRUE(dictate("Not for a text field.")) << log();
    EXPECT_EQ(log_count("Async focus check: no editable field (editable=Some(false))"), popups + 1) << log();
    EXPECT_TRUE(wait_until([&] { return peld::testing::top_level_viewable(d, "Peld Response"); }, 20s));
    EXPECT_EQ(log_count("Injecting text:"), injections);
  }
  EXPECT_EQ(log_count("Failed to restore clipboard"), 0u) << log();
}

namespace {

// Waits for a program to fetch a text from the clipboard, which a test window owns meanwhile
// (taken anew every half second: a manager that has just started watching sees a change of
// owner): a clipboard manager that does is up and watching. Whoever owns the clipboard
// afterwards (the window is gone with the connection) is up to the managers.
bool a_program_fetches_the_clipboard(std::chrono::milliseconds timeout) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False), targets = XInternAtom(d, "TARGETS", False),
             utf8 = XInternAtom(d, "UTF8_STRING", False), plain = XInternAtom(d, "text/plain;charset=utf-8", False);
  const ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const std::string text = "is anybody watching?";
  bool fetched = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto taken_at = std::chrono::steady_clock::time_point{};
  while (!fetched && std::chrono::steady_clock::now() < deadline) {
    if (std::chrono::steady_clock::now() - taken_at > 500ms) {
      XSetSelectionOwner(d, clipboard, None, CurrentTime);
      XSetSelectionOwner(d, clipboard, w, CurrentTime);
      taken_at = std::chrono::steady_clock::now();
    }
    while (!fetched && XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != SelectionRequest) continue;
      const XSelectionRequestEvent& r = e.xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = r.requestor;
      reply.selection = r.selection;
      reply.target = r.target;
      reply.time = r.time;
      const Atom property = r.property == None ? r.target : r.property;
      if (r.target == targets) {
        Atom offered[] = {targets, utf8, plain, XA_STRING};
        XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(offered), 4);
        reply.property = property;
      } else if (r.target == utf8 || r.target == plain || r.target == XA_STRING) {
        XChangeProperty(d, r.requestor, property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        reply.property = property;
        fetched = true;
      }
      XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      XSync(d, False);
    }
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, 50);
  }
  XCloseDisplay(d);
  return fetched;
}

}  // namespace

// Clipboard managers fetch the clipboard when it changes owner (xfce4-clipman at once, CopyQ
// at once and four times more over about half a second, parcellite every half second) and
// take it over when it is emptied. Beside each, the dictation lands in a target that reads at
// once and in one that reads 400 ms or 1.2 s after the paste key, the old clipboard is never
// what lands, and it is what the clipboard holds afterwards.
TEST(ApplicationsEndToEnd, BesideEachClipboardManagerTheTextLandsAndTheOldClipboardComesBack) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the headless desktop of scripts/test.sh";
  const int rounds = rounds_setting();

  Program program("managers-e2e");
  Display* d = program.display();
  peld::testing::put_foreign_clipboard(kUsersClipboard);
  ASSERT_TRUE(program.start());

  struct Manager {
    const char* name;
    const char* command;
  };
  const Manager managers[] = {{"parcellite", "parcellite"}, {"xfce4-clipman", "xfce4-clipman"}, {"CopyQ", "copyq"}};
  struct TargetRow {
    const char* name;
    std::vector<std::string> command;
  };
  const TargetRow targets[] = {
      {"Qt 6 reads at once", {PELD_TEXT_FIELD_FIXTURE}},
      {"GTK 3 reads 400 ms late", {PELD_GTK_TEXT_FIELD_FIXTURE, "--paste-after", "400"}},
      {"GTK 3 reads 1.2 s late", {PELD_GTK_TEXT_FIELD_FIXTURE, "--paste-after", "1200"}},
  };

  for (const Manager& manager : managers) {
    bool any = false;
    for (const TargetRow& target : targets) any = any || row_wanted({manager.name, std::string(manager.name) + ", " + target.name});
    if (!any) continue;
    SCOPED_TRACE(manager.name);
    // As it starts by default: a home of its own, nothing configured.
    const fs::path home = program.root() / "managers" / manager.name;
    fs::create_directories(home);
    ChildProcess running({"env", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                          "XDG_DATA_HOME=" + (home / ".local/share").string(),
                          "XDG_CACHE_HOME=" + (home / ".cache").string(), manager.command});
    ASSERT_TRUE(a_program_fetches_the_clipboard(60s)) << manager.name << " never fetched the clipboard";
    peld::testing::put_foreign_clipboard(kUsersClipboard);
    ASSERT_EQ(peld::testing::foreign_clipboard_read(), kUsersClipboard);

    for (const TargetRow& row : targets) {
      const std::string name = std::string(manager.name) + ", " + row.name;
      if (!row_wanted({manager.name, name})) continue;
      SCOPED_TRACE(row.name);
      FixtureTarget target(row.command);
      ASSERT_TRUE(peld::testing::focus_window_of(d, target.pid(), 60s)) << "no window";
      ASSERT_TRUE(target.ready());
      ASSERT_TRUE(target.focus_field());

      std::string expected;
      int landed = 0, old_pasted = 0, back = 0;
      for (int round = 1; round <= rounds; ++round) {
        const std::string text = "Dictated beside " + name + " " + std::to_string(round) + ".";
        ASSERT_TRUE(program.dictate(text)) << program.log();
        const bool shown = target.shows(expected + text);
        EXPECT_TRUE(shown) << "round " << round << "\n" << program.log();
        if (shown) expected += text;
        const bool old_landed = target.ever_held(kUsersClipboard);
        EXPECT_FALSE(old_landed) << "round " << round << ": the old clipboard was pasted";
        const bool clipboard_back =
            wait_until([] { return peld::testing::foreign_clipboard_read() == kUsersClipboard; }, 10s);
        EXPECT_TRUE(clipboard_back) << "round " << round << ": the clipboard holds \""
                                    << peld::testing::foreign_clipboard_read() << "\"";
        landed += shown;
        old_pasted += old_landed;
        back += clipboard_back;
        if (old_landed) break;  // every later text would show it too
      }
      std::cout << name << ": landed " << landed << " of " << rounds << ", the old clipboard pasted " << old_pasted
                << " times, back afterwards " << back << " times\n";
    }
  }
  EXPECT_EQ(program.log_count("Failed to restore clipboard"), 0u) << program.log();
  EXPECT_EQ(program.log_count("during the paste"), 0u) << program.log();
}

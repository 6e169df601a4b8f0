// Dictation through the real program into the applications people type into, with one launch
// of the program for all of them: a window of each toolkit (Qt 6, Qt 5, GTK 3, GTK 4), a KDE
// editor, and a text area in Chromium and in Firefox. In each the exact text lands and the
// user's clipboard comes back; with the focus on something that takes no text, the answer
// shows in the response popup and nothing is pasted.
//
// PELD_E2E_ROUNDS=<n> dictates n times into each application (once by default) and prints how
// many landed; PELD_E2E_APPS=<name>,<name> keeps only those rows (for measuring one of them).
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
  explicit FixtureTarget(const char* fixture) : app_({fixture}) {}
  pid_t pid() const override { return app_.pid(); }
  bool ready() override { return app_.wait_for_line("READY", 30s); }
  bool focus_field() override { return focus_line(app_, "field"); }
  bool focus_other() override { return focus_line(app_, "button"); }
  bool shows(const std::string& text) override { return app_.wait_for_line("TEXT:" + text, 20s); }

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
  const char* rounds_setting = std::getenv("PELD_E2E_ROUNDS");
  const int rounds = rounds_setting ? std::max(1, std::atoi(rounds_setting)) : 1;

  FakeGateway gw;
  const fs::path root = fs::temp_directory_path() / ("peld-apps-e2e-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home");
  ::setenv("PELD_GATEWAY_URL", gw.url().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("PELD_LOG", "info,peld=debug,peld::inject=debug,peld::focus=debug", 1);
  const fs::path log_path = root / "home/Library/Logs/Peld/peld.log";
  auto log = [&] { return read_file(log_path); };
  auto log_count = [&](const std::string& line) { return occurrences(log(), line); };

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  std::unique_ptr<Display, decltype(&XCloseDisplay)> display(d, &XCloseDisplay);
  peld::testing::put_foreign_clipboard(kUsersClipboard);

  ChildProcess peld({"env", "HOME=" + (root / "home").string(), PELD_BINARY});
  ASSERT_TRUE(wait_until([&] { return log().find("Keyboard hook installed successfully") != std::string::npos; }, 30s))
      << log();
  ASSERT_TRUE(wait_until([&] { return log().find("No saved auth found") != std::string::npos; }, 30s)) << log();
  ASSERT_TRUE(wait_until([&] { return peld::testing::focus_in_top_level(d, "Peld Dashboard"); }, 30s))
      << "the dashboard never took the focus";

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

  auto dictate = [&](const std::string& answer) {
    gw.set_script(answering(answer));
    const auto cleaned = log_count("Session cleaned up");
    key(d, "Control_R", true);
    std::this_thread::sleep_for(900ms);  // held as a user holds it
    key(d, "Control_R", false);
    return wait_until([&] { return log_count("Session cleaned up") > cleaned; }, 30s);
  };

  const char* only = std::getenv("PELD_E2E_APPS");
  for (const Row& row : rows) {
    if (only && ("," + std::string(only) + ",").find("," + std::string(row.name) + ",") == std::string::npos) continue;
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
  std::error_code ec;
  fs::remove_all(root, ec);
}

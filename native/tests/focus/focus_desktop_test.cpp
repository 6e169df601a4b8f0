// The focused element of real windows under the headless desktop: AT-SPI for windows of each
// toolkit, the window class for xterm.
// gtest first: Xlib defines macros (None, Bool) that clash with it.
#include <gtest/gtest.h>

#include <future>

#include "support/desktop_fixtures.h"
#include "core/commands.h"
#include "focus/focused_element.h"
#include "support/fake_app.h"

#include <cstdlib>
#include <fstream>
#include <memory>

namespace peld::focus {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// A program just started registers with the accessibility bus a moment after its window is
// up; wait for that before judging its answers.
bool accessible_soon() {
  return testing::wait_until([] { return focused_element_role().has_value(); }, std::chrono::seconds(10));
}

class FocusDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "needs the headless desktop (scripts/desktop-up.sh)";
    }
  }
};

// A window of each toolkit with a text field and a button, the same lines spoken by each.
struct Toolkit {
  const char* name;
  const char* fixture;
  const char* title;
};
const Toolkit kToolkits[] = {
    // Its field sits in a container that hands the focus on, beside a status button that
    // does too: three elements report the focus, one has it.
    {"Qt6", PELD_TEXT_FIELD_FIXTURE, "Peld test field"},
    {"Qt5", PELD_QT5_TEXT_FIELD_FIXTURE, "Peld Qt 5 test field"},
    // A peer-to-peer connection of its own from the accessibility library.
    {"Gtk3", PELD_GTK_TEXT_FIELD_FIXTURE, "Peld GTK test field"},
    // Marks nothing below its window as showing.
    {"Gtk4", PELD_GTK4_TEXT_FIELD_FIXTURE, "Peld GTK 4 test field"},
};

void PrintTo(const Toolkit& toolkit, std::ostream* out) { *out << toolkit.name; }

class FocusToolkitTest : public FocusDesktopTest, public ::testing::WithParamInterface<Toolkit> {};

// The field is editable, the button is not, the field again is: each answer is fresh, right
// after the application says the focus moved.
TEST_P(FocusToolkitTest, TheFieldIsEditableAndTheButtonIsNot) {
  ChildProcess app({GetParam().fixture});
  ASSERT_TRUE(app.wait_for_line("READY", 20s));
  ASSERT_TRUE(accessible_soon());
  FocusInfo field = is_text_field();
  EXPECT_EQ(field.role, "edit");
  EXPECT_EQ(field.editable, true);

  app.send_line("focus button");
  ASSERT_TRUE(app.wait_for_line("FOCUSED button"));
  FocusInfo button = is_text_field();
  EXPECT_EQ(button.role, "button");
  EXPECT_EQ(button.editable, false);

  app.send_line("focus field");
  ASSERT_TRUE(app.wait_for_line("FOCUSED field"));
  FocusInfo again = is_text_field();
  EXPECT_EQ(again.role, "edit");
  EXPECT_EQ(again.editable, true);
}

INSTANTIATE_TEST_SUITE_P(Toolkits, FocusToolkitTest, ::testing::ValuesIn(kToolkits),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a window manager every toolkit's window may go on calling itself active after the
// keyboard left it; the answer follows the window that has the X input focus.
TEST_F(FocusDesktopTest, TheAnswerFollowsTheWindowWithTheKeyboard) {
  ChildProcess qt({PELD_QT5_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(qt.wait_for_line("READY", 20s));
  ChildProcess gtk({PELD_GTK_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(gtk.wait_for_line("READY", 20s));
  gtk.send_line("focus button");
  ASSERT_TRUE(gtk.wait_for_line("FOCUSED button"));
  ASSERT_TRUE(accessible_soon());
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  std::unique_ptr<Display, decltype(&XCloseDisplay)> closer(d, &XCloseDisplay);

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(testing::focus_top_level(d, "Peld Qt 5 test field"));
    EXPECT_TRUE(testing::wait_until([] { return is_text_field().role == "edit"; }, 10s)) << "round " << round;
    ASSERT_TRUE(testing::focus_top_level(d, "Peld GTK test field"));
    EXPECT_TRUE(testing::wait_until([] { return is_text_field().role == "button"; }, 10s)) << "round " << round;
  }
}

// Answers as the three lines of the diagnosis, for failure messages.
std::string shown(const FocusInfo& info) { return focus_report(info.role, info); }

// A window that no application on the accessibility bus owns has the keyboard while editors
// run beside it (without a window manager their windows may go on calling themselves active):
// what has the focus cannot be told, and the text is pasted. Neither a window that names no
// process (a bare X program's) nor one that names a process with no accessibility is taken
// for another application's.
TEST_F(FocusDesktopTest, AWindowNoAccessibleApplicationOwnsCannotBeTold) {
  // The editor's home, removed however the test ends (after the editor has ended).
  struct Home {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("peld-focus-" + std::to_string(getpid()));
    Home() { std::filesystem::create_directories(dir / "config"); }
    ~Home() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } home;
  const auto& dir = home.dir;
  std::ofstream(dir / "notes.txt").close();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  std::unique_ptr<Display, decltype(&XCloseDisplay)> closer(d, &XCloseDisplay);
  ChildProcess gtk({PELD_GTK_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(gtk.wait_for_line("READY", 20s));
  ChildProcess kwrite({"env", "HOME=" + dir.string(), "XDG_CONFIG_HOME=" + (dir / "config").string(), "kwrite",
                       (dir / "notes.txt").string()});
  ASSERT_TRUE(testing::focus_window_of(d, kwrite.pid(), 60s));
  ASSERT_TRUE(testing::wait_until([] { return is_text_field().role == "edit"; }, 30s)) << "KWrite's editor";

  struct Plain {
    const char* what;
    std::vector<std::string> options;
  };
  const Plain plains[] = {
      {"neither class nor process", {}},
      {"a class, no process", {"--class"}},
      {"a process with no accessibility", {"--class", "--net-wm-pid", "self"}},
  };
  for (const Plain& plain : plains) {
    SCOPED_TRACE(plain.what);
    std::vector<std::string> argv{PELD_PLAIN_X_WINDOW_FIXTURE, "--title", plain.what};
    argv.insert(argv.end(), plain.options.begin(), plain.options.end());
    ChildProcess window(argv);
    ASSERT_TRUE(window.wait_for_line("READY"));
    ASSERT_TRUE(testing::focus_top_level(d, plain.what));
    const FocusInfo info = is_text_field();
    EXPECT_FALSE(info.editable.has_value()) << shown(info);
    EXPECT_FALSE(info.role.has_value()) << shown(info);
    // The applications' own windows are still told apart.
    ASSERT_TRUE(testing::focus_top_level(d, "Peld GTK test field"));
    EXPECT_TRUE(testing::wait_until([] { return is_text_field().role == "edit"; }, 10s));
  }

  // A toolkit's window that names no process is placed by the X client that made it: its
  // own field and button answer, not the editor's.
  const ::Window gtk_window = testing::find_top_level(d, "Peld GTK test field");
  XDeleteProperty(d, gtk_window, XInternAtom(d, "_NET_WM_PID", False));
  XSync(d, False);
  ASSERT_TRUE(testing::focus_top_level(d, "Peld GTK test field"));
  EXPECT_TRUE(testing::wait_until([] { return is_text_field().role == "edit"; }, 10s));
  gtk.send_line("focus button");
  ASSERT_TRUE(gtk.wait_for_line("FOCUSED button"));
  const FocusInfo button = is_text_field();
  EXPECT_EQ(button.role, "button") << shown(button);
}

// Of an application's several windows, the one with the keyboard answers.
TEST_F(FocusDesktopTest, OfSeveralWindowsTheOneWithTheKeyboardAnswers) {
  ChildProcess app({PELD_GTK_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(app.wait_for_line("READY", 20s));
  ASSERT_TRUE(accessible_soon());
  app.send_line("second window");
  ASSERT_TRUE(app.wait_for_line("FOCUSED second", 20s));
  EXPECT_TRUE(testing::wait_until([] { return is_text_field().role == "button"; }, 10s));
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  std::unique_ptr<Display, decltype(&XCloseDisplay)> closer(d, &XCloseDisplay);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(testing::focus_top_level(d, "Peld GTK test field"));
    EXPECT_TRUE(testing::wait_until([] { return is_text_field().role == "edit"; }, 10s)) << "round " << round;
    ASSERT_TRUE(testing::focus_top_level(d, "Peld GTK second window"));
    EXPECT_TRUE(testing::wait_until([] { return is_text_field().role == "button"; }, 10s)) << "round " << round;
  }
}

// With the focus on PointerRoot (as the X server starts, and as some window managers leave
// it) the keys go to the window under the pointer, and so does the question.
TEST_F(FocusDesktopTest, WithTheFocusOnPointerRootTheWindowUnderThePointerAnswers) {
  ChildProcess app({PELD_GTK_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(app.wait_for_line("READY", 20s));
  ASSERT_TRUE(accessible_soon());
  ChildProcess plain({PELD_PLAIN_X_WINDOW_FIXTURE, "--class"});
  ASSERT_TRUE(plain.wait_for_line("READY"));
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  std::unique_ptr<Display, decltype(&XCloseDisplay)> closer(d, &XCloseDisplay);
  auto point_at = [d](const char* title) {
    const ::Window w = testing::find_top_level(d, title);
    XRaiseWindow(d, w);
    XWarpPointer(d, None, w, 0, 0, 0, 0, 5, 5);
    XSync(d, False);
  };
  XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
  point_at("Peld GTK test field");
  EXPECT_TRUE(testing::wait_until([] { return is_text_field().role == "edit"; }, 10s));
  point_at("Peld plain window");
  const FocusInfo info = is_text_field();
  EXPECT_FALSE(info.role.has_value()) << shown(info);
}

// On a loaded machine an application can take seconds to answer; it is waited for, not
// taken for one with nothing focused.
TEST_F(FocusDesktopTest, AnApplicationSlowToAnswerIsWaitedFor) {
  ChildProcess app({PELD_GTK_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(app.wait_for_line("READY", 20s));
  ASSERT_TRUE(accessible_soon());
  app.send_line("busy 3000");
  ASSERT_TRUE(app.wait_for_line("BUSY"));
  FocusInfo field = is_text_field();
  EXPECT_EQ(field.role, "edit");
  EXPECT_EQ(field.editable, true);
}

// GTK publishes a focus move to accessibility from an idle callback, which a loaded machine
// holds back: until then nothing in the window is focused. The answer waits for it.
TEST_F(FocusDesktopTest, AFocusPublishedLateIsWaitedFor) {
  ChildProcess app({PELD_GTK_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(app.wait_for_line("READY", 20s));
  ASSERT_TRUE(accessible_soon());
  app.send_line("focus button");
  ASSERT_TRUE(app.wait_for_line("FOCUSED button"));
  ASSERT_TRUE(testing::wait_until([] { return is_text_field().role == "button"; }, 10s));
  app.send_line("focus field late 1000");
  ASSERT_TRUE(app.wait_for_line("FOCUSED field"));
  FocusInfo field = is_text_field();
  EXPECT_EQ(field.role, "edit");
  EXPECT_EQ(field.editable, true);
}

TEST_F(FocusDesktopTest, XTermIsATerminalByItsWindowClass) {
  const auto dir = std::filesystem::temp_directory_path() / ("peld-focus-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    testing::XTermFixture term(dir);
    ASSERT_TRUE(term.focus());
    EXPECT_EQ(focused_element_role(), "terminal");
  }
  std::filesystem::remove_all(dir);
}

TEST_F(FocusDesktopTest, TheCommandAnswersTheDiagnosis) {
  ChildProcess app({PELD_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(app.wait_for_line("READY"));
  ASSERT_TRUE(accessible_soon());
  commands::clear_bodies();
  register_focus_commands();
  peld::testing::FakeApp fake;
  auto reply = std::make_shared<std::promise<nlohmann::json>>();
  auto answer = reply->get_future();
  ASSERT_TRUE(commands::dispatch_command(fake, "test_focus_detection", nlohmann::json::object(),
                                         [reply](bool ok, const nlohmann::json& v) {
                                           EXPECT_TRUE(ok);
                                           reply->set_value(v);
                                         }));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answer.get(), "Role: Some(\"edit\")\nEditable: Some(true)\nAction: INJECT (text field detected)");
}

}  // namespace
}  // namespace peld::focus

// The focused element of real windows under the headless desktop: AT-SPI for a Qt and a
// GTK window, the window class for xterm.
// gtest first: Xlib defines macros (None, Bool) that clash with it.
#include <gtest/gtest.h>

#include <future>

#include "support/desktop_fixtures.h"
#include "core/commands.h"
#include "focus/focused_element.h"
#include "support/fake_app.h"

#include <cstdlib>

namespace peld::focus {
namespace {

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

TEST_F(FocusDesktopTest, AQtTextFieldIsEditableAndItsButtonIsNot) {
  ChildProcess app({PELD_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(app.wait_for_line("READY"));
  ASSERT_TRUE(accessible_soon());
  FocusInfo field = is_text_field();
  EXPECT_EQ(field.role, "edit");
  EXPECT_EQ(field.editable, true);

  // The same application, focus moved: the answer is fresh, not cached.
  app.send_line("focus button");
  ASSERT_TRUE(app.wait_for_line("FOCUSED button"));
  FocusInfo button = is_text_field();
  EXPECT_EQ(button.role, "button");
  EXPECT_EQ(button.editable, false);

  app.send_line("focus field");
  ASSERT_TRUE(app.wait_for_line("FOCUSED field"));
  EXPECT_EQ(is_text_field().editable, true);
}

// GTK applications get a peer-to-peer connection of their own from the accessibility
// library; queries over it must answer as they do over the bus, again and again.
TEST_F(FocusDesktopTest, AGtkEntryIsEditableAndItsButtonIsNot) {
  ChildProcess app({PELD_GTK_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(app.wait_for_line("READY"));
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
  EXPECT_EQ(is_text_field().editable, true);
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

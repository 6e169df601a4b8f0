// Real pastes under the headless desktop: into a Qt text field and into xterm, with the
// user's clipboard text (owned by another program) back afterwards.
// gtest first: Xlib defines macros (None, Bool) that clash with it.
#include <gtest/gtest.h>

#include "inject/injector.h"

#include "support/desktop_fixtures.h"
#include "platform/clipboard.h"


#include <cstdlib>

namespace peld::inject {
namespace {

using testing::ChildProcess;
using testing::foreign_clipboard_read;
using testing::put_foreign_clipboard;
using testing::wait_until;

const std::string kText = "héllo wörld ✓";

class PasteDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "needs the headless desktop (scripts/desktop-up.sh)";
    }
    dir_ = std::filesystem::temp_directory_path() / ("peld-paste-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

TEST_F(PasteDesktopTest, PastesIntoAQtTextFieldAndPutsTheOldTextBack) {
  ChildProcess field({PELD_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(field.wait_for_line("READY"));
  put_foreign_clipboard("user's own text");
  ASSERT_EQ(foreign_clipboard_read(), "user's own text");

  // No hint: the field is recognised through accessibility, so Ctrl+V is sent.
  EXPECT_FALSE(inject_via_clipboard(kText, std::nullopt));
  EXPECT_TRUE(field.wait_for_line("TEXT:" + kText, std::chrono::seconds(5)));
  EXPECT_EQ(foreign_clipboard_read(), "user's own text");
}

TEST_F(PasteDesktopTest, PastesIntoXTermWithCtrlShiftVAndPutsTheOldTextBack) {
  testing::XTermFixture term(dir_);
  ASSERT_TRUE(term.focus());
  put_foreign_clipboard("secret");

  // No hint: xterm has no accessibility and is known as a terminal by its window class.
  EXPECT_FALSE(inject_via_clipboard(kText, std::nullopt));
  EXPECT_TRUE(wait_until([&] { return term.output() == kText; }, std::chrono::seconds(5))) << term.output();
  EXPECT_EQ(foreign_clipboard_read(), "secret");
}

TEST_F(PasteDesktopTest, ATargetThatDoesNotPasteStillGetsTheOldTextBack) {
  ChildProcess field({PELD_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(field.wait_for_line("READY"));
  field.send_line("focus button");
  ASSERT_TRUE(field.wait_for_line("FOCUSED button"));
  put_foreign_clipboard("keep me");
  EXPECT_FALSE(inject_via_clipboard("ignored", false));
  EXPECT_EQ(foreign_clipboard_read(), "keep me");
  for (const auto& line : field.lines()) EXPECT_NE(line, "TEXT:ignored");
}

TEST_F(PasteDesktopTest, ClipboardStepsOfTheWand) {
  put_foreign_clipboard("selected words");
  EXPECT_EQ(get_clipboard_text(), "selected words");
  EXPECT_FALSE(clear_clipboard());
  EXPECT_EQ(get_clipboard_text(), std::nullopt);
  EXPECT_FALSE(set_clipboard_text("ours ✓"));
  EXPECT_EQ(foreign_clipboard_read(), "ours ✓");
  EXPECT_EQ(get_clipboard_text(), "ours ✓");

  // Ctrl+C in the Qt field copies its text; we read it back from the field's process.
  ChildProcess field({PELD_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(field.wait_for_line("READY"));
  EXPECT_FALSE(inject_via_clipboard("copy this", false));
  ASSERT_TRUE(field.wait_for_line("TEXT:copy this"));
  EXPECT_FALSE(clear_clipboard());
  ASSERT_EQ(std::system("xdotool key ctrl+a"), 0);
  EXPECT_FALSE(send_copy_keystroke());
  EXPECT_TRUE(wait_until([] { return get_clipboard_text() == "copy this"; }, std::chrono::seconds(3)));
}

TEST_F(PasteDesktopTest, ALargeForeignTextSurvivesThePaste) {
  // Over the single-transfer size Qt uses, so it arrives in pieces (INCR).
  ChildProcess field({PELD_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(field.wait_for_line("READY"));
  const std::string big(600000, 'x');
  const auto file = dir_ / "big.txt";
  {
    std::ofstream(file) << big;
  }
  ASSERT_EQ(std::system(("xclip -selection clipboard -i '" + file.string() + "' >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(get_clipboard_text().value_or("").size(), big.size());
  EXPECT_FALSE(inject_via_clipboard("small", false));
  EXPECT_TRUE(field.wait_for_line("TEXT:small"));
  EXPECT_EQ(get_clipboard_text(), big);
}

}  // namespace
}  // namespace peld::inject

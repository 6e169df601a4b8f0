// Real pastes under the headless desktop: into a Qt text field and into xterm, with the
// user's clipboard text (owned by another program) back afterwards.
// gtest first: Xlib defines macros (None, Bool) that clash with it.
#include <gtest/gtest.h>

#include "inject/injector.h"

#include "support/desktop_fixtures.h"
#include "platform/clipboard.h"
#include "platform/key_simulator.h"
#include "platform/key_state.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>


#include <cstdlib>
#include <fstream>
#include <future>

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

TEST_F(PasteDesktopTest, PastesIntoAStockXTermAndPutsBothSelectionsBack) {
  testing::XTermFixture term(dir_);
  ASSERT_TRUE(term.focus());
  put_foreign_clipboard("secret");
  testing::put_foreign_primary("selected elsewhere");

  // Whatever the terminal hint says: a stock xterm types Ctrl+Shift+V as the byte 0x16.
  for (std::optional<bool> hint : {std::optional<bool>(), std::optional<bool>(true)}) {
    const std::string before = term.output();
    EXPECT_FALSE(inject_via_clipboard(kText, hint));
    EXPECT_TRUE(wait_until([&] { return term.output() == before + kText; }, std::chrono::seconds(5)))
        << term.output();
    EXPECT_EQ(foreign_clipboard_read(), "secret");
    EXPECT_EQ(testing::foreign_primary_read(), "selected elsewhere");
  }
}

TEST_F(PasteDesktopTest, AnImageOnTheClipboardSurvivesAPaste) {
  ChildProcess field({PELD_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(field.wait_for_line("READY"));
  // Not a valid picture, but bytes no text conversion would keep: NUL, high bytes.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 300000; ++i) png += static_cast<char>((i * 7919) & 0xff);
  const auto file = dir_ / "picture.png";
  std::ofstream(file, std::ios::binary) << png;
  ASSERT_TRUE(testing::put_foreign_image(file));
  ASSERT_EQ(testing::foreign_clipboard_read("image/png").size(), png.size());

  EXPECT_FALSE(inject_via_clipboard("caption", false));
  EXPECT_TRUE(field.wait_for_line("TEXT:caption"));
  EXPECT_EQ(testing::foreign_clipboard_read("image/png"), png);
  EXPECT_NE(testing::foreign_clipboard_read("TARGETS").find("image/png"), std::string::npos);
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

// Clipboard managers fetch the clipboard when it changes and again later; a busy target reads
// the paste late. Another program's fetches, after the paste key as well, do not let the old
// text go back before the target has read.
TEST_F(PasteDesktopTest, AnotherProgramsFetchesDoNotHurryTheOldTextBackBeforeALateTarget) {
  ChildProcess field({PELD_GTK_TEXT_FIELD_FIXTURE, "--paste-after", "1200"});
  ASSERT_TRUE(field.wait_for_line("READY"));
  put_foreign_clipboard("user's own text");
  auto paste = std::async(std::launch::async, [] { return inject_via_clipboard(kText, false); });
  // A watcher: it fetches as soon as it sees the pasted text, and again and again after the key.
  ASSERT_TRUE(wait_until([] { return foreign_clipboard_read() == kText; }, std::chrono::seconds(5)));
  ASSERT_TRUE(field.wait_for_line("PASTE KEY"));
  int fetched_after_the_key = 0;
  while (paste.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    fetched_after_the_key += foreign_clipboard_read() == kText;
  }
  EXPECT_FALSE(paste.get());
  EXPECT_GT(fetched_after_the_key, 0);
  EXPECT_TRUE(field.wait_for_line("TEXT:" + kText, std::chrono::seconds(5)));
  EXPECT_EQ(foreign_clipboard_read(), "user's own text");
}

// While the paste waits for a target that never reads, another program takes the clipboard:
// with a text of its own (the user copied anew), which stays; or with the pasted text (a
// clipboard manager keeping what it fetched), which makes way for the user's old text.
TEST_F(PasteDesktopTest, AClipboardAnotherProgramTookDuringThePasteKeepsOnlyNewContent) {
  ChildProcess field({PELD_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(field.wait_for_line("READY"));
  field.send_line("focus button");
  ASSERT_TRUE(field.wait_for_line("FOCUSED button"));
  struct Case {
    const char* what;
    std::string taken_with;
    std::string afterwards;
  };
  const Case cases[] = {
      {"the user copies anew", "copied meanwhile", "copied meanwhile"},
      {"a manager takes it over with the pasted text", "nobody reads this", "user's own text"},
  };
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_foreign_clipboard("user's own text");
    auto paste = std::async(std::launch::async, [] { return inject_via_clipboard("nobody reads this", false); });
    ASSERT_TRUE(wait_until([] { return foreign_clipboard_read() == "nobody reads this"; }, std::chrono::seconds(5)));
    const ::Window paste_owner = XGetSelectionOwner(d, clipboard);
    put_foreign_clipboard(c.taken_with);
    // The same text may be read back before the other program has taken the clipboard.
    ASSERT_TRUE(wait_until([&] { return XGetSelectionOwner(d, clipboard) != paste_owner; }, std::chrono::seconds(5)));
    ASSERT_EQ(paste.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(paste.get());
    EXPECT_EQ(foreign_clipboard_read(), c.afterwards);
  }
  XCloseDisplay(d);
  for (const auto& line : field.lines()) EXPECT_NE(line, "TEXT:nobody reads this");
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
  // xclip's server process takes the clipboard some time after xclip itself has ended.
  ASSERT_TRUE(wait_until([&] { return get_clipboard_text().value_or("").size() == big.size(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(inject_via_clipboard("small", false));
  EXPECT_TRUE(field.wait_for_line("TEXT:small"));
  EXPECT_EQ(get_clipboard_text(), big);
}

// The user holds Right Alt (the wand key) while our chord goes out: the chord lets go of it
// for its span, and meanwhile the key state says nothing rather than "up" (the poll would
// take that for the user letting go). Afterwards the key is down again, unless the user let
// go of it during the chord: then it stays up.
TEST_F(PasteDesktopTest, AModifierTheUserHoldsIsLiftedForTheChordAndPutBackOnlyIfStillHeld) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const KeyCode alt = XKeysymToKeycode(d, XK_Alt_R);
  auto user_key = [&](bool down) {
    XTestFakeKeyEvent(d, alt, down ? True : False, CurrentTime);
    XSync(d, False);
  };
  auto down_now = [&] {
    char keys[32] = {};
    XQueryKeymap(d, keys);
    return (keys[alt / 8] & (1 << (alt % 8))) != 0;
  };
  auto state = platform::make_key_state();
  for (bool let_go : {false, true}) {
    SCOPED_TRACE(let_go ? "let go during the chord" : "held throughout");
    user_key(true);
    EXPECT_EQ(state->is_down(platform::keys::kAltRight), true);
    {
      std::string error;
      auto keys = platform::make_key_simulator(&error);
      ASSERT_TRUE(keys) << error;
      ASSERT_FALSE(keys->press(platform::ModifierKey::Shift));
      // The chord's keys travel on the simulator's own connection: seen from this one, the
      // lift shows once the server has taken them.
      EXPECT_TRUE(wait_until([&] { return !down_now(); }, std::chrono::seconds(5))) << "the held Alt would join the chord";
      EXPECT_EQ(state->is_down(platform::keys::kAltRight), std::nullopt);
      if (let_go) user_key(false);
      ASSERT_FALSE(keys->release(platform::ModifierKey::Shift));
    }
    XSync(d, False);
    EXPECT_EQ(down_now(), !let_go);
    EXPECT_EQ(state->is_down(platform::keys::kAltRight), !let_go);
    if (!let_go) user_key(false);
    EXPECT_FALSE(down_now());
  }
  XCloseDisplay(d);
}

}  // namespace
}  // namespace peld::inject

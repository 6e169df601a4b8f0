// The detector on the real desktop: XTest key presses, the XInput2 hook, the XQueryKeymap poll.
#include <gtest/gtest.h>

#include "hotkey/detector.h"
#include "hotkey/hotkey_pause.h"
#include "log_capture.h"
#include "support/fake_app.h"

// Last: Xlib's macros (None, True, Status) clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>

using namespace peld::hotkey;
using namespace std::chrono_literals;
using peld::testing::FakeApp;
using peld::testing::LogCapture;

namespace {

// Presses keys as a user would, through XTest on a connection of its own.
class XTestKeyboard {
 public:
  XTestKeyboard() : display_(XOpenDisplay(nullptr)) {}
  ~XTestKeyboard() {
    if (!display_) return;
    // Leave the desktop as found: no key down, Caps Lock off.
    for (auto name : std::vector<std::string>(held_)) key(name.c_str(), false);
    XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0);
    XSync(display_, False);
    XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // Sends the key and waits until the server has processed it.
  void key(const char* keysym_name, bool down) {
    KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym_name));
    ASSERT_NE(code, 0) << keysym_name;
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    XSync(display_, False);
    if (down) {
      held_.push_back(keysym_name);
    } else {
      std::erase(held_, std::string(keysym_name));
    }
  }
  bool caps_locked() {
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    return (state.locked_mods & LockMask) != 0;
  }

 private:
  Display* display_;
  std::vector<std::string> held_;
};

struct DesktopRig {
  LogCapture logs;
  FakeApp app;
  XTestKeyboard keyboard;
  HotkeyDetector detector{system_keyboard()};
  HotkeyActionReceiver actions = detector.create_hotkey_action_channel();

  DesktopRig() {
    if (!std::getenv("DISPLAY") || !keyboard.ok()) return;
    detector.start_hook_thread(app);
  }
  ~DesktopRig() { detector.stop(); }

  std::optional<HotkeyAction> next_action() { return actions.receive_blocking_for(5s); }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app.events()) out.push_back(e.name);
    return out;
  }
};

#define REQUIRE_DESKTOP(rig)                                                                  \
  if (!std::getenv("DISPLAY") || !(rig).keyboard.ok()) GTEST_SKIP() << "needs the desktop"; \
  ASSERT_TRUE((rig).detector.wait_until_hooked(10s)) << (rig).logs.text()

}  // namespace

TEST(DesktopHotkeys, XTestKeysBecomeEventsAndActions) {
  DesktopRig rig;
  REQUIRE_DESKTOP(rig);
  struct Case {
    const char* keysym;
    HotkeyAction start, stop;
    std::string pressed, released;
  };
  std::vector<Case> cases = {
      {"Control_R", HotkeyAction::DictationStart, HotkeyAction::DictationStop, "hotkey-pressed", "hotkey-released"},
      {"Alt_R", HotkeyAction::WandStart, HotkeyAction::WandStop, "wand-hotkey-pressed", "wand-hotkey-released"},
      {"Caps_Lock", HotkeyAction::AgentStart, HotkeyAction::AgentStop, "agent-hotkey-pressed", "agent-hotkey-released"},
  };
  bool caps_before = rig.keyboard.caps_locked();
  for (const auto& c : cases) {
    rig.app.clear_events();
    rig.keyboard.key("Shift_L", true);  // not configured
    rig.keyboard.key(c.keysym, true);
    rig.keyboard.key("Shift_L", false);
    EXPECT_EQ(rig.next_action(), c.start) << c.keysym;
    rig.keyboard.key(c.keysym, false);
    EXPECT_EQ(rig.next_action(), c.stop) << c.keysym;
    ASSERT_TRUE(rig.app.wait_for_events(c.released, 1, 5s)) << c.keysym;
    EXPECT_EQ(rig.event_names(), (std::vector<std::string>{c.pressed, c.released})) << c.keysym;
  }
  // The hook consumes nothing: the Caps Lock tap really toggled the lock.
  EXPECT_NE(rig.keyboard.caps_locked(), caps_before);
}

TEST(DesktopHotkeys, EverySupportedKeyNameIsSeenOnThisKeyboard) {
  DesktopRig rig;
  REQUIRE_DESKTOP(rig);
  struct Case {
    std::string name;
    const char* keysym;
  };
  std::vector<Case> cases = {
      {"ControlLeft", "Control_L"}, {"ControlRight", "Control_R"}, {"AltLeft", "Alt_L"},
      {"AltRight", "Alt_R"},        {"ShiftLeft", "Shift_L"},      {"ShiftRight", "Shift_R"},
      {"CapsLock", "Caps_Lock"},    {"MetaLeft", "Super_L"},       {"MetaRight", "Super_R"},
  };
  for (const auto& c : cases) {
    // The key under test as the dictation key, two others that are surely different.
    bool meta = c.name.starts_with("Meta");
    HotkeyConfig config{c.name, meta ? "ShiftLeft" : "MetaRight", meta ? "ShiftRight" : "MetaLeft"};
    rig.detector.apply_hotkey_config(config);
    rig.keyboard.key(c.keysym, true);
    EXPECT_EQ(rig.next_action(), HotkeyAction::DictationStart) << c.name;
    // The poll agrees that the key is down: no early release.
    EXPECT_EQ(rig.actions.receive_blocking_for(120ms), std::nullopt) << c.name;
    rig.keyboard.key(c.keysym, false);
    EXPECT_EQ(rig.next_action(), HotkeyAction::DictationStop) << c.name;
  }
}

TEST(DesktopHotkeys, ReleaseMissedByThePausedHookIsCaughtByThePoll) {
  DesktopRig rig;
  REQUIRE_DESKTOP(rig);
  rig.keyboard.key("Control_R", true);
  ASSERT_EQ(rig.next_action(), HotkeyAction::DictationStart);
  {
    HotkeyPauseGuard pause(rig.detector);
    rig.keyboard.key("Control_R", false);
    // Still paused: only the poll can have seen it.
    EXPECT_EQ(rig.next_action(), HotkeyAction::DictationStop);
    EXPECT_TRUE(rig.logs.contains(
        "WARN  peld::hotkey::detector::windows_impl] Polling fallback: dictation key release detected (hook missed it)"));
  }
  EXPECT_FALSE(rig.detector.is_held(HotkeyRole::Dictation));
}

TEST(DesktopHotkeys, OwnKeysSentUnderThePauseNeverStartASession) {
  DesktopRig rig;
  REQUIRE_DESKTOP(rig);
  // A paste presses Control_L: make that the dictation key.
  rig.detector.apply_hotkey_config({"ControlLeft", "AltRight", "CapsLock"});
  for (int i = 0; i < 20; ++i) {
    HotkeyPauseGuard pause(rig.detector);
    rig.keyboard.key("Control_L", true);
    rig.keyboard.key("v", true);
    rig.keyboard.key("v", false);
    rig.keyboard.key("Control_L", false);
  }
  rig.keyboard.key("Alt_R", true);
  rig.keyboard.key("Alt_R", false);
  EXPECT_EQ(rig.next_action(), HotkeyAction::WandStart);
  EXPECT_EQ(rig.next_action(), HotkeyAction::WandStop);
  EXPECT_EQ(rig.actions.channel().size(), 0u);
  // And the same key pressed by the user afterwards counts.
  rig.keyboard.key("Control_L", true);
  EXPECT_EQ(rig.next_action(), HotkeyAction::DictationStart);
  rig.keyboard.key("Control_L", false);
  EXPECT_EQ(rig.next_action(), HotkeyAction::DictationStop);
}

#include "hotkey/detector.h"
#include "hotkey/hotkey_pause.h"
#include "hotkey/hotkeys.h"
#include "log_capture.h"
#include "support/fake_app.h"
#include "support/fake_keyboard.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

using namespace peld::hotkey;
using namespace std::chrono_literals;
using peld::platform::KeyId;
namespace keys = peld::platform::keys;
using peld::testing::FakeApp;
using peld::testing::FakeKeyboard;
using peld::testing::LogCapture;

namespace {

// A running detector on a fake keyboard, with the consumer's end of the action channel.
struct Rig {
  LogCapture logs;  // first: outlives the threads that log
  FakeApp app;
  std::shared_ptr<FakeKeyboard> kb = std::make_shared<FakeKeyboard>();
  HotkeyDetector detector{kb->services()};
  HotkeyActionReceiver actions = detector.create_hotkey_action_channel();

  void start() {
    detector.start_hook_thread(app);
    ASSERT_TRUE(detector.wait_until_hooked(5s));
  }
  ~Rig() { detector.stop(); }

  // Page events emitted so far, by name.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : app.events()) out.push_back(e.name);
    return out;
  }
  // Waits for the n-th event in total, then answers all of them.
  std::vector<std::string> events_after(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (app.events().size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return events();
  }
  std::vector<HotkeyAction> take_actions(size_t n) {
    std::vector<HotkeyAction> out;
    while (out.size() < n) {
      auto a = actions.receive_blocking_for(5s);
      if (!a) break;
      out.push_back(*a);
    }
    return out;
  }
  // Press and release the wand key: a marker proving every earlier key was handled.
  void wand_marker() {
    kb->press(keys::kAltRight);
    kb->release(keys::kAltRight);
  }
};

using Events = std::vector<std::string>;
using Actions = std::vector<HotkeyAction>;

}  // namespace

TEST(HookPipeline, EachKeyBecomesItsActionThenItsPageEvent) {
  struct Case {
    KeyId key;
    std::string pressed, released;
    HotkeyAction start, stop;
    std::string word;
  };
  std::vector<Case> cases = {
      {keys::kControlRight, "hotkey-pressed", "hotkey-released", HotkeyAction::DictationStart,
       HotkeyAction::DictationStop, "Dictation"},
      {keys::kAltRight, "wand-hotkey-pressed", "wand-hotkey-released", HotkeyAction::WandStart, HotkeyAction::WandStop,
       "Wand"},
      {keys::kCapsLock, "agent-hotkey-pressed", "agent-hotkey-released", HotkeyAction::AgentStart,
       HotkeyAction::AgentStop, "Agent"},
  };
  Rig rig;
  rig.start();
  for (const auto& c : cases) {
    rig.app.clear_events();
    rig.kb->press(keys::kShiftLeft);  // not configured: nothing at all
    rig.kb->press(c.key);
    rig.kb->release(keys::kShiftLeft);
    rig.kb->release(c.key);
    EXPECT_EQ(rig.take_actions(2), (Actions{c.start, c.stop})) << c.word;
    EXPECT_EQ(rig.events_after(2), (Events{c.pressed, c.released})) << c.word;
    for (const auto& e : rig.app.events()) EXPECT_TRUE(e.payload.is_null()) << e.name;
    auto vk = fmt::format("(vk=0x{:X})", c.key);
    EXPECT_TRUE(rig.logs.contains("DEBUG peld::hotkey::detector::windows_impl] " + c.word + " key pressed " + vk));
    EXPECT_TRUE(rig.logs.contains("DEBUG peld::hotkey::detector::windows_impl] " + c.word + " key released " + vk));
  }
  EXPECT_TRUE(rig.logs.contains("TRACE peld::hotkey::detector::windows_impl] Processing hook event: AgentHotkeyReleased"));
  EXPECT_EQ(rig.logs.count("(vk=0xA0)"), 0) << "other keys are not logged";
  for (const char* line : {"Starting Windows keyboard hook for configured hotkeys", "Hook event reader thread started",
                           "Key-state polling fallback thread started", "Keyboard hook installed successfully, handle=fake",
                           "Starting message pump..."}) {
    EXPECT_TRUE(rig.logs.wait_for(std::string("INFO  peld::hotkey::detector::windows_impl] ") + line, 5s)) << line;
  }
}

TEST(HookPipeline, RepeatsAndStrayReleasesSendNothing) {
  Rig rig;
  rig.kb->press(keys::kControlRight);  // down before the hook started: its release is not ours
  rig.start();
  rig.kb->release(keys::kControlRight);
  rig.kb->press(keys::kCapsLock);
  for (int i = 0; i < 5; ++i) rig.kb->press(keys::kCapsLock);  // auto-repeat
  rig.kb->release(keys::kCapsLock);
  rig.kb->release(keys::kCapsLock);
  rig.wand_marker();
  EXPECT_EQ(rig.take_actions(4), (Actions{HotkeyAction::AgentStart, HotkeyAction::AgentStop, HotkeyAction::WandStart,
                                          HotkeyAction::WandStop}));
  EXPECT_EQ(rig.events_after(4), (Events{"agent-hotkey-pressed", "agent-hotkey-released", "wand-hotkey-pressed",
                                         "wand-hotkey-released"}));
}

TEST(HookPipeline, PauseIsACountAndHidesPressesForGood) {
  Rig rig;
  rig.start();
  {
    auto first = std::make_unique<HotkeyPauseGuard>(rig.detector);
    {
      HotkeyPauseGuard second(rig.detector);
      EXPECT_TRUE(rig.detector.is_paused());
    }
    // One paste ended, the other still runs: the hook stays paused.
    EXPECT_TRUE(rig.detector.is_paused());
    rig.kb->press(keys::kControlRight);
    ASSERT_TRUE(rig.kb->sync(5s));
    first.reset();
  }
  EXPECT_FALSE(rig.detector.is_paused());
  EXPECT_FALSE(rig.detector.is_held(HotkeyRole::Dictation));
  // Pressed during the pause and still held: never reported, nor is its release.
  rig.kb->release(keys::kControlRight);
  rig.wand_marker();
  rig.kb->press(keys::kControlRight);
  EXPECT_EQ(rig.take_actions(3), (Actions{HotkeyAction::WandStart, HotkeyAction::WandStop, HotkeyAction::DictationStart}));
}

TEST(HookPipeline, OwnKeysSentDuringAPauseNeverCountEvenWhenTheHookLags) {
  Rig rig;
  rig.start();
  rig.kb->set_delivery_delay(30ms);  // the hook thread hears of each key 30 ms late
  {
    HotkeyPauseGuard pause(rig.detector);
    rig.kb->press(keys::kControlRight);  // our own synthetic key presses
    rig.kb->release(keys::kControlRight);
  }  // ends only after the hook has seen both
  rig.kb->set_delivery_delay(0ms);
  rig.wand_marker();
  EXPECT_EQ(rig.take_actions(2), (Actions{HotkeyAction::WandStart, HotkeyAction::WandStop}));
  EXPECT_EQ(rig.events_after(2), (Events{"wand-hotkey-pressed", "wand-hotkey-released"}));
}

TEST(HookPipeline, PollingReleasesWhatTheHookMissed) {
  struct Case {
    std::string name;
    bool pause;  // released while paused (the hook sees it and ignores it) or never seen
  };
  for (const Case& c : {Case{"released while paused", true}, Case{"release never seen", false}}) {
    Rig rig;
    rig.start();
    rig.kb->press(keys::kCapsLock);
    ASSERT_EQ(rig.take_actions(1), (Actions{HotkeyAction::AgentStart})) << c.name;
    std::optional<HotkeyPauseGuard> pause;
    if (c.pause) {
      pause.emplace(rig.detector);
      rig.kb->release(keys::kCapsLock);
    } else {
      rig.kb->release_unseen(keys::kCapsLock);
    }
    EXPECT_EQ(rig.take_actions(1), (Actions{HotkeyAction::AgentStop})) << c.name;
    EXPECT_EQ(rig.events_after(2), (Events{"agent-hotkey-pressed", "agent-hotkey-released"})) << c.name;
    EXPECT_FALSE(rig.detector.is_held(HotkeyRole::Agent));
    EXPECT_EQ(rig.logs.count("WARN  peld::hotkey::detector::windows_impl] Polling fallback: agent key release detected "
                             "(hook missed it)"),
              1)
        << c.name;
    pause.reset();
    // Exactly one release per press: nothing more arrives.
    rig.wand_marker();
    EXPECT_EQ(rig.take_actions(2), (Actions{HotkeyAction::WandStart, HotkeyAction::WandStop})) << c.name;
  }
}

TEST(HookPipeline, ThePollRunsOnlyWhileAKeyIsHeld) {
  Rig rig;
  rig.start();
  // Idle: several poll periods pass without a single look at the keyboard.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.kb->state_queries(), 0);
  // A press starts the poll, which then keeps looking while the key is held.
  rig.kb->press(keys::kControlRight);
  ASSERT_EQ(rig.take_actions(1), (Actions{HotkeyAction::DictationStart}));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (rig.kb->state_queries() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(rig.kb->state_queries(), 3);
  // Once the key is up the poll goes back to sleep.
  rig.kb->release(keys::kControlRight);
  ASSERT_EQ(rig.take_actions(1), (Actions{HotkeyAction::DictationStop}));
  std::this_thread::sleep_for(150ms);  // a poll round may still be under way
  const int after_release = rig.kb->state_queries();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.kb->state_queries(), after_release);
  // And a later press wakes it again: a release the hook misses is still caught.
  rig.kb->press(keys::kCapsLock);
  ASSERT_EQ(rig.take_actions(1), (Actions{HotkeyAction::AgentStart}));
  rig.kb->release_unseen(keys::kCapsLock);
  EXPECT_EQ(rig.take_actions(1), (Actions{HotkeyAction::AgentStop}));
}

// The poll looks at the keyboard while the key is up (a release the hook has not heard of
// yet), then falls behind: the hook hears the release and a new press before the poll acts on
// what it saw. That look says nothing about the new press, which stays held.
TEST(HookPipeline, APollThatSawAnEarlierReleaseLeavesTheNextPressHeld) {
  Rig rig;
  rig.start();
  rig.kb->press(keys::kControlRight);
  ASSERT_EQ(rig.take_actions(1), (Actions{HotkeyAction::DictationStart}));
  rig.kb->release_unseen_and_hold_next_answer(keys::kControlRight);
  ASSERT_TRUE(rig.kb->wait_for_held_answer(5s));
  rig.kb->release(keys::kControlRight);
  ASSERT_EQ(rig.take_actions(1), (Actions{HotkeyAction::DictationStop}));
  ASSERT_TRUE(rig.kb->sync(5s));  // the key is up
  rig.kb->press(keys::kControlRight);
  ASSERT_EQ(rig.take_actions(1), (Actions{HotkeyAction::DictationStart}));
  const int queries = rig.kb->state_queries();
  rig.kb->let_answer_go();
  // A later look means the late one has been acted on (a wrongly lifted key gets none).
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (rig.kb->state_queries() <= queries && rig.detector.is_held(HotkeyRole::Dictation) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(rig.detector.is_held(HotkeyRole::Dictation)) << "the late look lifted the new press";
  ASSERT_GT(rig.kb->state_queries(), queries);
  EXPECT_FALSE(rig.logs.contains("Polling fallback"));
  // Its own release ends it, once.
  rig.kb->release(keys::kControlRight);
  rig.wand_marker();
  EXPECT_EQ(rig.take_actions(3), (Actions{HotkeyAction::DictationStop, HotkeyAction::WandStart, HotkeyAction::WandStop}));
}

TEST(HookPipeline, ResetReleasesEveryHeldKeyOnce) {
  Rig rig;
  rig.start();
  rig.detector.reset_pressed_keys();  // nothing held: nothing sent
  rig.kb->press(keys::kCapsLock);
  rig.kb->press(keys::kControlRight);
  ASSERT_EQ(rig.take_actions(2), (Actions{HotkeyAction::AgentStart, HotkeyAction::DictationStart}));
  EXPECT_TRUE(rig.detector.is_held(HotkeyRole::Dictation));
  rig.detector.reset_pressed_keys();
  EXPECT_FALSE(rig.detector.is_held(HotkeyRole::Dictation));
  EXPECT_FALSE(rig.detector.is_held(HotkeyRole::Agent));
  // Released in the order dictation, wand, agent.
  EXPECT_EQ(rig.take_actions(2), (Actions{HotkeyAction::DictationStop, HotkeyAction::AgentStop}));
  rig.detector.reset_pressed_keys();
  rig.kb->release(keys::kCapsLock);  // the physical releases come later: already sent
  rig.kb->release(keys::kControlRight);
  rig.wand_marker();
  EXPECT_EQ(rig.take_actions(2), (Actions{HotkeyAction::WandStart, HotkeyAction::WandStop}));
  EXPECT_EQ(rig.events_after(6),
            (Events{"agent-hotkey-pressed", "hotkey-pressed", "hotkey-released", "agent-hotkey-released",
                    "wand-hotkey-pressed", "wand-hotkey-released"}));
}

TEST(HookPipeline, AppliedKeysAreTheOnesWatched) {
  Rig rig;
  rig.start();
  rig.detector.apply_hotkey_config({"ShiftLeft", "MetaRight", "ControlRight"});
  rig.kb->press(keys::kControlRight);  // now the agent key
  rig.kb->press(keys::kShiftLeft);
  rig.kb->press(keys::kAltRight);  // no longer configured
  rig.kb->press(keys::kMetaRight);
  EXPECT_EQ(rig.take_actions(3), (Actions{HotkeyAction::AgentStart, HotkeyAction::DictationStart, HotkeyAction::WandStart}));
  EXPECT_TRUE(rig.logs.contains(
      "INFO  peld::hotkey::config] Applying hotkey config: dictation=ShiftLeft, wand=MetaRight, agent=ControlRight"));

  // A name without mapping leaves its slot as it was.
  rig.detector.apply_hotkey_config({"F13", "AltLeft", "CapsLock"});
  EXPECT_EQ(rig.detector.key_code(HotkeyRole::Dictation), keys::kShiftLeft);
  EXPECT_EQ(rig.detector.key_code(HotkeyRole::Wand), keys::kAltLeft);
  EXPECT_EQ(rig.detector.key_code(HotkeyRole::Agent), keys::kCapsLock);
  EXPECT_TRUE(rig.logs.contains("ERROR peld::hotkey::config] No key mapping for dictation key 'F13' on this platform — "
                                "was validate_config() called first?"));
}

TEST(HookPipeline, KeyCodesStartAsTheDefaults) {
  HotkeyDetector detector(std::make_shared<FakeKeyboard>()->services());
  EXPECT_EQ(detector.key_code(HotkeyRole::Dictation), 0xA3u);
  EXPECT_EQ(detector.key_code(HotkeyRole::Wand), 0xA5u);
  EXPECT_EQ(detector.key_code(HotkeyRole::Agent), 0x14u);
}

TEST(ActionChannel, OnlyTheFirstReceiverEverReceives) {
  Rig rig;
  auto second = rig.detector.create_hotkey_action_channel();
  EXPECT_EQ(second.receive_blocking_for(1s), std::nullopt);
  EXPECT_TRUE(second.channel().closed());
  rig.detector.send_hotkey_action(HotkeyAction::WandStop);
  EXPECT_EQ(rig.take_actions(1), (Actions{HotkeyAction::WandStop}));
}

TEST(ActionChannel, SendingBeforeAChannelIsSilentAndAGoneConsumerIsLogged) {
  LogCapture logs;
  FakeApp app;
  auto kb = std::make_shared<FakeKeyboard>();
  HotkeyDetector detector(kb->services());
  detector.send_hotkey_action(HotkeyAction::DictationStart);
  EXPECT_EQ(logs.text(), "");

  { auto dropped = detector.create_hotkey_action_channel(); }
  detector.start_hook_thread(app);
  ASSERT_TRUE(detector.wait_until_hooked(5s));
  kb->press(keys::kControlRight);
  // The page event still goes out after the failed forward.
  ASSERT_TRUE(app.wait_for_events("hotkey-pressed", 1, 5s));
  EXPECT_TRUE(logs.contains("ERROR peld::hotkey] Failed to send hotkey action: "));
  detector.stop();
}

TEST(HookEvents, AFullChannelDropsTheEventWithAWarning) {
  Rig rig;
  // The reader stays inside the first page event until released.
  std::promise<void> unblock;
  auto released = unblock.get_future().share();
  std::atomic<bool> entered{false};
  rig.app.listen("hotkey-released", [&, released](const nlohmann::json&) {
    entered = true;
    released.wait();
  });
  rig.start();
  rig.detector.send_hook_event(HookEvent::HotkeyReleased);
  while (!entered) std::this_thread::sleep_for(1ms);
  for (size_t i = 0; i < HotkeyDetector::kHookEventCapacity + 1; ++i) rig.detector.send_hook_event(HookEvent::WandHotkeyPressed);
  EXPECT_EQ(rig.logs.count("WARN  peld::hotkey::detector::windows_impl] Failed to send hook event: "), 1);
  unblock.set_value();
  EXPECT_EQ(rig.take_actions(1 + HotkeyDetector::kHookEventCapacity).size(), 1 + HotkeyDetector::kHookEventCapacity);
}

TEST(HookInstall, AFailedInstallLeavesNoHotkeysButTheOtherThreads) {
  Rig rig;
  rig.kb->fail_install("no display");
  rig.detector.start_hook_thread(rig.app);
  EXPECT_FALSE(rig.detector.wait_until_hooked(5s));
  EXPECT_TRUE(rig.logs.contains("ERROR peld::hotkey::detector::windows_impl] Failed to install keyboard hook: no display"));
  EXPECT_FALSE(rig.logs.contains("Starting message pump"));
  rig.kb->press(keys::kControlRight);
  rig.detector.reset_pressed_keys();
  // The reader still forwards what is sent to it.
  rig.detector.send_hook_event(HookEvent::AgentHotkeyReleased);
  EXPECT_EQ(rig.take_actions(1), (Actions{HotkeyAction::AgentStop}));
  {
    HotkeyPauseGuard pause(rig.detector);  // a pause with no running hook does not wait
  }
}

TEST(StartGlobalHotkeys, LoadsAppliesAnnouncesAndHooks) {
  Rig rig;
  std::filesystem::create_directories(rig.app.data_dir());
  std::ofstream(rig.app.data_dir() / "hotkey_config.json") << hotkey_config_file_text({"MetaLeft", "ShiftRight", "AltLeft"});
  peld::testing::run_task(start_global_hotkeys(rig.app, rig.detector));
  ASSERT_TRUE(rig.detector.wait_until_hooked(5s));
  EXPECT_EQ(rig.detector.stored_config(), (HotkeyConfig{"MetaLeft", "ShiftRight", "AltLeft"}));
  auto mode = rig.app.events_named("hotkey-mode");
  ASSERT_EQ(mode.size(), 1u);
  EXPECT_EQ(mode[0].payload, "push-to-talk");
  EXPECT_TRUE(rig.logs.contains("INFO  peld::hotkey] Using global hotkeys"));
  EXPECT_TRUE(rig.logs.contains("INFO  peld::hotkey] MetaLeft for dictation, ShiftRight for wand, AltLeft for agent"));
  rig.kb->press(keys::kMetaLeft);
  EXPECT_EQ(rig.take_actions(1), (Actions{HotkeyAction::DictationStart}));
}

TEST(HookEventCodes, NamesAndNumbering) {
  struct Case {
    std::uint8_t code;
    std::string event, action, page;
  };
  std::vector<Case> cases = {
      {0, "HotkeyPressed", "DictationStart", "hotkey-pressed"},
      {1, "HotkeyReleased", "DictationStop", "hotkey-released"},
      {2, "WandHotkeyPressed", "WandStart", "wand-hotkey-pressed"},
      {3, "WandHotkeyReleased", "WandStop", "wand-hotkey-released"},
      {4, "AgentHotkeyPressed", "AgentStart", "agent-hotkey-pressed"},
      {5, "AgentHotkeyReleased", "AgentStop", "agent-hotkey-released"},
  };
  for (const auto& c : cases) {
    auto event = hook_event_from_code(c.code);
    ASSERT_TRUE(event);
    EXPECT_EQ(hook_event_name(*event), c.event);
    EXPECT_EQ(hotkey_action_name(action_for(*event)), c.action);
    EXPECT_EQ(page_event_name(*event), c.page);
    EXPECT_EQ(static_cast<std::uint8_t>(*hotkey_action_from_code(c.code)), c.code);
  }
  EXPECT_EQ(hook_event_from_code(6), std::nullopt);
  EXPECT_EQ(hotkey_action_from_code(255), std::nullopt);
}

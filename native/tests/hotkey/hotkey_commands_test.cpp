/*
 * Exercises reading and changing the hotkey configuration, first through current_hotkey_config and
 * update_hotkey_config directly, then by command name through the dispatcher. The direct tests put
 * a HotkeyDetector on a fake keyboard's services and a fake app with its own data directory, so a
 * call can be judged by what it left in the config file and in the detector. Where keys are
 * pressed, the hook thread is started and waited for first, and the resulting actions are received
 * with a timeout because they come from another thread.
 */
#include "core/commands.h"
#include "hotkey/detector.h"
#include "hotkey/hotkey_commands.h"
#include "log_capture.h"
#include "support/data_dirs.h"
#include "support/fake_app.h"
#include "support/fake_keyboard.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace peld::hotkey;
using namespace std::chrono_literals;
namespace keys = peld::platform::keys;
using peld::testing::FakeApp;
using peld::testing::FakeKeyboard;
using peld::testing::LogCapture;

namespace {

// Binary mode keeps the bytes unchanged, so comparisons cover line ends too. A file that cannot be
// opened gives an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Shares no key with the defaults ControlRight, AltRight and CapsLock, so a role left on its old
// key shows up in a comparison.
const HotkeyConfig kCustom{"MetaLeft", "ShiftRight", "AltLeft"};

}  // namespace

TEST(GetHotkeyConfig, LoadsOnceThenAnswersWhatIsStored) {
  FakeApp app;
  HotkeyDetector detector(std::make_shared<FakeKeyboard>()->services());
  EXPECT_EQ(current_hotkey_config(app, detector), default_hotkey_config());  // no file
  // The first query stored its answer even though there was no file; that is what makes the next
  // query ignore the file written below.
  EXPECT_EQ(detector.stored_config(), default_hotkey_config());

  // The file is read only while nothing is stored.
  std::ofstream(app.data_dir() / "hotkey_config.json") << hotkey_config_file_text(kCustom);
  EXPECT_EQ(current_hotkey_config(app, detector), default_hotkey_config());

  // A second detector starts with nothing stored, so it does read the file. This also proves the
  // file was readable and that the defaults above came from the first detector's memory.
  HotkeyDetector fresh(std::make_shared<FakeKeyboard>()->services());
  EXPECT_EQ(current_hotkey_config(app, fresh), kCustom);
}

TEST(UpdateHotkeyConfig, RefusedByValidationChangesNothing) {
  LogCapture logs;
  FakeApp app;
  HotkeyDetector detector(std::make_shared<FakeKeyboard>()->services());
  // Stored up front so that a refused update has a known value to leave alone.
  detector.store_config(default_hotkey_config());
  EXPECT_EQ(update_hotkey_config(app, detector, {"ControlRight", "AltRight", "AltRight"}),
            "Wand and agent keys cannot be the same ('AltRight')");
  // F13 differs from both other names, so it passes the sameness rules and is refused only when
  // the name is looked up.
  EXPECT_EQ(update_hotkey_config(app, detector, {"ControlRight", "F13", "CapsLock"}),
            "Unknown wand key 'F13' (not supported on this platform)");
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "hotkey_config.json"));
  EXPECT_EQ(detector.stored_config(), default_hotkey_config());
  EXPECT_EQ(detector.key_code(HotkeyRole::Wand), keys::kAltRight);
  EXPECT_FALSE(logs.contains("Reset all pressed key state"));
}

// Covers an update while a key is held: the running session gets its stop, the file is written,
// and only the new keys count afterwards.
TEST(UpdateHotkeyConfig, SavesReleasesHeldKeysThenApplies) {
  LogCapture logs;
  FakeApp app;
  auto kb = std::make_shared<FakeKeyboard>();
  HotkeyDetector detector(kb->services());
  auto actions = detector.create_hotkey_action_channel();
  detector.start_hook_thread(app);
  ASSERT_TRUE(detector.wait_until_hooked(5s));

  // The key stays down across the update. Receiving the start first makes sure there is a session
  // for the update to end.
  kb->press(keys::kControlRight);
  ASSERT_EQ(actions.receive_blocking_for(5s), HotkeyAction::DictationStart);
  ASSERT_EQ(update_hotkey_config(app, detector, kCustom), std::nullopt);
  // The session on the old key is stopped.
  EXPECT_EQ(actions.receive_blocking_for(5s), HotkeyAction::DictationStop);
  ASSERT_TRUE(app.wait_for_events("hotkey-released", 1, 5s));
  EXPECT_EQ(logs.count("INFO  peld::hotkey] Reset all pressed key state after config change"), 1);

  EXPECT_EQ(slurp(app.data_dir() / "hotkey_config.json"), hotkey_config_file_text(kCustom));
  EXPECT_EQ(detector.stored_config(), kCustom);
  EXPECT_EQ(current_hotkey_config(app, detector), kCustom);
  // The old key's release and a new press of it mean nothing now; the new keys count.
  kb->release(keys::kControlRight);
  // Had the old key's release still counted, a DictationStop would be received below in place of
  // the start that MetaLeft causes.
  kb->press(keys::kControlRight);
  kb->press(keys::kMetaLeft);
  EXPECT_EQ(actions.receive_blocking_for(5s), HotkeyAction::DictationStart);
  EXPECT_TRUE(detector.is_held(HotkeyRole::Dictation));

  // With nothing held the line is still written, and nothing is sent.
  kb->release(keys::kMetaLeft);
  EXPECT_EQ(actions.receive_blocking_for(5s), HotkeyAction::DictationStop);
  // ControlRight was pressed again above and not released. Becoming the dictation key once more
  // does not start a session by itself, as the empty channel below shows.
  ASSERT_EQ(update_hotkey_config(app, detector, default_hotkey_config()), std::nullopt);
  EXPECT_EQ(logs.count("INFO  peld::hotkey] Reset all pressed key state after config change"), 2);
  EXPECT_EQ(actions.channel().size(), 0u);
  detector.stop();
}

// The write has to succeed before anything is applied: after a failure the stored config, the key
// codes and the held state are all as before.
TEST(UpdateHotkeyConfig, AFailedWriteRejectsAndLeavesTheOldKeysInForce) {
  LogCapture logs;
  FakeApp base;
  peld::testing::DirApp app(peld::testing::deep_directory(base.data_dir()));  // no file can be written there
  // The directory itself can be created, so the update gets past that step and fails at writing
  // the file.
  std::filesystem::create_directories(app.data_dir());
  auto kb = std::make_shared<FakeKeyboard>();
  HotkeyDetector detector(kb->services());
  auto actions = detector.create_hotkey_action_channel();
  detector.store_config(default_hotkey_config());
  detector.start_hook_thread(app);
  ASSERT_TRUE(detector.wait_until_hooked(5s));
  kb->press(keys::kControlRight);
  ASSERT_EQ(actions.receive_blocking_for(5s), HotkeyAction::DictationStart);

  auto failed = update_hotkey_config(app, detector, kCustom);
  ASSERT_TRUE(failed);
  // rfind with position 0 is a "starts with" test; the rest of the message is the cause and is
  // printed on failure.
  EXPECT_EQ(failed->rfind("Failed to write config: ", 0), 0u) << *failed;

  EXPECT_EQ(detector.stored_config(), default_hotkey_config());
  EXPECT_EQ(detector.key_code(HotkeyRole::Dictation), keys::kControlRight);
  EXPECT_TRUE(detector.is_held(HotkeyRole::Dictation)) << "nothing was reset";
  EXPECT_FALSE(logs.contains("Reset all pressed key state"));
  // The session begun before the failed update still ends normally on its own key.
  kb->release(keys::kControlRight);
  EXPECT_EQ(actions.receive_blocking_for(5s), HotkeyAction::DictationStop);
  detector.stop();
}

TEST(HotkeyCommands, AnsweredThroughTheDispatcher) {
  // The command bodies are registered outside any app object, so they are cleared here and again
  // at the end to keep tests independent of each other.
  peld::commands::clear_bodies();
  register_hotkey_commands();
  FakeApp app;
  struct Reply {
    bool ok = false;
    nlohmann::json value;
  };
  // The callback fills r by reference and r is returned straight after, so this works only for
  // commands that reply before dispatch_command returns. Without a reply, ok stays false and value
  // stays null.
  auto call = [&](std::string_view name, const nlohmann::json& payload) {
    Reply r;
    EXPECT_TRUE(peld::commands::dispatch_command(app, name, payload, [&](bool ok, const nlohmann::json& v) {
      r.ok = ok;
      r.value = v;
    }));
    return r;
  };

  auto got = call("get_hotkey_config", nlohmann::json::object());
  ASSERT_TRUE(got.ok) << got.value;
  // Replies use the file's snake_case names, while the update payloads below use camelCase.
  EXPECT_EQ(got.value, (nlohmann::json{{"dictation_key", "ControlRight"}, {"wand_key", "AltRight"}, {"agent_key", "CapsLock"}}));

  auto refused = call("update_hotkey_config", {{"dictationKey", "CapsLock"}, {"wandKey", "CapsLock"}, {"agentKey", "CapsLock"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Dictation and wand keys cannot be the same ('CapsLock')");

  // An absent argument is refused with a text naming it, rather than being filled in from the
  // current config.
  auto missing = call("update_hotkey_config", {{"dictationKey", "MetaLeft"}, {"wandKey", "ShiftRight"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("agentKey"), std::string::npos) << missing.value;

  auto done = call("update_hotkey_config", {{"dictationKey", "MetaLeft"}, {"wandKey", "ShiftRight"}, {"agentKey", "AltLeft"}});
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_TRUE(done.value.is_null());
  got = call("get_hotkey_config", nlohmann::json::object());
  EXPECT_EQ(got.value, (nlohmann::json{{"dictation_key", "MetaLeft"}, {"wand_key", "ShiftRight"}, {"agent_key", "AltLeft"}}));
  EXPECT_EQ(slurp(app.data_dir() / "hotkey_config.json"), hotkey_config_file_text({"MetaLeft", "ShiftRight", "AltLeft"}));
  peld::commands::clear_bodies();
}

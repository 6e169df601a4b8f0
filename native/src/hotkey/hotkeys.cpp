/*
 * Holds the one detector of the process and forwards the free functions to it. Start-up loads the
 * configuration off the calling thread, hands the keys to the detector, tells the pages and starts
 * the hook thread last. The pipeline variant first connects a consumer to the action channel when
 * one is given.
 */
#include "hotkey/hotkeys.h"

#include "core/app_handle.h"
#include "core/logging.h"

#include <nlohmann/json.hpp>

#include <atomic>

namespace peld::hotkey {

namespace {
// Stays null until the detector is first asked for, so that stopping can look for it without
// creating one.
std::atomic<HotkeyDetector*> CREATED_DETECTOR{nullptr};
}

HotkeyDetector& hotkey_detector() {
  // Its threads run until the process ends, so it must never be destroyed.
  static HotkeyDetector* detector = [] {
    auto* d = new HotkeyDetector(system_keyboard());
    CREATED_DETECTOR.store(d);
    return d;
  }();
  return *detector;
}

void stop_global_hotkeys() {
  if (auto* d = CREATED_DETECTOR.load()) d->stop();
}

HotkeyActionReceiver create_hotkey_action_channel() { return hotkey_detector().create_hotkey_action_channel(); }

void send_hotkey_action(HotkeyAction action) { hotkey_detector().send_hotkey_action(action); }

Task<void> start_global_hotkeys(AppHandle& app) { return start_global_hotkeys(app, hotkey_detector()); }

Task<void> start_global_hotkeys(AppHandle& app, HotkeyDetector& detector) {
  // The file access may block, hence the blocking pool. app is held by reference across the
  // suspension and must outlive the task.
  HotkeyConfig config = co_await run_blocking([&app] { return load_hotkey_config(app); });
  // Keys are applied and stored before the hook thread starts, so it never runs without the loaded
  // configuration.
  detector.apply_hotkey_config(config);
  detector.store_config(config);
  auto& log = peld::log::target("peld::hotkey");
  log.info("Using global hotkeys");
  log.info("{} for dictation, {} for wand, {} for agent", config.dictation_key, config.wand_key, config.agent_key);
  app.emit("hotkey-mode", "push-to-talk");
  detector.start_hook_thread(app);
}

void apply_hotkey_config(const HotkeyConfig& config) { hotkey_detector().apply_hotkey_config(config); }

void reset_pressed_keys() { hotkey_detector().reset_pressed_keys(); }

bool is_key_held(HotkeyRole role) { return hotkey_detector().is_held(role); }

void start_hotkey_pipeline(AppHandle& app, HotkeyActionConsumer consume) {
  if (!consume) {
    peld::spawn(start_global_hotkeys(app));
    return;
  }
  // The channel is made before start-up is spawned, so the receiver exists before the hook can
  // report a key.
  auto receiver = create_hotkey_action_channel();
  // The consumer function travels inside the task, so a capturing lambda stays alive as long
  // as the coroutine it started.
  peld::spawn([](HotkeyActionConsumer c, AppHandle& a, HotkeyActionReceiver r) -> Task<void> {
    co_await c(a, std::move(r));
  }(std::move(consume), app, std::move(receiver)));
  peld::spawn(start_global_hotkeys(app));
}

}  // namespace peld::hotkey

// The program's push-to-talk keys: its one keyboard detector and the operations the rest of
// the program calls.
//
// Start-up, once per process, through the setup hook's seam (core/setup_hooks.h), set by the
// owner of the hotkey action consumer:
//
//   setup_hooks::start_hotkey_pipeline = [](AppHandle& app) {
//     hotkey::start_hotkey_pipeline(app, [](AppHandle& app, hotkey::HotkeyActionReceiver rx) -> Task<void> {
//       co_await consume_hotkey_actions(app, std::move(rx));
//     });
//   };
//
// Until someone sets it, register_hotkey_commands() sets a seam that starts the keys without a
// consumer (page events only; actions are dropped silently as before any channel exists).
// or by hand: `auto rx = hotkey::create_hotkey_action_channel();` hand rx to the consumer
// task, then `peld::spawn(hotkey::start_global_hotkeys(app));`.
#pragma once

#include "core/runtime.h"
#include "hotkey/detector.h"
#include "hotkey/hook_event.h"
#include "hotkey/hotkey_config.h"
#include "hotkey/hotkey_pause.h"

#include <functional>

namespace peld {
class AppHandle;
}

namespace peld::hotkey {

// The program's detector, created on first use with the desktop's keyboard. Never destroyed.
HotkeyDetector& hotkey_detector();
// Quitting: ends the keyboard hook and its threads, if they were ever started.
void stop_global_hotkeys();

// A new hotkey action channel of the program's detector (see HotkeyDetector).
HotkeyActionReceiver create_hotkey_action_channel();
void send_hotkey_action(HotkeyAction action);

// Loads, applies and stores the configuration, logs the keys, tells the pages
// ("hotkey-mode": "push-to-talk") and starts the hook thread. The detector overload is for
// tests.
Task<void> start_global_hotkeys(AppHandle& app);
Task<void> start_global_hotkeys(AppHandle& app, HotkeyDetector& detector);

// Points the hook at the configuration's keys (logs each name without a mapping).
void apply_hotkey_config(const HotkeyConfig& config);

// Sends a release for every configured key still held and clears the held flags. The caller
// logs "Reset all pressed key state after config change" under `peld::hotkey` itself.
void reset_pressed_keys();

// Whether the hook has reported this key down and no release was sent since.
bool is_key_held(HotkeyRole role);

using HotkeyActionConsumer = std::function<Task<void>(AppHandle& app, HotkeyActionReceiver receiver)>;

// The setup's part: creates the action channel, spawns the consumer with its receiving end,
// and spawns start_global_hotkeys. Awaits neither. With an empty consumer no channel is made.
void start_hotkey_pipeline(AppHandle& app, HotkeyActionConsumer consume);

}  // namespace peld::hotkey

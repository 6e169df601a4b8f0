// The keyboard side of the push-to-talk keys: a hook thread that watches the three configured
// keys system-wide, a reader thread that turns its one-byte events into hotkey actions and
// page events, and a polling thread that catches releases the hook missed while a key is held.
//
// The program has one detector (hotkey_detector() in hotkey/hotkeys.h); tests build their
// own with fake keyboards and stop it when done.
#pragma once

#include "core/runtime.h"
#include "hotkey/hook_event.h"
#include "hotkey/hotkey_config.h"
#include "platform/key_hook.h"
#include "platform/key_state.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace peld {
class AppHandle;
}

namespace peld::hotkey {

// The receiving end of the hotkey action channel, owned by the session controller's consumer.
// Dropping it closes the channel: later actions fail to send and are logged.
class HotkeyActionReceiver {
 public:
  HotkeyActionReceiver() = default;
  explicit HotkeyActionReceiver(std::shared_ptr<Channel<HotkeyAction>> channel) : channel_(std::move(channel)) {}
  HotkeyActionReceiver(HotkeyActionReceiver&& other) noexcept = default;
  HotkeyActionReceiver& operator=(HotkeyActionReceiver&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  HotkeyActionReceiver(const HotkeyActionReceiver&) = delete;
  HotkeyActionReceiver& operator=(const HotkeyActionReceiver&) = delete;
  ~HotkeyActionReceiver() { close(); }

  // The next action in arrival order; nullopt once the channel is closed and drained.
  Task<std::optional<HotkeyAction>> receive() { return channel_->receive(); }
  // For plain threads (tests): nullopt on time-out or close.
  std::optional<HotkeyAction> receive_blocking_for(Clock::duration timeout) {
    return channel_->receive_blocking_for(timeout);
  }
  Channel<HotkeyAction>& channel() { return *channel_; }

 private:
  void close() {
    if (channel_) channel_->close();
  }
  std::shared_ptr<Channel<HotkeyAction>> channel_;
};

// Where the detector gets its keyboard from.
struct KeyboardServices {
  std::function<std::shared_ptr<platform::KeyHook>()> make_hook;
  // Called on the polling thread.
  std::function<std::unique_ptr<platform::KeyState>()> make_key_state;
};

// The desktop's real keyboard.
KeyboardServices system_keyboard();

class HotkeyDetector {
 public:
  static constexpr std::size_t kHookEventCapacity = 64;

  explicit HotkeyDetector(KeyboardServices services,
                          std::chrono::milliseconds poll_interval = std::chrono::milliseconds(50));
  // Stops and joins every thread (see stop()).
  ~HotkeyDetector();
  HotkeyDetector(const HotkeyDetector&) = delete;
  HotkeyDetector& operator=(const HotkeyDetector&) = delete;

  // ---- key-code slots (the keys the hook compares against; start as the defaults)
  // Stores each mapped name's key id; a name without mapping is logged and leaves its slot.
  void apply_hotkey_config(const HotkeyConfig& config);
  platform::KeyId key_code(HotkeyRole role) const;

  // ---- the configuration in force, as key names (empty until first stored)
  std::optional<HotkeyConfig> stored_config() const;
  void store_config(const HotkeyConfig& config);

  // ---- held flags: true from the reported press until its release was sent
  bool is_held(HotkeyRole role) const;

  // Clears the three held flags and sends the release of every key that was held. Any
  // thread. Logs nothing: callers write their own line.
  void reset_pressed_keys();

  // ---- pause (see hotkey/hotkey_pause.h; use the guard rather than these)
  void pause();
  void resume();
  bool is_paused() const;

  // ---- hotkey action channel
  // A new channel whose sender becomes the detector's if it has none yet; otherwise the new
  // channel is closed at once and its receiver only ever answers nullopt.
  HotkeyActionReceiver create_hotkey_action_channel();
  // Forwards an action to the consumer; silently dropped before a channel exists.
  void send_hotkey_action(HotkeyAction action);

  // ---- threads
  // Starts the hook thread, which starts the reader and polling threads and installs the hook.
  // `app` must outlive the detector's threads.
  void start_hook_thread(AppHandle& app);
  // True once the hook is installed; false when it failed or the time ran out.
  bool wait_until_hooked(std::chrono::milliseconds timeout);
  // Ends the hook's loop, closes the hook event channel and joins every thread. The program's
  // own detector never stops; tests call this (the destructor does too).
  void stop();

  // Entry points of the hook thread's callback and of the other threads, public for tests
  // that drive one piece alone.
  void keyboard_hook_proc(const platform::KeyEvent& event);
  void send_hook_event(HookEvent event);

 private:
  enum class HookState { NotStarted, Installing, Installed, Failed };

  void run_keyboard_hook(AppHandle& app);
  void hook_event_reader(AppHandle& app, std::shared_ptr<Channel<HookEvent>> receiver);
  void key_state_polling_fallback();
  // Wakes the polling thread from its idle sleep (a key went down, or the detector stops).
  void wake_poll();
  bool any_held() const;

  KeyboardServices services_;
  const std::chrono::milliseconds poll_interval_;

  std::array<std::atomic<platform::KeyId>, 3> key_codes_;
  // Per role: 0 while the key is up, else the number of the press that holds it. The poll
  // lifts only the press it looked at: a key let go and pressed again while its look at the
  // keyboard was under way is a new press, which that look says nothing about.
  std::array<std::atomic<std::uint64_t>, 3> held_{};
  std::atomic<std::uint64_t> presses_{0};
  std::atomic<int> pause_count_{0};

  mutable std::mutex config_m_;
  std::optional<HotkeyConfig> config_;

  std::mutex action_m_;
  std::shared_ptr<Channel<HotkeyAction>> action_sender_;

  // Set once by the hook thread; read by every sender of hook events without a lock.
  std::atomic<Channel<HookEvent>*> hook_event_sender_{nullptr};
  std::shared_ptr<Channel<HookEvent>> hook_event_channel_;

  std::mutex threads_m_;
  std::condition_variable threads_cv_;
  bool stopping_ = false;
  std::atomic<bool> stop_requested_{false};
  // Bumped on every press and at stop; the idle polling thread waits on it.
  std::atomic<std::uint32_t> poll_wakes_{0};
  HookState hook_state_ = HookState::NotStarted;
  std::shared_ptr<platform::KeyHook> hook_;
  std::thread hook_thread_;
  std::thread reader_thread_;
  std::thread poll_thread_;
};

}  // namespace peld::hotkey

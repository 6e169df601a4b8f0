/*
 * Turns raw key events into press and release events for three roles, and passes those on as
 * actions and page events. The hook callback compares each key with the role's slot, marks the
 * role as held and queues an event without blocking; the reader thread takes it from there. A
 * polling thread sleeps until a press, then checks whether held keys are really still down. The
 * callback, the poll and the reset share the held numbers, and whichever of them swaps a number to
 * 0 sends the release. Threads start in the order hook, reader, poll, and the hook thread is
 * joined first.
 */
#include "hotkey/detector.h"

#include "core/app_handle.h"
#include "core/logging.h"

#include <nlohmann/json.hpp>

namespace peld::hotkey {

namespace {

auto& detector_log() { return peld::log::target("peld::hotkey::detector::windows_impl"); }
auto& mod_log() { return peld::log::target("peld::hotkey"); }
auto& config_log() { return peld::log::target("peld::hotkey::config"); }

// The role's value (0 to 2) is the index into both the key codes and the held numbers, so these
// arrays must keep the order of HotkeyRole.
size_t slot(HotkeyRole role) { return static_cast<size_t>(role); }

const char* capitalised(HotkeyRole role) {
  switch (role) {
    case HotkeyRole::Dictation:
      return "Dictation";
    case HotkeyRole::Wand:
      return "Wand";
    default:
      return "Agent";
  }
}

// How long a resume waits for the hook to catch up with the keys sent before it.
constexpr std::chrono::milliseconds kResumeSyncTimeout{250};

}  // namespace

// Only hands out factories; no hook or key state exists until the detector calls them.
KeyboardServices system_keyboard() {
  return {[] { return platform::make_key_hook(); }, [] { return platform::make_key_state(); }};
}

HotkeyDetector::HotkeyDetector(KeyboardServices services, std::chrono::milliseconds poll_interval)
    : services_(std::move(services)), poll_interval_(poll_interval) {
  // The defaults, so the hook works before any configuration was applied.
  key_codes_[0].store(platform::keys::kControlRight);
  key_codes_[1].store(platform::keys::kAltRight);
  key_codes_[2].store(platform::keys::kCapsLock);
}

HotkeyDetector::~HotkeyDetector() { stop(); }

// A role that is held while its code changes would miss its release, since the hook compares with
// the new code; call reset_pressed_keys() first. Names are handled one by one, so an unknown one
// does not stop the others from being stored.
void HotkeyDetector::apply_hotkey_config(const HotkeyConfig& config) {
  config_log().info("Applying hotkey config: dictation={}, wand={}, agent={}", config.dictation_key, config.wand_key,
                    config.agent_key);
  for (HotkeyRole role : kAllRoles) {
    if (auto mapping = lookup_key_code(config.key(role))) {
      key_codes_[slot(role)].store(mapping->vk, std::memory_order_relaxed);
    } else {
      config_log().error("No key mapping for {} key '{}' on this platform — was validate_config() called first?",
                         role_word(role), config.key(role));
    }
  }
}

platform::KeyId HotkeyDetector::key_code(HotkeyRole role) const {
  return key_codes_[slot(role)].load(std::memory_order_relaxed);
}

std::optional<HotkeyConfig> HotkeyDetector::stored_config() const {
  std::lock_guard lk(config_m_);
  return config_;
}

void HotkeyDetector::store_config(const HotkeyConfig& config) {
  std::lock_guard lk(config_m_);
  config_ = config;
}

bool HotkeyDetector::is_held(HotkeyRole role) const { return held_[slot(role)].load() != 0; }

// The exchange reads and clears in one step, so a release that the hook or the poll is handling at
// the same moment is sent by just one of them.
void HotkeyDetector::reset_pressed_keys() {
  for (HotkeyRole role : kAllRoles) {
    if (held_[slot(role)].exchange(0) != 0) send_hook_event(release_event(role));
  }
}

// Pauses are counted, so they can nest: after two pauses and one resume the count is 1 and keys
// are still ignored.
void HotkeyDetector::pause() { pause_count_.fetch_add(1); }

void HotkeyDetector::resume() {
  // Keys sent while paused (our own Ctrl+V, a wand's Ctrl+C) may still be on their way to the
  // hook thread; wait until it has seen them, so that they are judged as paused.
  std::shared_ptr<platform::KeyHook> hook;
  {
    // Copied under the lock but used outside it, since the sync may take a while and other threads
    // need this mutex. The copy also keeps the hook alive meanwhile.
    std::lock_guard lk(threads_m_);
    hook = hook_;
  }
  if (hook) hook->sync(kResumeSyncTimeout);
  pause_count_.fetch_sub(1);
}

bool HotkeyDetector::is_paused() const { return pause_count_.load() > 0; }

HotkeyActionReceiver HotkeyDetector::create_hotkey_action_channel() {
  auto channel = std::make_shared<Channel<HotkeyAction>>();
  {
    std::lock_guard lk(action_m_);
    // The sender is never cleared, so only the first call gets a working channel, even if that
    // first receiver has since been dropped.
    if (!action_sender_) {
      action_sender_ = channel;
      return HotkeyActionReceiver(std::move(channel));
    }
  }
  channel->close();
  return HotkeyActionReceiver(std::move(channel));
}

void HotkeyDetector::send_hotkey_action(HotkeyAction action) {
  std::shared_ptr<Channel<HotkeyAction>> sender;
  {
    std::lock_guard lk(action_m_);
    sender = action_sender_;
  }
  if (!sender) return;
  if (!sender->try_send(action)) mod_log().error("Failed to send hotkey action: {}", "channel closed");
}

// Runs inside the hook callback among other places, so it must not block: when the queue of 64 is
// full the event is dropped with a warning. The raw pointer stays valid because
// hook_event_channel_ owns the channel as long as the detector lives.
void HotkeyDetector::send_hook_event(HookEvent event) {
  Channel<HookEvent>* sender = hook_event_sender_.load();
  if (!sender) return;
  if (!sender->try_send(event)) {
    detector_log().warn("Failed to send hook event: {}", sender->closed() ? "Disconnected(..)" : "Full(..)");
  }
}

void HotkeyDetector::keyboard_hook_proc(const platform::KeyEvent& event) {
  // Releases are ignored during a pause too. A role already held then keeps its number, and the
  // poll lifts it once the key is seen to be up.
  if (pause_count_.load() > 0) return;
  for (HotkeyRole role : kAllRoles) {
    if (event.key != key_codes_[slot(role)].load(std::memory_order_relaxed)) continue;
    auto& held = held_[slot(role)];
    if (event.down) {
      if (held.load() != 0) continue;  // auto-repeat
      // Numbers start at 1 because 0 means "up". The number must be stored before the poll is
      // woken, or the poll could find nothing held and go back to sleep.
      held.store(presses_.fetch_add(1) + 1);
      wake_poll();
      detector_log().debug("{} key pressed (vk=0x{:X})", capitalised(role), event.key);
      send_hook_event(press_event(role));
    } else if (held.exchange(0) != 0) {
      detector_log().debug("{} key released (vk=0x{:X})", capitalised(role), event.key);
      send_hook_event(release_event(role));
    }
  }
}

// A second call does nothing, and neither does a call after stop(), because stopping_ is never
// reset. The hook is made here rather than on its thread, so stop() and resume() can reach it as
// soon as this returns.
void HotkeyDetector::start_hook_thread(AppHandle& app) {
  std::lock_guard lk(threads_m_);
  if (stopping_ || hook_thread_.joinable()) return;
  hook_ = services_.make_hook();
  hook_state_ = HookState::Installing;
  hook_thread_ = std::thread([this, &app] { run_keyboard_hook(app); });
}

bool HotkeyDetector::wait_until_hooked(std::chrono::milliseconds timeout) {
  std::unique_lock lk(threads_m_);
  // A failed installation ends the wait early instead of using up the timeout.
  threads_cv_.wait_for(lk, timeout, [&] { return hook_state_ == HookState::Installed || hook_state_ == HookState::Failed; });
  return hook_state_ == HookState::Installed;
}

void HotkeyDetector::run_keyboard_hook(AppHandle& app) {
  detector_log().info("Starting Windows keyboard hook for configured hotkeys");
  // The channel and both helper threads are set up before the hook is installed, so the very first
  // key event already has somewhere to go.
  auto channel = std::make_shared<Channel<HookEvent>>(kHookEventCapacity);
  if (!hook_event_sender_.load()) {
    hook_event_channel_ = channel;
    hook_event_sender_.store(channel.get());
  } else {
    channel->close();  // the slot keeps its first sender; this channel has none
  }
  std::shared_ptr<platform::KeyHook> hook;
  {
    std::lock_guard lk(threads_m_);
    reader_thread_ = std::thread([this, &app, channel] { hook_event_reader(app, channel); });
    poll_thread_ = std::thread([this] { key_state_polling_fallback(); });
    hook = hook_;
  }
  auto failure = hook->install([this](const platform::KeyEvent& event) { keyboard_hook_proc(event); });
  if (failure) {
    detector_log().error("Failed to install keyboard hook: {}", *failure);
  } else {
    detector_log().info("Keyboard hook installed successfully, handle={}", hook->handle_text());
    detector_log().info("Starting message pump...");
  }
  {
    std::lock_guard lk(threads_m_);
    hook_state_ = failure ? HookState::Failed : HookState::Installed;
  }
  threads_cv_.notify_all();
  // The reader and polling threads keep running after a failed installation; stop() ends them.
  if (failure) return;
  hook->run();
  detector_log().info("Message pump exited, unhooking...");
}

void HotkeyDetector::hook_event_reader(AppHandle& app, std::shared_ptr<Channel<HookEvent>> receiver) {
  detector_log().info("Hook event reader thread started");
  // Ends when the channel is closed and empty. The action goes out before the page event, and both
  // happen here so that the hook callback need not wait for them.
  while (auto event = receiver->receive_blocking()) {
    detector_log().trace("Processing hook event: {}", hook_event_name(*event));
    send_hotkey_action(action_for(*event));
    app.emit(page_event_name(*event), nullptr);
  }
  detector_log().info("Hook event reader thread exiting");
}

void HotkeyDetector::wake_poll() {
  poll_wakes_.fetch_add(1);
  poll_wakes_.notify_one();
}

bool HotkeyDetector::any_held() const {
  for (const auto& held : held_) {
    if (held.load() != 0) return true;
  }
  return false;
}

void HotkeyDetector::key_state_polling_fallback() {
  detector_log().info("Key-state polling fallback thread started");
  std::unique_ptr<platform::KeyState> state;
  for (;;) {
    // With no key held there is nothing to miss: sleep until the hook reports a press, so an
    // idle program never wakes up for the poll.
    for (;;) {
      // The counter is read before the checks so that no press is lost: if it reads 7 and a press
      // then makes it 8, wait(7) returns at once.
      const auto seen = poll_wakes_.load();
      if (stop_requested_.load()) return;
      if (any_held()) break;
      poll_wakes_.wait(seen);
    }
    {
      std::unique_lock lk(threads_m_);
      // Sleeps for one poll interval, but a stop ends it right away.
      if (threads_cv_.wait_for(lk, poll_interval_, [&] { return stopping_; })) return;
    }
    for (HotkeyRole role : kAllRoles) {
      auto& held = held_[slot(role)];
      std::uint64_t press = held.load();
      if (press == 0) continue;
      // Made on first need, on this thread, and kept for later rounds.
      if (!state) state = services_.make_key_state();
      auto down = state->is_down(key_codes_[slot(role)].load(std::memory_order_relaxed));
      // No answer about the key counts as still held; only a definite "up" leads to a release.
      if (!down || *down) continue;
      // If press 5 was read and the key has since been let go and pressed again as press 6, the
      // comparison fails and the new press stays held.
      if (held.compare_exchange_strong(press, 0)) {
        detector_log().warn("Polling fallback: {} key release detected (hook missed it)", role_word(role));
        send_hook_event(release_event(role));
      }
    }
  }
}

// The joins run without the lock because the hook thread takes it itself. The joinable checks
// allow a second call, such as the destructor's after an explicit stop.
void HotkeyDetector::stop() {
  std::shared_ptr<platform::KeyHook> hook;
  {
    std::lock_guard lk(threads_m_);
    stopping_ = true;
    hook = hook_;
  }
  // Must be set before the wake, since the idle polling thread looks at this flag when it wakes.
  stop_requested_.store(true);
  wake_poll();
  threads_cv_.notify_all();
  if (hook) hook->stop();
  if (hook_thread_.joinable()) hook_thread_.join();
  // Only the hook thread assigns the other two, and it has ended.
  if (hook_event_channel_) hook_event_channel_->close();
  if (reader_thread_.joinable()) reader_thread_.join();
  if (poll_thread_.joinable()) poll_thread_.join();
}

}  // namespace peld::hotkey

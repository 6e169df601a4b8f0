// A keyboard for tests of the key hook's users: it plays the key hook (events delivered on
// the thread in run(), like the real one) and the key-state query (the physical state).
//
//   auto kb = std::make_shared<FakeKeyboard>();
//   HotkeyDetector detector(kb->services());
//   kb->press(keys::kControlRight);     // key down now, the hook hears of it
//   kb->release(keys::kControlRight);   // the hook hears of it, then the key is up
//   kb->release_unseen(key);            // the key goes up and the hook never hears of it
//   kb->release_unseen_and_hold_next_answer(key);  // ... and the poll's next look is late
#pragma once

#include "hotkey/detector.h"
#include "platform/key_hook.h"
#include "platform/key_state.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace peld::testing {

class FakeKeyboard : public platform::KeyHook, public std::enable_shared_from_this<FakeKeyboard> {
 public:
  // ---- test side
  // A key pressed before the hook is installed is only down; the hook never hears of it.
  void press(platform::KeyId key) {
    std::lock_guard lk(m_);
    down_.insert(key);
    if (installed_) queue_.push_back({key, true});
    cv_.notify_all();
  }
  // The physical key goes up only once the hook has handled the release, as on a real
  // desktop where the hook hears of a release within a millisecond.
  void release(platform::KeyId key) {
    std::lock_guard lk(m_);
    if (!installed_) {
      down_.erase(key);
      return;
    }
    queue_.push_back({key, false});
    cv_.notify_all();
  }
  void release_unseen(platform::KeyId key) {
    std::lock_guard lk(m_);
    down_.erase(key);
  }
  // The key goes up unseen by the hook, and the next key-state answer, which says so, is
  // held back until let_answer_go(): a poll that looked before a later press and acts after it.
  void release_unseen_and_hold_next_answer(platform::KeyId key) {
    std::lock_guard lk(m_);
    down_.erase(key);
    hold_answer_ = true;
  }
  // Until the held answer has been given (and is waiting for let_answer_go()).
  bool wait_for_held_answer(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return answer_waiting_; });
  }
  void let_answer_go() {
    std::lock_guard lk(m_);
    hold_answer_ = false;
    cv_.notify_all();
  }
  bool is_physically_down(platform::KeyId key) {
    std::unique_lock lk(m_);
    ++state_queries_;
    const bool down = down_.count(key) > 0;
    if (hold_answer_) {
      answer_waiting_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !hold_answer_; });
      answer_waiting_ = false;
    }
    return down;
  }
  // How often the key state has been asked so far (the polling thread's work).
  int state_queries() {
    std::lock_guard lk(m_);
    return state_queries_;
  }
  // Makes install() fail with this text.
  void fail_install(std::string text) {
    std::lock_guard lk(m_);
    install_error_ = std::move(text);
  }
  // Each event reaches the hook's callback this long after it was queued: a slow hook thread.
  void set_delivery_delay(std::chrono::milliseconds delay) {
    std::lock_guard lk(m_);
    delay_ = delay;
  }
  hotkey::KeyboardServices services() {
    auto self = shared_from_this();
    return {[self] { return std::static_pointer_cast<platform::KeyHook>(self); },
            [self] { return std::unique_ptr<platform::KeyState>(new State(self)); }};
  }

  // ---- KeyHook
  std::optional<std::string> install(Callback on_key) override {
    std::lock_guard lk(m_);
    if (install_error_) return install_error_;
    on_key_ = std::move(on_key);
    installed_ = true;
    return std::nullopt;
  }
  std::string handle_text() const override { return "fake"; }
  void run() override {
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      if (delay_.count() > 0) {
        auto delay = delay_;
        lk.unlock();
        std::this_thread::sleep_for(delay);
        lk.lock();
        if (stop_) break;
      }
      auto event = queue_.front();
      queue_.pop_front();
      in_flight_ = true;
      lk.unlock();
      on_key_(event);
      lk.lock();
      if (!event.down) down_.erase(event.key);
      in_flight_ = false;
      cv_.notify_all();
    }
    finished_ = true;
    cv_.notify_all();
  }
  void stop() override {
    std::lock_guard lk(m_);
    stop_ = true;
    cv_.notify_all();
  }
  bool sync(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(m_);
    if (!installed_ || finished_) return true;
    return cv_.wait_for(lk, timeout, [&] { return finished_ || (queue_.empty() && !in_flight_); });
  }

 private:
  class State : public platform::KeyState {
   public:
    explicit State(std::shared_ptr<FakeKeyboard> kb) : kb_(std::move(kb)) {}
    std::optional<bool> is_down(platform::KeyId key) override { return kb_->is_physically_down(key); }

   private:
    std::shared_ptr<FakeKeyboard> kb_;
  };

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<platform::KeyEvent> queue_;
  std::set<platform::KeyId> down_;
  Callback on_key_;
  std::optional<std::string> install_error_;
  std::chrono::milliseconds delay_{0};
  bool installed_ = false, stop_ = false, finished_ = false, in_flight_ = false;
  bool hold_answer_ = false, answer_waiting_ = false;
  int state_queries_ = 0;
};

}  // namespace peld::testing

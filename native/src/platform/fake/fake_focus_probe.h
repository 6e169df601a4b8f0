// Answers a fixed focused window and element, the element optionally after a delay.
#pragma once

#include "platform/focus_probe.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace peld::platform::fake {

class FakeFocusProbe : public FocusProbe {
 public:
  FocusedWindow focused_window() override {
    std::lock_guard lk(m_);
    ++window_queries_;
    return window_;
  }
  AccessibleElement focused_accessible() override {
    AccessibleElement e;
    std::chrono::milliseconds delay{};
    {
      std::lock_guard lk(m_);
      e = element_;
      delay = delay_;
      // Counted before the delay, so a test can tell that a query has begun while it is still
      // waiting.
      ++element_queries_;
    }
    // Sleeps without the lock, so set() and the counters stay usable meanwhile; a set() during the
    // delay only affects later queries, as the element is already copied.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return e;
  }
  // Replaces all three under one lock; leaving out `delay` resets it to zero.
  void set(FocusedWindow w, AccessibleElement e, std::chrono::milliseconds delay = {}) {
    std::lock_guard lk(m_);
    window_ = std::move(w);
    element_ = std::move(e);
    delay_ = delay;
  }
  int element_queries() const {
    std::lock_guard lk(m_);
    return element_queries_;
  }

 private:
  mutable std::mutex m_;
  FocusedWindow window_;
  AccessibleElement element_;
  std::chrono::milliseconds delay_{};
  int window_queries_ = 0, element_queries_ = 0;
};

}  // namespace peld::platform::fake

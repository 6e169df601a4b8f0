// Answers a fixed focused element, optionally after a delay.
#pragma once

#include "platform/focus_probe.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace peld::platform::fake {

class FakeFocusProbe : public FocusProbe {
 public:
  FocusedElement focused_element() override {
    FocusedElement e;
    std::chrono::milliseconds delay{};
    {
      std::lock_guard lk(m_);
      e = element_;
      delay = delay_;
      ++queries_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return e;
  }
  void set(FocusedElement e, std::chrono::milliseconds delay = {}) {
    std::lock_guard lk(m_);
    element_ = std::move(e);
    delay_ = delay;
  }
  int queries() const {
    std::lock_guard lk(m_);
    return queries_;
  }

 private:
  mutable std::mutex m_;
  FocusedElement element_;
  std::chrono::milliseconds delay_{};
  int queries_ = 0;
};

}  // namespace peld::platform::fake

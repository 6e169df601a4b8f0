// A clipboard in memory. A test plays the pasting program by calling deliver(), which
// hands over the current text the way a selection request would.
#pragma once

#include "platform/clipboard.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace peld::platform::fake {

class FakeClipboard : public Clipboard {
 public:
  std::optional<std::string> get_text() override {
    std::lock_guard lk(m_);
    return text_;
  }
  std::optional<std::string> set_text(std::string_view text) override {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lk(m_);
      if (fail_next_sets_ > 0) {
        --fail_next_sets_;
        return std::string("the clipboard is held by another program");
      }
      text_ = std::string(text);
      history_.push_back(std::string(text));
      hook = on_set_;
    }
    if (hook) hook(text);
    return std::nullopt;
  }
  std::optional<std::string> clear() override {
    std::lock_guard lk(m_);
    text_.reset();
    history_.push_back("<cleared>");
    return std::nullopt;
  }
  std::uint64_t text_deliveries() override {
    std::lock_guard lk(m_);
    return deliveries_;
  }
  bool wait_for_delivery(std::uint64_t seen, std::chrono::milliseconds timeout) override {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return deliveries_ > seen; });
  }

  // Test side.
  // The pasting program fetches the current text: answers it and counts a delivery.
  std::optional<std::string> deliver() {
    std::optional<std::string> t;
    {
      std::lock_guard lk(m_);
      t = text_;
      ++deliveries_;
      delivered_.push_back(t.value_or(""));
    }
    cv_.notify_all();
    return t;
  }
  void put(std::optional<std::string> text) {
    std::lock_guard lk(m_);
    text_ = std::move(text);
  }
  void fail_next_sets(int n) {
    std::lock_guard lk(m_);
    fail_next_sets_ = n;
  }
  void on_set(std::function<void(std::string_view)> hook) {
    std::lock_guard lk(m_);
    on_set_ = std::move(hook);
  }
  std::vector<std::string> history() const {
    std::lock_guard lk(m_);
    return history_;
  }
  std::vector<std::string> delivered() const {
    std::lock_guard lk(m_);
    return delivered_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::string> text_;
  std::vector<std::string> history_;
  std::vector<std::string> delivered_;
  std::uint64_t deliveries_ = 0;
  int fail_next_sets_ = 0;
  std::function<void(std::string_view)> on_set_;
};

}  // namespace peld::platform::fake

// A clipboard in memory. A test plays the pasting program by calling deliver(), which
// hands over the current text the way a selection request would, and other programs by
// deliver(..., Reader::Other) and take_over(). The PRIMARY selection is kept beside it; its
// changes show in the history with the prefix "primary:".
#pragma once

#include "platform/clipboard.h"

#include <algorithm>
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
  std::optional<std::string> offer_text(Selection selection, std::string_view text) override {
    SelectionContent c;
    c.text = std::string(text);
    return put_content(selection, c, std::string(text));
  }
  std::optional<SelectionContent> save(Selection selection) override {
    std::lock_guard lk(m_);
    if (selection == Selection::Primary) return primary_;
    if (!text_ && extra_.empty()) return std::nullopt;
    SelectionContent c;
    c.targets = extra_;
    c.text = text_;
    return c;
  }
  std::optional<std::string> restore(Selection selection, const std::optional<SelectionContent>& content) override {
    if (!content) {
      std::lock_guard lk(m_);
      history_.push_back(selection == Selection::Primary ? "primary:<none>" : "<none>");
      if (selection == Selection::Primary) {
        primary_.reset();
      } else {
        text_.reset();
        extra_.clear();
      }
      return std::nullopt;
    }
    return put_content(selection, *content, content->text.value_or("<content>"));
  }
  std::optional<std::string> clear() override {
    std::lock_guard lk(m_);
    text_.reset();
    extra_.clear();
    history_.push_back("<cleared>");
    return std::nullopt;
  }
  void expect_paste() override {
    std::lock_guard lk(m_);
    paste_expected_ = true;
  }
  GiveBack give_back(Selection selection, const std::optional<SelectionContent>& content,
                     std::string_view pasted) override {
    {
      std::lock_guard lk(m_);
      paste_expected_ = false;
      const auto& now = selection == Selection::Primary ? (primary_ ? primary_->text : std::nullopt) : text_;
      if (now != pasted) return GiveBack{true, std::nullopt};
    }
    return GiveBack{false, restore(selection, content)};
  }
  std::uint64_t text_deliveries() override {
    std::lock_guard lk(m_);
    return deliveries_;
  }
  bool wait_for_delivery(std::uint64_t seen, std::chrono::milliseconds timeout) override {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return deliveries_ > seen; });
  }
  // Quiet once `quiet` has passed since the last delivery and the test lets the target stop
  // reading (see keep_reading).
  void wait_for_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) override {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    std::unique_lock lk(m_);
    ++quiet_waits_;
    cv_.notify_all();
    for (;;) {
      const auto quiet_at = last_delivery_at_ + quiet;
      const auto now = std::chrono::steady_clock::now();
      if ((now >= quiet_at && !reading_) || now >= give_up) return;
      cv_.wait_until(lk, reading_ ? give_up : std::min(quiet_at, give_up));
    }
  }

  // Test side.
  // Who fetches: the focused application (the paste's target), or another program.
  enum class Reader { Target = 1, Other };
  // A program fetches the current text: answers it; a fetch by the target after
  // expect_paste() counts as a delivery.
  std::optional<std::string> deliver(Selection from = Selection::Clipboard, Reader reader = Reader::Target) {
    std::optional<std::string> t;
    {
      std::lock_guard lk(m_);
      t = from == Selection::Primary ? (primary_ ? primary_->text : std::nullopt) : text_;
      if (paste_expected_ && reader == Reader::Target) {
        ++deliveries_;
        last_delivery_at_ = std::chrono::steady_clock::now();
        delivered_.push_back(t.value_or(""));
      }
    }
    cv_.notify_all();
    return t;
  }
  // Another program takes the selection with content of its own (nullopt: it empties it).
  void take_over(Selection selection, std::optional<std::string> text) {
    std::lock_guard lk(m_);
    const std::string label = text.value_or("<none>");
    if (selection == Selection::Primary) {
      primary_.reset();
      if (text) primary_.emplace().text = std::move(text);
      history_.push_back("primary:taken:" + label);
    } else {
      text_ = std::move(text);
      extra_.clear();
      history_.push_back("taken:" + label);
    }
  }
  // While set, the pasting program is still reading: the clipboard is not quiet.
  void keep_reading(bool reading) {
    {
      std::lock_guard lk(m_);
      reading_ = reading;
    }
    cv_.notify_all();
  }
  // Waits until the paste waits for the target to go quiet; false after `timeout`.
  bool wait_for_quiet_wait(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return quiet_waits_ > 0; });
  }
  void put(std::optional<std::string> text, std::vector<SelectionContent::Target> extra = {}) {
    std::lock_guard lk(m_);
    text_ = std::move(text);
    extra_ = std::move(extra);
  }
  void put_primary(std::optional<SelectionContent> content) {
    std::lock_guard lk(m_);
    primary_ = std::move(content);
  }
  std::optional<SelectionContent> primary() const {
    std::lock_guard lk(m_);
    return primary_;
  }
  // The targets besides the text that the clipboard offers now.
  std::vector<SelectionContent::Target> extra_targets() const {
    std::lock_guard lk(m_);
    return extra_;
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
  // What the target's fetches that counted got.
  std::vector<std::string> delivered() const {
    std::lock_guard lk(m_);
    return delivered_;
  }

 private:
  std::optional<std::string> put_content(Selection selection, const SelectionContent& c, const std::string& label) {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lk(m_);
      if (fail_next_sets_ > 0) {
        --fail_next_sets_;
        return std::string("the clipboard is held by another program");
      }
      if (selection == Selection::Primary) {
        primary_ = c;
        history_.push_back("primary:" + label);
      } else {
        text_ = c.text;
        extra_ = c.targets;
        history_.push_back(label);
      }
      paste_expected_ = false;  // a new offer: its paste is yet to come
      hook = on_set_;
    }
    if (hook) hook(label);
    return std::nullopt;
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::string> text_;
  std::vector<SelectionContent::Target> extra_;
  std::optional<SelectionContent> primary_;
  std::vector<std::string> history_;
  std::vector<std::string> delivered_;
  std::uint64_t deliveries_ = 0;
  std::chrono::steady_clock::time_point last_delivery_at_{};
  bool reading_ = false;
  bool paste_expected_ = false;
  int quiet_waits_ = 0;
  int fail_next_sets_ = 0;
  std::function<void(std::string_view)> on_set_;
};

}  // namespace peld::platform::fake

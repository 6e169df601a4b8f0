// Records the keys a simulator would send, into a shared log, and can fail a chosen step.
#pragma once

#include "platform/key_simulator.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace peld::platform::fake {

struct KeyLog {
  std::mutex m;
  std::vector<std::string> steps;  // "down Control", "up Shift", "click v", "drop"
  // Compared with the number of steps logged so far. With 1, "down Control" succeeds at index 0
  // and a following "click v" is logged as "click v (failed)"; that entry makes the size 2, so
  // later steps succeed again.
  int fail_at = -1;                // index of the step that fails (-1: none)
  std::function<void(const std::string& step)> on_step;

  std::vector<std::string> snapshot() {
    std::lock_guard lk(m);
    return steps;
  }
};

class FakeKeySimulator : public KeySimulator {
 public:
  explicit FakeKeySimulator(std::shared_ptr<KeyLog> log) : log_(std::move(log)) {}
  // Takes an index in the log like any other step, which lets a test check that the simulator went
  // away after the last key; an error from it is discarded.
  ~FakeKeySimulator() override { record("drop"); }

  std::optional<std::string> press(ModifierKey key) override { return record("down " + name(key)); }
  std::optional<std::string> release(ModifierKey key) override { return record("up " + name(key)); }
  std::optional<std::string> click_char(char c) override { return record(std::string("click ") + c); }
  std::optional<std::string> click_key(NamedKey) override { return record("click Insert"); }

  // A factory for the paste services.
  static std::function<std::unique_ptr<KeySimulator>(std::string*)> factory(std::shared_ptr<KeyLog> log,
                                                                           std::string create_error = {}) {
    // Holds its own reference to the log, so the simulators it makes append to one sequence.
    return [log, create_error](std::string* error) -> std::unique_ptr<KeySimulator> {
      if (!create_error.empty()) {
        if (error) *error = create_error;
        return nullptr;
      }
      return std::make_unique<FakeKeySimulator>(log);
    };
  }

 private:
  static std::string name(ModifierKey k) { return k == ModifierKey::Control ? "Control" : "Shift"; }
  std::optional<std::string> record(const std::string& step) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lk(log_->m);
      if (log_->fail_at == static_cast<int>(log_->steps.size())) {
        log_->steps.push_back(step + " (failed)");
        return std::string("simulated key failure");
      }
      log_->steps.push_back(step);
      // Copied under the lock and called after it is released, so the hook may call snapshot() and
      // finds its step already logged. A failed step returns earlier and never reaches the hook.
      hook = log_->on_step;
    }
    if (hook) hook(step);
    return std::nullopt;
  }
  std::shared_ptr<KeyLog> log_;
};

}  // namespace peld::platform::fake

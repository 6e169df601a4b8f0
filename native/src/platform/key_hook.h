// A system-wide observer of physical key presses and releases. It never consumes a key:
// every key still reaches the focused application.
#pragma once

#include "platform/keys.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace peld::platform {

struct KeyEvent {
  KeyId key = keys::kNone;
  bool down = false;
};

class KeyHook {
 public:
  using Callback = std::function<void(const KeyEvent&)>;

  virtual ~KeyHook() = default;

  // Connects to the desktop and starts observing. Call on the thread that then calls run().
  // Answers the failure's text when observation cannot start. Only keys with a logical id
  // are delivered; auto-repeat is never delivered as a second press.
  virtual std::optional<std::string> install(Callback on_key) = 0;
  // A short text naming the installed hook, for logs.
  virtual std::string handle_text() const = 0;
  // Delivers events to the callback on the calling thread until stop(). Returns at once when
  // stop() was called before.
  virtual void run() = 0;
  // Makes run() return. Any thread, any time (also before install or run).
  virtual void stop() = 0;
  // Any thread but the one in run(): returns once every key event that the desktop had
  // produced before the call has been handed to the callback. True when that point was
  // reached, false on time-out; true at once when the hook is not running.
  virtual bool sync(std::chrono::milliseconds timeout) = 0;
};

// The desktop's own implementation (X11 on this platform).
std::shared_ptr<KeyHook> make_key_hook();

}  // namespace peld::platform

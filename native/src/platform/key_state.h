// Whether a physical key is down right now, asked of the desktop (not of any event history).
#pragma once

#include "platform/keys.h"

#include <memory>
#include <optional>

namespace peld::platform {

class KeyState {
 public:
  virtual ~KeyState() = default;
  // True when the key is down now, false when it is up; nullopt when the desktop cannot be
  // asked (no display), the key does not exist on this keyboard, or the program's own
  // synthetic keys stand in for the user's at this moment. One thread at a time.
  virtual std::optional<bool> is_down(KeyId key) = 0;
};

// The desktop's own implementation (X11 on this platform); it connects on first use.
std::unique_ptr<KeyState> make_key_state();

}  // namespace peld::platform

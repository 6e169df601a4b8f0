// Synthetic key presses sent to whatever window has the keyboard focus.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace peld::platform {

enum class ModifierKey { Control = 1, Shift };
enum class NamedKey { Insert = 1 };

class KeySimulator {
 public:
  // Lets go of every key this simulator still holds.
  virtual ~KeySimulator() = default;
  // Each answers the error text on failure.
  virtual std::optional<std::string> press(ModifierKey key) = 0;
  virtual std::optional<std::string> release(ModifierKey key) = 0;
  // Presses and releases the key that types the ASCII character `c` in the current layout.
  virtual std::optional<std::string> click_char(char c) = 0;
  // Presses and releases a key that types no character.
  virtual std::optional<std::string> click_key(NamedKey key) = 0;
};

// nullptr and *error when no simulator can be made (no display, no XTEST). One simulator
// at a time: a second call waits until the first one is gone.
std::unique_ptr<KeySimulator> make_key_simulator(std::string* error);

}  // namespace peld::platform

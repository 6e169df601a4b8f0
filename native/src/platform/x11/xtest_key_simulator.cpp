// Synthetic keys through the XTEST extension on a connection of the simulator's own.
#include "platform/key_simulator.h"
#include "platform/x11/x11_display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace peld::platform {

namespace {

class XTestKeySimulator final : public KeySimulator {
 public:
  explicit XTestKeySimulator(Display* d) : d_(d) {}
  ~XTestKeySimulator() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) XTestFakeKeyEvent(d_, *it, False, CurrentTime);
    // The modifiers the user was holding are down again, as they are under the user's fingers.
    for (KeyCode code : lifted_) XTestFakeKeyEvent(d_, code, True, CurrentTime);
    XSync(d_, False);
    XCloseDisplay(d_);
  }

  std::optional<std::string> press(ModifierKey key) override {
    auto code = modifier_code(key);
    if (!code) return code.error;
    lift_held_modifiers();
    if (!XTestFakeKeyEvent(d_, code.value, True, CurrentTime)) return std::string("XTest refused the key press");
    held_.push_back(code.value);
    XFlush(d_);
    return std::nullopt;
  }

  std::optional<std::string> release(ModifierKey key) override {
    auto code = modifier_code(key);
    if (!code) return code.error;
    if (!XTestFakeKeyEvent(d_, code.value, False, CurrentTime)) return std::string("XTest refused the key release");
    std::erase(held_, code.value);
    XFlush(d_);
    return std::nullopt;
  }

  std::optional<std::string> click_char(char c) override {
    const KeyCode code = XKeysymToKeycode(d_, static_cast<KeySym>(static_cast<unsigned char>(c)));
    if (code == 0) return fmt::format("No key types '{}' in the current keyboard layout", c);
    lift_held_modifiers();
    if (!XTestFakeKeyEvent(d_, code, True, CurrentTime) || !XTestFakeKeyEvent(d_, code, False, CurrentTime)) {
      return std::string("XTest refused the key click");
    }
    // Once the server has taken the keys, they reach the focused window in order.
    XSync(d_, False);
    return std::nullopt;
  }

 private:
  struct Code {
    KeyCode value = 0;
    std::optional<std::string> error;
    explicit operator bool() const { return !error; }
  };

  Code modifier_code(ModifierKey key) {
    const KeySym sym = key == ModifierKey::Control ? XK_Control_L : XK_Shift_L;
    const KeyCode code = XKeysymToKeycode(d_, sym);
    if (code == 0) return {0, fmt::format("No key for {} in the current keyboard layout", XKeysymToString(sym))};
    return {code, std::nullopt};
  }

  // Modifiers held down at the first key, such as the hotkey the user is still holding (Alt
  // while a wand copies the selection), would turn Ctrl+C into Ctrl+Alt+C: they are let go
  // for the chord and pressed again afterwards. Caps Lock is a lock, not part of the chord.
  void lift_held_modifiers() {
    if (lifted_once_) return;
    lifted_once_ = true;
    char keys[32] = {};
    XQueryKeymap(d_, keys);
    XModifierKeymap* map = XGetModifierMapping(d_);
    if (!map) return;
    for (int mod = 0; mod < 8; ++mod) {
      if (mod == LockMapIndex) continue;
      for (int i = 0; i < map->max_keypermod; ++i) {
        const KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
        if (code == 0 || !(keys[code / 8] & (1 << (code % 8)))) continue;
        if (std::find(lifted_.begin(), lifted_.end(), code) != lifted_.end()) continue;
        XTestFakeKeyEvent(d_, code, False, CurrentTime);
        lifted_.push_back(code);
      }
    }
    XFreeModifiermap(map);
    XFlush(d_);
  }

  Display* d_;
  std::vector<KeyCode> held_;
  std::vector<KeyCode> lifted_;
  bool lifted_once_ = false;
};

}  // namespace

std::unique_ptr<KeySimulator> make_key_simulator(std::string* error) {
  Display* d = x11::open_display();
  if (!d) {
    if (error) *error = "Cannot open the X display";
    return nullptr;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(d);
    if (error) *error = "The X server has no XTEST extension";
    return nullptr;
  }
  return std::make_unique<XTestKeySimulator>(d);
}

}  // namespace peld::platform

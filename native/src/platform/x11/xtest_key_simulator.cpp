// Synthetic keys through the XTEST extension on a connection of the simulator's own.
#include "platform/key_simulator.h"
#include "platform/x11/x11_display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fmt/format.h>

#include <vector>

namespace peld::platform {

namespace {

class XTestKeySimulator final : public KeySimulator {
 public:
  explicit XTestKeySimulator(Display* d) : d_(d) {}
  ~XTestKeySimulator() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) XTestFakeKeyEvent(d_, *it, False, CurrentTime);
    XSync(d_, False);
    XCloseDisplay(d_);
  }

  std::optional<std::string> press(ModifierKey key) override {
    auto code = modifier_code(key);
    if (!code) return code.error;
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

  Display* d_;
  std::vector<KeyCode> held_;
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

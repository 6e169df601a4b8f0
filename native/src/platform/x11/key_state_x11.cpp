// Current key state through XQueryKeymap on a connection of its own.

#include "platform/key_state.h"
#include "platform/x11/logical_keys.h"
#include "platform/x11/synthetic_keys.h"

#include <X11/Xlib.h>

namespace peld::platform {

namespace {

class X11KeyState final : public KeyState {
 public:
  ~X11KeyState() override {
    if (display_) XCloseDisplay(display_);
  }

  std::optional<bool> is_down(KeyId key) override {
    if (!connect()) return std::nullopt;
    // The keyboard map may have changed since the table was built: the server tells every
    // client with a MappingNotify, which waits in our queue until we look.
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        table_ = x11::build_keycode_table(display_);
      }
    }
    // Our own key simulator may have let go of a key the user holds for the span of a chord:
    // such a reading says nothing about the user, so it is no reading at all.
    const auto epoch = x11::g_synthetic_lift_epoch.load();
    if (epoch % 2 != 0) return std::nullopt;
    char keymap[32] = {};
    XQueryKeymap(display_, keymap);
    if (x11::g_synthetic_lift_epoch.load() != epoch) return std::nullopt;
    bool known = false;
    for (size_t code = 0; code < table_.size(); ++code) {
      if (table_[code] != key) continue;
      known = true;
      if (keymap[code / 8] & (1 << (code % 8))) return true;
    }
    if (!known) return std::nullopt;
    return false;
  }

 private:
  bool connect() {
    if (display_) return true;
    XInitThreads();
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    table_ = x11::build_keycode_table(display_);
    return true;
  }

  Display* display_ = nullptr;
  x11::KeycodeTable table_{};
};

}  // namespace

std::unique_ptr<KeyState> make_key_state() { return std::make_unique<X11KeyState>(); }

}  // namespace peld::platform

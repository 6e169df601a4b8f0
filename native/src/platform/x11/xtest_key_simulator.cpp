// Synthetic keys through the XTEST extension. One connection serves every simulator of the
// process: it is opened, and XTEST asked for, once.
#include "platform/key_simulator.h"
#include "platform/x11/synthetic_keys.h"
#include "platform/x11/x11_display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace peld::platform {

namespace {

struct SharedConnection {
  std::mutex m;  // held by the one live simulator
  bool tried = false;
  Display* d = nullptr;
  std::string error;
  int xi_opcode = -1;  // XInput 2 for watching the user's keys during a chord; -1 without
  XModifierKeymap* modifiers = nullptr;
};

SharedConnection& shared() {
  // Never destroyed: simulators may be made until the process ends.
  static auto* s = new SharedConnection();
  return *s;
}

// Under the shared lock. Opens the connection on first use.
bool connect(SharedConnection& s) {
  if (s.tried) return s.d != nullptr;
  s.tried = true;
  Display* d = x11::open_display();
  if (!d) {
    s.error = "Cannot open the X display";
    return false;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(d);
    s.error = "The X server has no XTEST extension";
    return false;
  }
  int opcode = 0, ev = 0, err = 0;
  if (XQueryExtension(d, "XInputExtension", &opcode, &ev, &err)) {
    int maj = 2, min = 2;
    if (XIQueryVersion(d, &maj, &min) == Success) s.xi_opcode = opcode;
  }
  s.modifiers = XGetModifierMapping(d);
  s.d = d;
  return true;
}

void select_raw_keys(SharedConnection& s, bool on) {
  if (s.xi_opcode < 0) return;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) {
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
  }
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(s.d, DefaultRootWindow(s.d), &mask, 1);
}

struct RawKey {
  KeyCode code;
  bool down;
};

// Every event waiting on the connection: raw keys are answered, keyboard map changes are
// taken in (so the next key lookups use the new map), the rest is dropped.
std::vector<RawKey> drain(SharedConnection& s) {
  std::vector<RawKey> keys;
  while (XPending(s.d) > 0) {
    XEvent e;
    XNextEvent(s.d, &e);
    if (e.type == MappingNotify) {
      XRefreshKeyboardMapping(&e.xmapping);
      if (e.xmapping.request == MappingModifier) {
        if (s.modifiers) XFreeModifiermap(s.modifiers);
        s.modifiers = XGetModifierMapping(s.d);
      }
      continue;
    }
    if (e.type != GenericEvent || e.xcookie.extension != s.xi_opcode) continue;
    if (!XGetEventData(s.d, &e.xcookie)) continue;
    if (e.xcookie.evtype == XI_RawKeyPress || e.xcookie.evtype == XI_RawKeyRelease) {
      const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
      keys.push_back({static_cast<KeyCode>(raw->detail), e.xcookie.evtype == XI_RawKeyPress});
    }
    XFreeEventData(s.d, &e.xcookie);
  }
  return keys;
}

class XTestKeySimulator final : public KeySimulator {
 public:
  explicit XTestKeySimulator(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)), s_(shared()), d_(s_.d) {
    drain(s_);
  }
  ~XTestKeySimulator() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) XTestFakeKeyEvent(d_, *it, False, CurrentTime);
    put_back_lifted_modifiers();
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
    return click(code);
  }

  std::optional<std::string> click_key(NamedKey) override {
    const KeyCode code = XKeysymToKeycode(d_, XK_Insert);
    if (code == 0) return std::string("No key for Insert in the current keyboard layout");
    return click(code);
  }

 private:
  struct Code {
    KeyCode value = 0;
    std::optional<std::string> error;
    explicit operator bool() const { return !error; }
  };

  std::optional<std::string> click(KeyCode code) {
    lift_held_modifiers();
    if (!XTestFakeKeyEvent(d_, code, True, CurrentTime) || !XTestFakeKeyEvent(d_, code, False, CurrentTime)) {
      return std::string("XTest refused the key click");
    }
    // Once the server has taken the keys, they reach the focused window in order.
    XSync(d_, False);
    return std::nullopt;
  }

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
    XModifierKeymap* map = s_.modifiers;
    if (!map) return;
    std::vector<KeyCode> down;
    for (int mod = 0; mod < 8; ++mod) {
      if (mod == LockMapIndex) continue;
      for (int i = 0; i < map->max_keypermod; ++i) {
        const KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
        if (code == 0 || !(keys[code / 8] & (1 << (code % 8)))) continue;
        if (std::find(down.begin(), down.end(), code) == down.end()) down.push_back(code);
      }
    }
    if (down.empty()) return;
    // From here until they are back, the keyboard's state is ours, not the user's; and the
    // user's own releases meanwhile are watched for, since the server drops a release of a
    // key that is already up.
    x11::g_synthetic_lift_epoch.fetch_add(1);
    select_raw_keys(s_, true);
    for (KeyCode code : down) {
      XTestFakeKeyEvent(d_, code, False, CurrentTime);
      lifted_.push_back(code);
    }
    XFlush(d_);
  }

  // The modifiers the user was holding go down again, as they are under the user's fingers;
  // one the user let go of during the chord stays up.
  void put_back_lifted_modifiers() {
    if (lifted_.empty()) {
      XSync(d_, False);
      return;
    }
    XSync(d_, False);
    // Each lifted key saw our own release first; after it, the user's last word counts.
    auto first = drain(s_);
    std::map<KeyCode, int> seen_releases;
    std::map<KeyCode, bool> user_down;
    for (KeyCode code : lifted_) user_down[code] = true;
    for (const RawKey& k : first) {
      if (!user_down.count(k.code)) continue;
      if (!k.down && seen_releases[k.code]++ == 0) continue;  // ours
      user_down[k.code] = k.down;
    }
    std::vector<KeyCode> pressed;
    for (KeyCode code : lifted_) {
      if (!user_down[code]) continue;
      XTestFakeKeyEvent(d_, code, True, CurrentTime);
      pressed.push_back(code);
    }
    XSync(d_, False);
    // A release of the user's that reached the server between the look above and our press
    // was dropped (the key was up): the key would stay down with nobody holding it.
    auto second = drain(s_);
    for (KeyCode code : pressed) {
      for (const RawKey& k : second) {
        if (k.code != code) continue;
        if (!k.down) XTestFakeKeyEvent(d_, code, False, CurrentTime);
        break;  // the first event of this key decides: our press, or a release before it
      }
    }
    select_raw_keys(s_, false);
    XSync(d_, False);
    drain(s_);
    x11::g_synthetic_lift_epoch.fetch_add(1);
  }

  std::unique_lock<std::mutex> lock_;
  SharedConnection& s_;
  Display* d_;
  std::vector<KeyCode> held_;
  std::vector<KeyCode> lifted_;
  bool lifted_once_ = false;
};

}  // namespace

std::unique_ptr<KeySimulator> make_key_simulator(std::string* error) {
  SharedConnection& s = shared();
  std::unique_lock lock(s.m);
  if (!connect(s)) {
    if (error) *error = s.error;
    return nullptr;
  }
  return std::make_unique<XTestKeySimulator>(std::move(lock));
}

}  // namespace peld::platform

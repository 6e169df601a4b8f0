/*
 * Turns the server's keyboard map into a flat table, so that the key hook and the key state reader
 * find a logical key by indexing with a key code.
 */
#include "platform/x11/logical_keys.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

namespace peld::platform::x11 {

KeyId logical_key_for_keysym(KeySym keysym) {
  switch (keysym) {
    case XK_Control_L:
      return keys::kControlLeft;
    case XK_Control_R:
      return keys::kControlRight;
    case XK_Alt_L:
      return keys::kAltLeft;
    case XK_Alt_R:
    case XK_ISO_Level3_Shift:
      return keys::kAltRight;
    case XK_Shift_L:
      return keys::kShiftLeft;
    case XK_Shift_R:
      return keys::kShiftRight;
    case XK_Caps_Lock:
      return keys::kCapsLock;
    case XK_Super_L:
      return keys::kMetaLeft;
    case XK_Super_R:
      return keys::kMetaRight;
    default:
      return keys::kNone;
  }
}

KeycodeTable build_keycode_table(Display* display) {
  KeycodeTable table{};
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  for (int code = min_code; code <= max_code && code < static_cast<int>(table.size()); ++code) {
    // Group 0, level 0 is the unshifted symbol of the first layout, so the result doesn't depend
    // on modifiers held or the active layout. Several codes may map to the same key.
    KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0);
    table[static_cast<size_t>(code)] = logical_key_for_keysym(sym);
  }
  return table;
}

}  // namespace peld::platform::x11

// The link between X11 key codes and the program's logical key ids (platform/keys.h).
#pragma once

#include "platform/keys.h"

#include <X11/Xlib.h>

#include <array>

namespace peld::platform::x11 {

// The logical id of a keysym, or kNone. Right Alt is either Alt_R or, on layouts where it
// types a third level, ISO_Level3_Shift; the Windows keys are Super_L and Super_R.
KeyId logical_key_for_keysym(KeySym keysym);

// Logical id of every key code of the display's current keyboard map (by its first
// keysym), kNone for the others.
using KeycodeTable = std::array<KeyId, 256>;
KeycodeTable build_keycode_table(Display* display);

}  // namespace peld::platform::x11

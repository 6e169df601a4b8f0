/*
 * Checks, from one table, how X11 keysyms map to the program's logical key ids.
 */
#include <gtest/gtest.h>

#include "platform/keys.h"
#include "platform/x11/logical_keys.h"

#include <X11/keysym.h>

namespace keys = peld::platform::keys;
using peld::platform::x11::logical_key_for_keysym;

TEST(X11LogicalKeys, KeysymsOfTheNineKeys) {
  struct Case {
    KeySym keysym;
    peld::platform::KeyId want;
  };
  // Ten keysyms lead to nine keys because two of them mean right Alt. The Meta keys come from the
  // Super keysyms, so XK_Meta_L gives kNone, as do ordinary keys and NoSymbol.
  std::vector<Case> cases = {
      {XK_Control_L, keys::kControlLeft}, {XK_Control_R, keys::kControlRight},
      {XK_Alt_L, keys::kAltLeft},         {XK_Alt_R, keys::kAltRight},
      // Right Alt on layouts where it types a third level (AltGr).
      {XK_ISO_Level3_Shift, keys::kAltRight},
      {XK_Shift_L, keys::kShiftLeft},     {XK_Shift_R, keys::kShiftRight},
      {XK_Caps_Lock, keys::kCapsLock},    {XK_Super_L, keys::kMetaLeft},
      {XK_Super_R, keys::kMetaRight},     {XK_a, keys::kNone},
      {XK_Meta_L, keys::kNone},           {XK_Num_Lock, keys::kNone},
      {NoSymbol, keys::kNone},
  };
  // Hex matches the way keysym values are written in the X11 headers.
  for (const auto& c : cases) EXPECT_EQ(logical_key_for_keysym(c.keysym), c.want) << std::hex << c.keysym;
}

// Logical key ids: the program names a physical key by its Windows virtual-key code, whatever
// desktop it runs on. Each platform implementation maps them to its own key codes.
#pragma once

#include <cstdint>

namespace peld::platform {

using KeyId = std::uint32_t;

namespace keys {
inline constexpr KeyId kNone = 0;
inline constexpr KeyId kCapsLock = 0x14;
inline constexpr KeyId kMetaLeft = 0x5B;
inline constexpr KeyId kMetaRight = 0x5C;
inline constexpr KeyId kShiftLeft = 0xA0;
inline constexpr KeyId kShiftRight = 0xA1;
inline constexpr KeyId kControlLeft = 0xA2;
inline constexpr KeyId kControlRight = 0xA3;
inline constexpr KeyId kAltLeft = 0xA4;
inline constexpr KeyId kAltRight = 0xA5;
}  // namespace keys

}  // namespace peld::platform

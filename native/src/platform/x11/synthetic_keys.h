// What the key simulator tells the key-state reader: while it has let go of modifiers the
// user holds (so that they do not join its chord), the keyboard's state is not the user's.
#pragma once

#include <atomic>
#include <cstdint>

namespace peld::platform::x11 {

// Odd while modifiers the user holds are lifted; bumped when they are lifted and again once
// they are back down (or known to be up). A reading of the key state taken while it was odd,
// or while it moved, does not tell what the user's fingers do.
inline std::atomic<std::uint64_t> g_synthetic_lift_epoch{0};

}  // namespace peld::platform::x11

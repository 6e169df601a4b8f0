// Which local process made an X window, as the X server knows it.
#pragma once

#include <X11/Xlib.h>

#include <optional>

namespace peld::platform::x11 {

// The process of the X client that made `window` (any resource of that client will do), from
// the X-Resource extension (1.2 or later). Unset when the server has no such extension, or
// does not know the process (a client connected from another machine). A few round trips;
// the caller holds the display for itself.
std::optional<long> client_process(Display* display, Window window);

}  // namespace peld::platform::x11

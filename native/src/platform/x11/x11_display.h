// Opening X connections for the desktop services: each service keeps its own connection on
// its own thread. Xlib's thread support is switched on and X errors are recorded instead of
// ending the process (a requestor window may vanish while we serve it).
#pragma once

#include <X11/Xlib.h>

namespace peld::platform::x11 {

// nullptr when no display can be opened ($DISPLAY unset or unreachable).
Display* open_display();

// The error code of the last X error seen on this thread, then reset to 0.
int take_last_error();

}  // namespace peld::platform::x11

// Whether the desktop shows a window's transparent pixels as transparent. On X11 that takes
// a compositing manager; without one they are drawn black.
#pragma once

namespace peld::platform {

// True while a compositing manager owns the default screen's _NET_WM_CM selection; false
// without one, and without a display.
bool compositing_manager_running();

}  // namespace peld::platform

// Opening X connections for the desktop services: each service keeps its own connection on
// its own thread. Xlib's thread support is switched on and X errors are recorded instead of
// ending the process (a requestor window may vanish while we serve it).
#pragma once

#include <X11/Xlib.h>

extern "C" unsigned long peld_x11_resource_mask(Display* d);

namespace peld::platform::x11 {

// nullptr when no display can be opened ($DISPLAY unset or unreachable).
Display* open_display();

// The error code of the last X error seen on this thread, then reset to 0.
int take_last_error();

// The part of a resource id (a window's, say) that tells which client made it: the ids of
// one connection differ only in the bits of the server's resource-id mask, which is the same
// for every client. 0 for the server's own resources, such as the root windows.
inline XID client_of(Display* d, XID id) { return id & ~static_cast<XID>(peld_x11_resource_mask(d)); }

// The innermost window under the pointer inside `w`: `w` itself when the pointer is on none
// of its children (or on another screen).
inline ::Window innermost_under_pointer(Display* d, ::Window w) {
  for (int depth = 0; depth < 64; ++depth) {
    ::Window root = None, child = None;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int buttons = 0;
    if (!XQueryPointer(d, w, &root, &child, &root_x, &root_y, &x, &y, &buttons) || child == None) break;
    w = child;
  }
  return w;
}

}  // namespace peld::platform::x11

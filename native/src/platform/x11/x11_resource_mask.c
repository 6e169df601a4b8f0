/* The connection's resource-id mask, which Xlib keeps only in its private display record
 * (whose header does not compile as C++). */
#include <X11/Xlibint.h>

unsigned long peld_x11_resource_mask(Display *d) { return d->resource_mask; }

#include "platform/x11/x11_client_process.h"

#include <X11/extensions/XRes.h>

namespace peld::platform::x11 {

std::optional<long> client_process(Display* display, Window window) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XResQueryExtension(display, &event_base, &error_base)) return std::nullopt;
  // Client ids came with 1.2.
  if (!XResQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 2)) return std::nullopt;
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return std::nullopt;
  std::optional<long> pid;
  for (long i = 0; i < count && !pid; ++i) {
    // A client the server cannot place (one from another machine) has no process.
    if (const pid_t p = XResGetClientPid(&values[i]); p >= 0) pid = p;
  }
  XResClientIdsDestroy(count, values);
  return pid;
}

}  // namespace peld::platform::x11

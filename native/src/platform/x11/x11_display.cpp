/*
 * Opens X connections and keeps the latest X error code of each thread until it is taken.
 */
#include "platform/x11/x11_display.h"

#include <mutex>

namespace peld::platform::x11 {

namespace {

thread_local int t_last_error = 0;

int record_error(Display*, XErrorEvent* e) {
  t_last_error = e->error_code;
  return 0;
}

}  // namespace

Display* open_display() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Has to run before the first XOpenDisplay.
    XInitThreads();
    XSetErrorHandler(&record_error);
  });
  return XOpenDisplay(nullptr);
}

// Errors arrive asynchronously: call XSync first to catch those of requests already sent.
int take_last_error() {
  int e = t_last_error;
  t_last_error = 0;
  return e;
}

}  // namespace peld::platform::x11

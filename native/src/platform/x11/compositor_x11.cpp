#include "platform/compositor.h"

#include "platform/x11/x11_display.h"

#include <mutex>
#include <string>

namespace peld::platform {

bool compositing_manager_running() {
  // One connection, opened on first use, for a question asked again whenever a window
  // changes shape: a compositing manager may start or stop while the program runs.
  static std::mutex m;
  static Display* display = nullptr;
  static Atom selection = None;
  std::lock_guard lk(m);
  if (!display) {
    display = x11::open_display();
    if (!display) return false;
    std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    selection = XInternAtom(display, name.c_str(), False);
  }
  return XGetSelectionOwner(display, selection) != None;
}

}  // namespace peld::platform

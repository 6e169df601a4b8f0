// What has the keyboard focus: the focused top-level window's class, and the accessible
// element (AT-SPI) where the application exports one.
#pragma once

#include <optional>
#include <string>

namespace peld::platform {

// WM_CLASS of the X input-focus window (or of its nearest ancestor that has one; with the
// focus on PointerRoot or a root window, of the window under the pointer), and its process.
struct FocusedWindow {
  std::optional<std::string> window_class;     // class part, e.g. "XTerm"
  std::optional<std::string> window_instance;  // instance part, e.g. "xterm"
  // The process that owns that window: the one the window names (_NET_WM_PID), else the
  // local X client that made it; unset when neither is known.
  std::optional<long> process_id;
};

// The focused accessible element; role unset when none was found.
struct AccessibleElement {
  std::optional<std::string> role;  // AT-SPI role name, e.g. "text", "push button", "terminal"
  std::optional<std::string> name;
  std::optional<std::string> toolkit;
  bool editable_state = false;  // the element has the EDITABLE state
};

class FocusProbe {
 public:
  virtual ~FocusProbe() = default;
  // Both never fail: what could not be found stays unset. Safe from any thread, the GUI
  // thread included.
  // Fast (one X round trip or two).
  virtual FocusedWindow focused_window() = 0;
  // The element that has the keyboard focus inside the application that owns the focused
  // window; nothing when no application on the accessibility bus owns it. Asks the bus; can
  // take a few seconds when an application is slow.
  virtual AccessibleElement focused_accessible() = 0;
};

FocusProbe& system_focus_probe();

}  // namespace peld::platform

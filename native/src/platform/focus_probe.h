// What has the keyboard focus: the accessible element (AT-SPI) where the application
// exports one, and the focused top-level window's class in every case.
#pragma once

#include <optional>
#include <string>

namespace peld::platform {

struct FocusedElement {
  // WM_CLASS of the X input-focus window (or its nearest ancestor that has one).
  std::optional<std::string> window_class;     // class part, e.g. "XTerm"
  std::optional<std::string> window_instance;  // instance part, e.g. "xterm"
  // The focused accessible element; role unset when none was found.
  std::optional<std::string> role;  // AT-SPI role name, e.g. "text", "push button", "terminal"
  std::optional<std::string> name;
  std::optional<std::string> toolkit;
  bool editable_state = false;  // the element has the EDITABLE state
};

class FocusProbe {
 public:
  virtual ~FocusProbe() = default;
  // Never fails: what could not be found stays unset. Safe from any thread, the GUI thread
  // included (the accessibility queries run on a thread of the probe's own).
  virtual FocusedElement focused_element() = 0;
};

FocusProbe& system_focus_probe();

}  // namespace peld::platform

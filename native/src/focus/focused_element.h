// Classification of the element that has the keyboard focus: a field that takes pasted text,
// something else (the text is shown in a popup instead), or a terminal (pasted with
// Ctrl+Shift+V).
//
// The role is written in the control-type words the rest of the program reasons about
// ("edit", "document", "terminal", "button", ...): AT-SPI's role names are mapped onto them
// by control_type_for_role, and the focused window's class catches terminals that export no
// accessibility at all. All of it blocks (up to about a second when an application is slow
// to answer); call from a thread that may wait, never from a runtime worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace peld::platform {
class FocusProbe;
}

namespace peld::focus {

struct FocusInfo {
  std::optional<bool> editable;     // nullopt: undetermined (no role found)
  std::optional<std::string> role;  // as focused_element_role answered it
};

// The focused element's role: "terminal" for terminals, else its control type; nullopt
// when nothing focused could be found.
std::optional<std::string> focused_element_role();
std::optional<std::string> focused_element_role(platform::FocusProbe& probe);

FocusInfo is_text_field();
FocusInfo is_text_field(platform::FocusProbe& probe);

// The three-line diagnosis answered by the page command test_focus_detection.
std::string describe_focus_detection();
std::string describe_focus_detection(platform::FocusProbe& probe);

// Pure pieces, exposed for tests.
std::string control_type_for_role(std::string_view atspi_role, bool editable_state);
FocusInfo verdict_for_role(std::optional<std::string> role);
std::string focus_report(const std::optional<std::string>& role, const FocusInfo& info);
std::string lowercase(std::string_view text);  // full Unicode lower-casing

// Registers the body of test_focus_detection.
void register_focus_commands();

// Starts following the focus on the accessibility bus (applications announce which element
// gained it), so that the first classification after start-up already has those
// announcements. Returns at once.
void watch_focus();

}  // namespace peld::focus

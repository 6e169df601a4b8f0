#include "focus/focused_element.h"

#include "core/commands.h"
#include "core/logging.h"
#include "platform/focus_probe.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <utility>

namespace peld::focus {

namespace {

spdlog::logger& logger() { return log::target("peld::focus::windows"); }

// Matched as case-sensitive substrings of the focused window's class. The first five are
// the console hosts of Windows programs (also met under Wine); the rest are the classes of
// the usual X11 terminal emulators.
constexpr std::array<std::string_view, 27> kTerminalWindowClasses = {
    "ConsoleWindowClass", "CASCADIA_HOSTING", "mintty",          "VirtualConsoleClass", "PuTTY",
    "XTerm",              "URxvt",            "Rxvt",            "Alacritty",           "kitty",
    "Xfce4-terminal",     "Gnome-terminal",   "gnome-terminal",  "konsole",             "Konsole",
    "Terminator",         "Tilix",            "st-256color",     "Lxterminal",          "Mate-terminal",
    "qterminal",          "QTerminal",        "Sakura",          "Termite",             "Eterm",
    "org.wezfurlong.wezterm", "foot",
};

constexpr std::array<std::string_view, 3> kTerminalNameWords = {"terminal", "command prompt", "powershell"};

constexpr std::array<std::string_view, 6> kEditableRoles = {"edit", "spinner", "document", "terminal", "combobox",
                                                            "dataitem"};

// AT-SPI role names and the control-type words they stand for. Roles not listed keep
// their AT-SPI name.
constexpr std::pair<std::string_view, std::string_view> kRoleWords[] = {
    {"text", "edit"},
    {"entry", "edit"},
    {"password text", "edit"},
    {"editbar", "edit"},
    {"spin button", "spinner"},
    {"terminal", "terminal"},
    {"combo box", "combo box"},
    {"document text", "document"},
    {"document frame", "document"},
    {"document web", "document"},
    {"document email", "document"},
    {"document spreadsheet", "document"},
    {"document presentation", "document"},
    {"table cell", "data item"},
    {"push button", "button"},
    {"toggle button", "button"},
    {"button", "button"},
    {"check box", "check box"},
    {"radio button", "radio button"},
    {"menu item", "menu item"},
    {"check menu item", "menu item"},
    {"radio menu item", "menu item"},
    {"menu", "menu"},
    {"menu bar", "menu bar"},
    {"tool bar", "tool bar"},
    {"status bar", "status bar"},
    {"label", "text"},
    {"static", "text"},
    {"caption", "text"},
    {"heading", "text"},
    {"paragraph", "text"},
    {"link", "link"},
    {"list", "list"},
    {"list box", "list"},
    {"list item", "list item"},
    {"tree", "tree"},
    {"tree table", "tree"},
    {"tree item", "tree item"},
    {"table", "table"},
    {"page tab", "tab item"},
    {"page tab list", "tab"},
    {"slider", "slider"},
    {"scroll bar", "scroll bar"},
    {"progress bar", "progress bar"},
    {"image", "image"},
    {"icon", "image"},
    {"frame", "window"},
    {"window", "window"},
    {"dialog", "dialog"},
    {"panel", "pane"},
    {"filler", "pane"},
    {"section", "group"},
    {"grouping", "group"},
};

// Containers that web pages and rich editors make editable (contenteditable), and combo
// boxes that take typed text (a browser's address bar, an editor's search field, where the
// focus sits on the combo box itself): with the EDITABLE state they are edit fields.
constexpr std::array<std::string_view, 12> kEditableContainers = {
    "paragraph", "section", "panel", "filler", "grouping", "heading", "block quote", "article", "form", "unknown",
    "landmark", "combo box"};

bool contains_any(std::string_view haystack, auto const& needles) {
  for (std::string_view n : needles) {
    if (haystack.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// The role the way a debug print of an optional text shows it.
std::string debug_optional_text(const std::optional<std::string>& s) {
  if (!s) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

std::string debug_optional_bool(std::optional<bool> b) {
  if (!b) return "None";
  return *b ? "Some(true)" : "Some(false)";
}

}  // namespace

std::string lowercase(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string control_type_for_role(std::string_view atspi_role, bool editable_state) {
  if (editable_state) {
    for (std::string_view c : kEditableContainers) {
      if (c == atspi_role) return "edit";
    }
  }
  for (const auto& [role, word] : kRoleWords) {
    if (role == atspi_role) return std::string(word);
  }
  return std::string(atspi_role);
}

std::optional<std::string> focused_element_role(platform::FocusProbe& probe) {
  // The window class first: a terminal known by it needs no accessibility query.
  const platform::FocusedWindow w = probe.focused_window();
  if (w.window_class && contains_any(*w.window_class, kTerminalWindowClasses)) {
    logger().debug("UIA: detected terminal via class name '{}'", *w.window_class);
    return "terminal";
  }
  const platform::AccessibleElement e = probe.focused_accessible();
  if (e.name && contains_any(lowercase(*e.name), kTerminalNameWords)) {
    logger().debug("UIA: detected terminal via name '{}'", *e.name);
    return "terminal";
  }
  if (!e.role) return std::nullopt;
  std::string role = control_type_for_role(*e.role, e.editable_state);
  logger().debug("UIA: focused role '{}'", role);
  return role;
}

std::optional<std::string> focused_element_role() { return focused_element_role(platform::system_focus_probe()); }

FocusInfo verdict_for_role(std::optional<std::string> role) {
  if (!role) return {};
  const std::string lower = lowercase(*role);
  bool editable = false;
  for (std::string_view r : kEditableRoles) editable = editable || lower == r;
  return {editable, std::move(role)};
}

FocusInfo is_text_field(platform::FocusProbe& probe) { return verdict_for_role(focused_element_role(probe)); }

FocusInfo is_text_field() { return is_text_field(platform::system_focus_probe()); }

std::string focus_report(const std::optional<std::string>& role, const FocusInfo& info) {
  const char* action = !info.editable ? "INJECT (detection failed — check Accessibility permission)"
                       : *info.editable ? "INJECT (text field detected)"
                                        : "POPUP (not a text field)";
  return fmt::format("Role: {}\nEditable: {}\nAction: {}", debug_optional_text(role),
                     debug_optional_bool(info.editable), action);
}

std::string describe_focus_detection(platform::FocusProbe& probe) {
  const auto role = focused_element_role(probe);
  const FocusInfo info = is_text_field(probe);
  std::string text = focus_report(role, info);
  log::target("peld").info("Focus detection test: {}", text);
  return text;
}

std::string describe_focus_detection() { return describe_focus_detection(platform::system_focus_probe()); }

void watch_focus() { static_cast<void>(platform::system_focus_probe()); }

void register_focus_commands() {
  // The accessibility bus answers slowly or not at all when an application hangs: the
  // probe runs on the blocking pool, never on the main thread.
  commands::set_task_body("test_focus_detection", [](AppHandle&, commands::Args) -> Task<commands::Outcome> {
    auto probe = [] { return describe_focus_detection(); };
    auto text = co_await run_blocking(std::move(probe));
    co_return commands::Outcome::reply(text);
  });
}

}  // namespace peld::focus

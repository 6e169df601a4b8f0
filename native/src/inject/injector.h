// Pasting text into the focused application through the clipboard, and the small clipboard
// steps of the wand (read, empty, copy keystroke).
//
// inject_via_clipboard blocks (at least a quarter of a second, at most about 3.3 s):
// run it on the blocking pool. Pastes are serialised, so two of them never interleave their
// save / set / restore steps.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace peld::platform {
class Clipboard;
class KeySimulator;
}  // namespace peld::platform

namespace peld::inject {

// The desktop services a paste uses; tests hand in fakes.
struct PasteServices {
  platform::Clipboard* clipboard = nullptr;
  std::function<std::unique_ptr<platform::KeySimulator>(std::string* error)> make_key_simulator;
  // The focused element's role, for the terminal check (focus::focused_element_role).
  std::function<std::optional<std::string>()> focused_role;
  // The focused window's class (fast): terminals of the xterm family paste differently.
  std::function<std::optional<std::string>()> focused_window_class;
  // Pauses the program's own keyboard hook while the keys are sent; the returned object
  // ends the pause when destroyed. Unset: no pause.
  std::function<std::shared_ptr<void>()> pause_hotkeys;
};

PasteServices system_paste_services();

// How long the old clipboard text waits at most for the target to fetch the pasted text. A
// fetch after the bound gets the old text, which may be private: an application busy for more
// than a second (a first paste into a heavy application on a loaded machine) is not rare.
inline constexpr std::chrono::milliseconds kPasteFetchTimeout{3000};
// Once it has, the old content goes back when the target has asked nothing more of the
// clipboard for kPasteQuiet (a web browser fetches twice, with format queries between; a
// loaded machine spreads them out), and at the latest kPasteReadLimit after the first fetch.
inline constexpr std::chrono::milliseconds kPasteQuiet{250};
inline constexpr std::chrono::milliseconds kPasteReadLimit{2000};

// Whether a window of this class pastes with Shift+Insert from PRIMARY.
bool pastes_from_primary(const std::optional<std::string>& window_class);

// Pastes `text` (UTF-8) into the focused application: Shift+Insert from the PRIMARY selection
// into a terminal of the xterm family (which reads Ctrl+Shift+V as a control character),
// Ctrl+Shift+V into other terminals (terminal_hint, or asked now when nullopt), Ctrl+V
// everywhere else. Answers the error text on failure. What the clipboard (and PRIMARY) held
// before, every format of it, is offered again on every path once the target (the focused
// application, after the paste key) has fetched the pasted text and stopped asking, or after
// kPasteFetchTimeout without such a fetch; a selection that another program has filled with
// content of its own meanwhile keeps that.
std::optional<std::string> inject_via_clipboard(const std::string& text, std::optional<bool> terminal_hint);
std::optional<std::string> inject_via_clipboard(const std::string& text, std::optional<bool> terminal_hint,
                                                const PasteServices& services);

// The clipboard's text, or nullopt.
std::optional<std::string> get_clipboard_text();
// Each answers the error text on failure.
std::optional<std::string> set_clipboard_text(std::string_view text);
std::optional<std::string> clear_clipboard();
std::optional<std::string> send_copy_keystroke();
std::optional<std::string> send_copy_keystroke(const PasteServices& services);

}  // namespace peld::inject

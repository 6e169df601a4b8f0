#include "inject/injector.h"

#include "core/logging.h"
#include "core/runtime.h"
#include "core/text.h"
#include "focus/focused_element.h"
#include "hotkey/hotkey_pause.h"
#include "platform/clipboard.h"
#include "platform/focus_probe.h"
#include "platform/key_simulator.h"

#include <mutex>
#include <thread>

namespace peld::inject {

namespace {

using platform::ModifierKey;

spdlog::logger& logger() { return log::target("peld::inject::injector"); }

// One paste at a time: an overlapping second paste would save the first one's text as
// "old", and the first one's restore could be what the second target pastes.
std::mutex g_paste_mutex;

constexpr auto kTerminalAnswerWait = std::chrono::milliseconds(200);

void detect_terminal_thread(const std::shared_ptr<Channel<bool>>& sender,
                            const std::function<std::optional<std::string>()>& focused_role) {
  const auto role = focused_role ? focused_role() : std::nullopt;
  sender->send(role && focus::lowercase(*role) == "terminal");
}

using platform::Selection;
using platform::SelectionContent;

struct Saved {
  std::optional<SelectionContent> clipboard;
  bool primary_taken = false;  // PRIMARY was offered too and goes back as well
  std::optional<SelectionContent> primary;
};

// Puts the saved content back in place of the pasted text; an empty or missing clipboard is
// left alone. PRIMARY, when the paste took it, goes back to what it was, nothing included.
// A selection that another program has filled with something else meanwhile (the user copied
// or selected anew) keeps that.
void restore_clipboard(platform::Clipboard& clipboard, const Saved& saved, const std::string& pasted) {
  const bool clipboard_back = saved.clipboard && !saved.clipboard->empty();
  if (!clipboard_back && !saved.primary_taken) return;
  logger().debug("Waiting 50ms before restoring old clipboard...");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (saved.primary_taken) {
    const auto back = clipboard.give_back(Selection::Primary, saved.primary, pasted);
    if (back.error) {
      logger().warn("Failed to restore the primary selection: {}", *back.error);
    } else if (back.left_alone) {
      logger().info("The primary selection changed during the paste; the new selection is kept");
    }
  }
  if (!clipboard_back) return;
  logger().debug("Restoring old clipboard...");
  const auto back = clipboard.give_back(Selection::Clipboard, saved.clipboard, pasted);
  if (back.error) {
    logger().warn("Failed to restore clipboard: {}", *back.error);
  } else if (back.left_alone) {
    logger().info("Another program put new content on the clipboard during the paste; it is kept");
  } else {
    logger().debug("Clipboard restored");
  }
}

// The modifiers around the key of a chord: Ctrl+key, Ctrl+Shift+key, or Shift+Insert.
enum class Chord { Ctrl = 1, CtrlShift, ShiftInsert };

// Runs the steps in order and stops at the first failure. `click_sent` tells whether the
// key that triggers the paste (or copy) went out; `before_click` runs just before it does.
std::optional<std::string> send_chord(platform::KeySimulator& keys, Chord chord, char key, bool& click_sent,
                                      const std::function<void()>& before_click) {
  if (chord == Chord::ShiftInsert) {
    if (auto e = keys.press(ModifierKey::Shift)) return e;
    if (before_click) before_click();
    click_sent = true;
    if (auto e = keys.click_key(platform::NamedKey::Insert)) return e;
    return keys.release(ModifierKey::Shift);
  }
  const bool with_shift = chord == Chord::CtrlShift;
  if (auto e = keys.press(ModifierKey::Control)) return e;
  if (with_shift) {
    if (auto e = keys.press(ModifierKey::Shift)) return e;
  }
  if (before_click) before_click();
  click_sent = true;
  if (auto e = keys.click_char(key)) return e;
  if (with_shift) {
    if (auto e = keys.release(ModifierKey::Shift)) return e;
  }
  return keys.release(ModifierKey::Control);
}

// Sends a chord with the keyboard hook paused for exactly as long as the keys take; the
// simulator is released (every key let go and flushed to the server) before the pause ends.
std::optional<std::string> send_paused_chord(const PasteServices& s, Chord chord, char key, bool& click_sent,
                                             const std::function<void()>& before_click = {}) {
  std::shared_ptr<void> pause = s.pause_hotkeys ? s.pause_hotkeys() : nullptr;
  std::string create_error;
  auto keys = s.make_key_simulator ? s.make_key_simulator(&create_error) : nullptr;
  if (!keys) return create_error.empty() ? std::string("No key simulator") : create_error;
  auto result = send_chord(*keys, chord, key, click_sent, before_click);
  keys.reset();
  return result;
}

}  // namespace

PasteServices system_paste_services() {
  PasteServices s;
  s.clipboard = &platform::system_clipboard();
  s.make_key_simulator = &platform::make_key_simulator;
  s.focused_role = [] { return focus::focused_element_role(); };
  s.focused_window_class = [] { return platform::system_focus_probe().focused_window().window_class; };
  s.pause_hotkeys = []() -> std::shared_ptr<void> { return std::make_shared<hotkey::HotkeyPauseGuard>(); };
  return s;
}

std::optional<std::string> inject_via_clipboard(const std::string& text, std::optional<bool> terminal_hint) {
  return inject_via_clipboard(text, terminal_hint, system_paste_services());
}

std::optional<std::string> inject_via_clipboard(const std::string& text, std::optional<bool> terminal_hint,
                                                const PasteServices& s) {
  std::lock_guard serial(g_paste_mutex);
  platform::Clipboard& clipboard = *s.clipboard;
  logger().debug("Windows clipboard injection starting for {} bytes", text.size());

  std::shared_ptr<Channel<bool>> answers;
  if (terminal_hint) {
    logger().debug("Using cached terminal hint: {}", *terminal_hint ? "true" : "false");
  } else {
    answers = std::make_shared<Channel<bool>>();
    // Not joined: a slow accessibility answer must not hold the paste up.
    std::thread([answers, role = s.focused_role] { detect_terminal_thread(answers, role); }).detach();
  }

  // Terminals of the xterm family read Ctrl+Shift+V as a control character and Ctrl+V as
  // another; they paste PRIMARY on Shift+Insert, so the text is offered there too.
  const bool from_primary = s.focused_window_class && pastes_from_primary(s.focused_window_class());

  logger().debug("Saving current clipboard...");
  Saved saved;
  saved.clipboard = clipboard.save(Selection::Clipboard);
  if (from_primary) {
    saved.primary = clipboard.save(Selection::Primary);
    saved.primary_taken = true;
  }
  const auto saved_text = saved.clipboard ? saved.clipboard->text : std::nullopt;
  logger().debug("Old clipboard saved: {} chars", saved_text ? peld::text::utf8_char_count(*saved_text) : 0);

  logger().debug("Setting clipboard to new text...");
  if (clipboard.set_text(text)) {
    // A set that fails leaves the clipboard as it was: nothing to put back.
    return std::string("Failed to set clipboard");
  }
  const auto set_at = std::chrono::steady_clock::now();
  if (from_primary && clipboard.offer_text(Selection::Primary, text)) {
    saved.primary_taken = false;  // PRIMARY is as it was
    restore_clipboard(clipboard, saved, text);
    return std::string("Failed to set clipboard");
  }
  logger().debug("Clipboard set successfully");
  std::this_thread::sleep_until(set_at + std::chrono::milliseconds(5));

  bool terminal = false;
  if (terminal_hint) {
    terminal = *terminal_hint;
  } else {
    terminal = answers->receive_blocking_for(kTerminalAnswerWait).value_or(false);
    answers.reset();
  }

  const std::uint64_t fetched_before = clipboard.text_deliveries();
  Chord chord = Chord::Ctrl;
  if (from_primary) {
    logger().debug("Simulating Shift+Insert for terminal...");
    chord = Chord::ShiftInsert;
  } else if (terminal) {
    logger().debug("Simulating Ctrl+Shift+V for terminal...");
    chord = Chord::CtrlShift;
  } else {
    logger().debug("Simulating Ctrl+V for GUI app...");
  }
  bool paste_sent = false;
  // Only the target's fetches after the key tell that it has the text: a clipboard manager
  // fetches whatever the clipboard holds when it changes, and again later.
  const auto key_error = send_paused_chord(s, chord, 'v', paste_sent, [&] { clipboard.expect_paste(); });

  // The old content goes back only once the target has fetched ours (or could no longer be
  // going to): restoring earlier would paste the old, possibly private, text.
  if (paste_sent) {
    logger().debug("Waiting up to {}ms for paste to complete...", kPasteFetchTimeout.count());
    // Putting the old content back between a browser's two fetches makes it drop the paste
    // (the clipboard changed under it): the target must be done, not just started.
    if (clipboard.wait_for_delivery(fetched_before, kPasteFetchTimeout)) {
      clipboard.wait_for_quiet(kPasteQuiet, kPasteReadLimit);
    }
  }
  if (key_error) {
    restore_clipboard(clipboard, saved, text);
    return key_error;
  }

  logger().info("Injected {} characters via Windows clipboard paste", peld::text::utf8_char_count(text));
  restore_clipboard(clipboard, saved, text);
  return std::nullopt;
}

std::optional<std::string> get_clipboard_text() { return platform::system_clipboard().get_text(); }

std::optional<std::string> set_clipboard_text(std::string_view text) {
  return platform::system_clipboard().set_text(text);
}

std::optional<std::string> clear_clipboard() { return platform::system_clipboard().clear(); }

std::optional<std::string> send_copy_keystroke() { return send_copy_keystroke(system_paste_services()); }

std::optional<std::string> send_copy_keystroke(const PasteServices& services) {
  bool sent = false;
  return send_paused_chord(services, Chord::Ctrl, 'c', sent);
}

bool pastes_from_primary(const std::optional<std::string>& window_class) {
  if (!window_class) return false;
  const std::string c = focus::lowercase(*window_class);
  return c == "xterm" || c == "uxterm" || c == "urxvt" || c == "rxvt";
}

}  // namespace peld::inject

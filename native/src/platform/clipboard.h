// The system clipboard. On X11 the selections are owned and served by a thread of this
// program with its own connection, so no GUI thread is involved.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peld::platform {

// CLIPBOARD is what Ctrl+C / Ctrl+V use; PRIMARY is the X selection that terminals of the
// xterm family paste on Shift+Insert.
enum class Selection { Clipboard = 1, Primary };

// Everything a selection's owner offered, kept so it can be offered again after a paste:
// an image, rich text and the plain text all survive.
struct SelectionContent {
  struct Target {
    std::string name;   // e.g. "image/png", "text/html", "UTF8_STRING"
    std::string type;   // the type the owner answered with
    int format = 8;     // 8, 16 or 32 bits per item, as the owner answered
    std::string data;   // the items as the window system hands them over
  };
  std::vector<Target> targets;
  // The content as text (UTF-8, invalid sequences replaced by U+FFFD) when it has one.
  std::optional<std::string> text;

  bool empty() const {
    for (const auto& t : targets) {
      if (!t.data.empty()) return false;
    }
    return !text || text->empty();
  }
};

// What save() keeps at most: larger targets are left out (and logged by the caller's
// count), the rest of the content is still kept.
inline constexpr std::size_t kMaxSavedTargetBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxSavedContentBytes = std::size_t{32} << 20;
inline constexpr std::size_t kMaxSavedTargets = 64;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The CLIPBOARD's text (UTF-8, invalid sequences replaced by U+FFFD), or nullopt when it
  // holds no text or its owner does not answer.
  virtual std::optional<std::string> get_text() = 0;
  // Makes `text` the selection's content; the error text on failure.
  virtual std::optional<std::string> offer_text(Selection selection, std::string_view text) = 0;
  std::optional<std::string> set_text(std::string_view text) { return offer_text(Selection::Clipboard, text); }
  // Empties the CLIPBOARD; the error text on failure.
  virtual std::optional<std::string> clear() = 0;
  // Every target the selection's owner offers now (within the bounds above); nullopt when
  // nobody owns the selection.
  virtual std::optional<SelectionContent> save(Selection selection) = 0;
  // Offers saved content again; nullopt content gives the selection up (nobody owns it).
  virtual std::optional<std::string> restore(Selection selection, const std::optional<SelectionContent>& content) = 0;

  // A paste's target and its fetches. Clipboard managers and other watchers fetch whatever
  // the clipboard holds as soon as its owner changes, and again later; those fetches are
  // served like any other but say nothing about the paste.
  //
  // Called the moment before the paste key goes down: from here on, requests count as the
  // paste's when they come from the program that owns the window with the keyboard focus
  // (from any program when that cannot be told). Requests before it never count.
  virtual void expect_paste() = 0;
  // How often the paste's target has fetched our pasted text (from either selection) so far.
  virtual std::uint64_t text_deliveries() = 0;
  // Waits until text_deliveries() exceeds `seen`; false at the time-out.
  virtual bool wait_for_delivery(std::uint64_t seen, std::chrono::milliseconds timeout) = 0;
  // Waits until the paste's target has asked nothing of our selections for `quiet`, or
  // `limit` has passed. A paste is not always one fetch: a web browser fetches the text once
  // for the page's paste event and again to insert it, with format queries around both.
  virtual void wait_for_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) = 0;

  struct GiveBack {
    bool left_alone = false;           // another program put content of its own there meanwhile
    std::optional<std::string> error;  // the content could not be offered again
  };
  // After a paste of `pasted`: offers saved content again (nullopt content gives the selection
  // up), but only while the selection still holds the pasted text: while we own it, or when
  // the program that took it over offers that very text (a clipboard manager keeping what it
  // fetched). Content of anybody else's, or a selection somebody emptied, is left alone.
  virtual GiveBack give_back(Selection selection, const std::optional<SelectionContent>& content,
                             std::string_view pasted) = 0;
};

// The process's clipboard (created on first use, lives until the process ends).
Clipboard& system_clipboard();

}  // namespace peld::platform

// The system clipboard as text. On X11 the CLIPBOARD selection is owned and served by a
// thread of this program with its own connection, so no GUI thread is involved.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace peld::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text (UTF-8, invalid sequences replaced by U+FFFD), or nullopt when it
  // holds no text or its owner does not answer.
  virtual std::optional<std::string> get_text() = 0;
  // Makes `text` the clipboard's content; the error text on failure.
  virtual std::optional<std::string> set_text(std::string_view text) = 0;
  // Empties the clipboard; the error text on failure.
  virtual std::optional<std::string> clear() = 0;
  // How often another program has fetched our content as text so far.
  virtual std::uint64_t text_deliveries() = 0;
  // Waits until text_deliveries() exceeds `seen`; false at the time-out.
  virtual bool wait_for_delivery(std::uint64_t seen, std::chrono::milliseconds timeout) = 0;
};

// The process's clipboard (created on first use, lives until the process ends).
Clipboard& system_clipboard();

}  // namespace peld::platform

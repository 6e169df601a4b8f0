// The desktop's opener of URLs and settings pages (xdg-open), started directly: the target
// is always exactly one argument and never passes through a shell.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace peld {

// How long the caller waits for the opener to report. Openers that hand the URL to a
// running program exit at once; one that stays with a browser it started is still
// running when the wait ends, which counts as success (it is reaped in the background).
inline constexpr std::chrono::milliseconds kOpenerWaitLimit{2000};
// A wait that lasts as long as the opener runs, for a caller on a thread of its own that
// goes on meanwhile: a busy machine may take longer than any fixed limit to find out that
// no browser is there.
inline constexpr std::chrono::milliseconds kOpenerWaitForExit = std::chrono::milliseconds::max();

// Runs the opener with `target` as its only argument. Answers nothing on success, else
// the opener's error ("cannot start xdg-open: ...", "xdg-open exited with status 3").
std::optional<std::string> run_url_opener(std::string_view target,
                                          std::chrono::milliseconds wait_limit = kOpenerWaitLimit);

// Opens a web page or mail link. Only http:, https: and mailto: URLs are handed on;
// anything else, like the opener's own failure, answers "Failed to open URL: " + reason.
std::optional<std::string> open_external_url(std::string_view url);

// Opens the system's microphone privacy settings; answers the opener's error text.
std::optional<std::string> open_mic_privacy_settings();

}  // namespace peld

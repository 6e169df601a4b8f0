// The voice session controller: one dictation, wand or agent session at a time, from the key
// press or page command to its outcome.
//
//   begin_voice_session / begin_agent_session / begin_wand_session   take the lock, announce,
//       launch the session task (which streams, waits for the answer, delivers it, cleans up)
//   request_stop(id)                                                  the key release / stop
//   consume_hotkey_actions(app, rx)                                  the hotkey side's consumer
//   register_session_commands()                                      the nine page commands
//
// Every session has an id (session_flags.h). Process-wide state (the capture flag, the
// final text, the cancel sender, the processing instant, the keys, the bubble) is written
// by a session only while it still holds the lock under its own id: a session that was
// cleaned up by force because a new one started never touches the new one's state.
#pragma once

#include "audio/pcm.h"
#include "core/app_handle.h"
#include "core/runtime.h"
#include "focus/focused_element.h"
#include "gateway/client.h"
#include "hotkey/hook_event.h"
#include "inject/screenshot.h"
#include "platform/clipboard.h"
#include "session/session_flags.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace peld {
class AppHandle;
}

namespace peld::hotkey {
class HotkeyActionReceiver;
}

namespace peld::session {

using gateway::SessionKind;

// The blocking desktop steps and the outside services a session uses. The defaults drive the
// real desktop; tests replace them through session_services().
struct SessionServices {
  // Blocks until audio::CAPTURING is cleared; answers the failure text.
  std::function<std::optional<std::string>(std::shared_ptr<Channel<audio::PcmChunk>>,
                                           std::shared_ptr<Channel<std::string>>)>
      capture_audio;
  std::function<focus::FocusInfo()> is_text_field;
  std::function<std::optional<std::string>(const std::string& text, std::optional<bool> terminal_hint)> paste;
  std::function<std::optional<std::string>()> get_clipboard_text;
  // Every format the clipboard offers now (none: nobody owns it), and offering them again.
  std::function<std::optional<platform::SelectionContent>()> save_clipboard;
  std::function<std::optional<std::string>(const platform::SelectionContent&)> restore_clipboard;
  std::function<std::optional<std::string>()> clear_clipboard;
  std::function<std::optional<std::string>()> send_copy_keystroke;  // with the keyboard hook paused
  std::function<inject::ScreenshotResult()> capture_screenshot;
  std::function<bool()> wand_screenshot_enabled;
  // The signed-in user's ID token, or none.
  std::function<Task<std::optional<std::string>>(AppHandle&)> id_token;
  std::function<std::string()> gateway_url;
  std::function<bool(AppHandle&)> main_window_focused;
  // The monitor the popup opens on, in logical pixels; none when unknown.
  std::function<std::optional<MonitorArea>(AppHandle&)> popup_monitor;
  std::function<void()> reset_pressed_keys;

  gateway::StreamOptions stream_options;
  gateway::FinalAnswerTimeouts answer_timeouts;
  Clock::duration min_listening = std::chrono::milliseconds(800);
  Clock::duration safety_timeout = std::chrono::seconds(120);
  Clock::duration lock_poll = std::chrono::milliseconds(10);
  int lock_polls = 50;
  Clock::duration agent_hold = std::chrono::milliseconds(500);
  Clock::duration wand_copy_wait = std::chrono::milliseconds(200);
  Clock::duration popup_close_delay = std::chrono::milliseconds(100);
  Clock::duration popup_inject_delay = std::chrono::milliseconds(200);
  // How long the end of listening waits for the capture to hand over its last chunks.
  Clock::duration capture_end_wait = std::chrono::milliseconds(1500);
};

SessionServices default_session_services();
// The services in force; set before sessions run (tests set it in their set-up).
SessionServices& session_services();

// "dictation", "agent", "command".
std::string_view kind_name(SessionKind kind);

// What a wand session carries besides its kind.
struct WandContext {
  std::string selection;
  std::string screenshot_jpeg;
};

// The capture channels a wand starts before its launch.
struct CaptureChannels {
  std::shared_ptr<Channel<audio::PcmChunk>> chunks;
  std::shared_ptr<Channel<std::string>> errors;
};

// ---- process-wide slots ----------------------------------------------------------------

// The last session's final and raw text; get_final_text takes the final text out.
std::optional<std::string> take_pending_final_text();
std::optional<std::string> peek_final_text();
std::optional<std::string> peek_raw_text();

// The focus check's verdicts.
extern std::atomic<bool> NO_EDITABLE_FIELD;
void set_terminal_hint(std::optional<bool> hint);
std::optional<bool> take_terminal_hint();
void set_processing_started_at(std::optional<Clock::time_point> at);

// The highest id any start has taken; a clean-up leaves held keys alone while a later start
// is on its way (its key is held and must not be released under it).
extern std::atomic<SessionId> LATEST_START;
// A fresh session id for a start, recorded in LATEST_START.
SessionId take_start_id();

// ---- lock, stop, clean-up ----------------------------------------------------------------

// Closes an open popup, cancels a running session's answer wait and waits up to 50 x 10 ms
// for it to clear, cleaning it up by force after that; then takes the lock for `id`.
// Answers the failure text "Session lock unavailable".
Task<std::optional<std::string>> acquire_session_lock(AppHandle& app, SessionId id);

// A stop for session `id` (0: the running one).
Task<void> request_stop_session(SessionId id);

// Returns the desktop to idle for session `id`: frees the lock, resets held keys, hides the
// bubble, "idle". `forced`: a stale session cleaned up by a new start.
Task<void> cleanup_session(AppHandle& app, SessionId id, bool forced = false);

// ---- starts ----------------------------------------------------------------------------

// Each answers the lock's failure text, or none once the session task runs. id 0 takes a
// fresh one.
Task<std::optional<std::string>> begin_voice_session(AppHandle& app, SessionId id = 0);
Task<std::optional<std::string>> begin_agent_session(AppHandle& app, SessionId id = 0);
Task<std::optional<std::string>> begin_wand_session(AppHandle& app, SessionId id = 0);

// The selection cut to at most `limit` bytes on a character boundary.
std::string truncate_wand_context(std::string text, std::size_t limit);

// ---- injection -------------------------------------------------------------------------

// Pastes through the clipboard (the hook paused while its keys go out); "injecting", then "injection-success"
// or "injection-error". True when pasted.
Task<bool> perform_injection(AppHandle& app, std::string text);

// ---- popup -----------------------------------------------------------------------------

struct PopupGeometry {
  double x = 0, y = 0, width = 0, height = 0;
};
std::optional<PopupGeometry> saved_popup_geometry();
void forget_popup_geometry();  // tests

void show_response_popup(AppHandle& app, std::string_view kind);
// A start's first step: closes the popup if one is open.
void close_popup_at_start(AppHandle& app);
Task<void> close_response_popup(AppHandle& app);
Task<void> response_popup_inject(AppHandle& app, std::string text);

// ---- hotkeys and commands ----------------------------------------------------------------

// The controller's end of the hotkey action channel: one detached task per action; runs
// until the channel is closed.
Task<void> consume_hotkey_actions(AppHandle& app, hotkey::HotkeyActionReceiver actions);

// Registers the session and popup commands and the setup's hotkey pipeline.
void register_session_commands();

// Tests: forget every session slot (lock, stops, texts, hold, popup geometry).
void reset_session_state_for_tests();

}  // namespace peld::session

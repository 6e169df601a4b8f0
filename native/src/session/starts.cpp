// The starts of a dictation, an agent session and a wand, and the launch of the session task.
#include "session/session_shared.h"

#include "core/text.h"
#include "inject/screenshot.h"
#include "platform/clipboard.h"

namespace peld::session {

using namespace detail;

namespace {

Task<void> launch_session_task(AppHandle& app, SessionInputs in) {
  in.stop = std::make_shared<StopChannel>();
  co_await register_stop_sender(in.id, in.stop);
  spawn(run_session_task(app, std::move(in)));
}

// A dictation or an agent session: the run loop connects and listens once it is launched.
Task<std::optional<std::string>> begin_listening_session(AppHandle& app, SessionId id, SessionKind kind) {
  if (id == 0) id = take_start_id();
  auto err = co_await acquire_session_lock(app, id);
  if (err) co_return err;
  logger().info("{}", kind == SessionKind::Agent ? "Starting agent session (MCP tools)" : "Starting voice session");
  // The microphone is asked for first: the announcement and the bubble wait for the window
  // shell, and the audio server takes long enough to deliver the first buffer on its own.
  SessionInputs in;
  in.capture = start_capture_thread(id);
  emit(app, "state-changed", "connecting");
  show_bubble(app);
  in.id = id;
  in.kind = kind;
  if (kind == SessionKind::Dictation) in.focus_check = spawn_focus_check(false);  // an agent answers in the popup
  co_await launch_session_task(app, std::move(in));
  co_return std::nullopt;
}

}  // namespace

Task<std::optional<std::string>> begin_voice_session(AppHandle& app, SessionId id) {
  co_return co_await begin_listening_session(app, id, SessionKind::Dictation);
}

Task<std::optional<std::string>> begin_agent_session(AppHandle& app, SessionId id) {
  co_return co_await begin_listening_session(app, id, SessionKind::Agent);
}

std::string truncate_wand_context(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  logger().warn("Wand context truncated from {} to ~{} bytes", text.size(), limit);
  std::size_t pos = limit;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  text.resize(pos);
  return text;
}

Task<std::optional<std::string>> begin_wand_session(AppHandle& app, SessionId id) {
  auto& sv = session_services();
  if (id == 0) id = take_start_id();
  auto err = co_await acquire_session_lock(app, id);
  if (err) co_return err;
  // Stops meant for earlier sessions do not reach the wand; a release of the wand key itself
  // (already on its way while the lock was being taken) does.
  clear_deferred_stop_except(id);
  logger().info("Starting wand session - capturing selection");
  auto focus_check = spawn_focus_check(true);
  auto cap = start_capture_thread(id);
  logger().info("Audio capture started (buffering during wand setup)");
  show_bubble(app);
  emit(app, "state-changed", "capturing");

  std::shared_ptr<Pending<inject::ScreenshotResult>> shot;
  if (sv.wand_screenshot_enabled()) {
    logger().info("Capturing screenshot for wand context");
    shot = start_blocking<inject::ScreenshotResult>(sv.capture_screenshot);
  }

  // The selection travels through the clipboard; what the user had there (every format of
  // it) is put back afterwards.
  std::optional<platform::SelectionContent> previous;
  bool cleared = false;
  try {
    previous = co_await run_blocking(sv.save_clipboard);
  } catch (...) {
  }
  try {
    auto clear_error = co_await run_blocking(sv.clear_clipboard);
    cleared = !clear_error;
  } catch (...) {
  }
  bool copied = false;
  try {
    auto copy_error = co_await run_blocking(sv.send_copy_keystroke);
    if (copy_error) {
      logger().error("Failed to copy selection: {}", *copy_error);
    } else {
      copied = true;
    }
  } catch (const std::exception& e) {
    logger().error("Failed to copy selection: {}", e.what());
  }
  co_await sleep_for(sv.wand_copy_wait);
  std::string text;
  try {
    auto got = co_await run_blocking(sv.get_clipboard_text);
    if (got) text = std::move(*got);
  } catch (...) {
  }
  // What the clipboard held before is never taken for the selection: not when the copy
  // failed, nor when the clipboard could not be emptied and still holds the same text.
  if (!copied || (!cleared && previous && text == previous->text)) text.clear();
  if (previous) {
    try {
      auto restore = sv.restore_clipboard;
      auto put_back = [restore, p = *previous] { return restore(p); };
      auto restore_error = co_await run_blocking(std::move(put_back));
      if (restore_error) logger().warn("Failed to restore clipboard: {}", *restore_error);
    } catch (...) {
    }
  }
  std::string selection = truncate_wand_context(std::move(text), 4000);

  std::string screenshot;
  if (shot) {
    co_await shot->done.notified();
    if (!shot->failure.empty()) {
      logger().warn("Screenshot task panicked: {}", shot->failure);
    } else if (!shot->value->ok()) {
      logger().warn("Screenshot capture failed: {}", shot->value->error);
    } else {
      logger().info("Screenshot captured: {} bytes", shot->value->jpeg.size());
      screenshot.assign(shot->value->jpeg.begin(), shot->value->jpeg.end());
    }
  }
  logger().info("Wand context captured: {} chars", peld::text::utf8_char_count(selection));

  SessionInputs in;
  in.id = id;
  in.kind = SessionKind::Wand;
  in.wand = WandContext{std::move(selection), std::move(screenshot)};
  in.capture = cap;
  in.focus_check = focus_check;
  co_await launch_session_task(app, std::move(in));
  co_return std::nullopt;
}

}  // namespace peld::session

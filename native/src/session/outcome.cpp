// The session task: the run loop, then the outcome (pasted, popup or spoken; history) and the end.
#include "session/session_shared.h"

#include "core/settings.h"
#include "userdata/session_services.h"

namespace peld::session::detail {

namespace {

Task<void> end_session(AppHandle& app, SessionInputs& in) {
  co_await unregister_stop_sender(in.id);
  in.stop->close();
  co_await cleanup_session(app, in.id);
}

// How long the bubble stays up after a session that ended on an error; its page hides the
// pill after the same time.
constexpr auto kErrorInView = std::chrono::seconds(3);

// An error mostly arrives once the bubble has been hidden for processing (the gateway knows
// that it heard nothing only after the stop), and the session's end would clear it at once:
// the bubble comes back to show it, as its page keeps it after the session's end.
void keep_error_in_view(AppHandle& app, SessionId id) {
  show_bubble(app);
  spawn([](AppHandle& app, SessionId id) -> Task<void> {
    co_await sleep_for(kErrorInView);
    if (LATEST_START.load() <= id && !session_active()) hide_bubble(app);  // else a newer session owns it
  }(app, id));
}

}  // namespace

Task<void> run_session_task(AppHandle& app, SessionInputs in) {
  const std::string name(kind_name(in.kind));
  StreamResult result;
  try {
    result = co_await stream_session(app, in);
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  end_capture_of(in.id);  // whichever way the run loop left, its microphone goes with it
  if (result.superseded) {
    in.stop->close();
    logger().info("Session {} ended after a newer session took over", in.id);
    co_return;
  }
  if (result.error) {
    logger().error("Session error: {}", *result.error);
    emit(app, "gateway-error", *result.error);
  }
  if (in.focus_check) co_await in.focus_check->done.notified();

  std::optional<std::string> final_text, raw_text;
  {
    std::lock_guard lk(text_slots().m);
    final_text = text_slots().final_text;
    raw_text = text_slots().raw_text;
  }
  if (!owns(in.id)) final_text.reset();  // the slots belong to a newer session by now
  if (!final_text) {
    if (name == "agent") {
      logger().info("Agent mode: no response received, notifying popup");
      emit_for_popup(app, "agent-error", "No response received");
    }
    co_await end_session(app, in);
    if (result.error || result.gateway_error) keep_error_in_view(app, in.id);
    co_return;
  }

  auto expand = [&app, t = *final_text] { return userdata::expand_snippets(app, t); };
  auto result_text = co_await run_blocking(std::move(expand));
  userdata::HistoryEntry entry;
  entry.id = std::to_string(std::max<std::int64_t>(0, userdata::unix_ms_now()));
  entry.text = result_text;
  if (name == "agent" || name == "command") entry.input = raw_text;
  entry.mode = name;
  entry.timestamp_ms = userdata::unix_ms_now();
  // A paste does not wait for the entry to be written (whole file to a temporary, flushed to
  // disk, renamed): the disk's flushes stay off the way to the paste keystroke. Everything
  // else that tells of the result comes after the write, as the entry came first.
  auto store = [&app, entry] { return userdata::add_history_entry(app, entry); };
  auto saved = start_blocking<std::optional<std::string>>(std::move(store));
  bool history_checked = false;
  auto history_written = [&]() -> Task<void> {
    if (history_checked) co_return;
    history_checked = true;
    co_await saved->done.notified();
    if (!saved->failure.empty()) {
      logger().warn("Failed to save history entry: {}", saved->failure);
    } else if (*saved->value) {
      logger().warn("Failed to save history entry: {}", **saved->value);
    }
  };

  const bool main_focused = name != "agent" && session_services().main_window_focused(app);
  const bool paste = name != "agent" && !main_focused && !NO_EDITABLE_FIELD.exchange(false);
  if (!paste) co_await history_written();
  if (name == "agent") {
    logger().info("Agent mode: emitting result to popup");
    emit_for_popup(app, "agent-result", result_text);
    speak(result_text);
  } else if (main_focused) {
    logger().info("Peld window focused, skipping injection (final-text event handles it)");
  } else if (!paste) {
    show_response_popup(app, name);
    if (name == "command") {
      logger().info("Wand mode, no editable field — showing popup + speaking result");
      speak(result_text);
    } else {
      logger().info("Dictation mode, no editable field — showing popup + speaking guidance");
      speak("No text field had the focus. Your text is in the popup.");
    }
  } else {
    logger().info("Injecting text (pre-session check passed or inconclusive)");
    bool pasted = co_await perform_injection(app, result_text);
    co_await history_written();
    if (!pasted) {
      logger().info("Injection failed, falling back to response popup + TTS");
      show_response_popup(app, name);
      speak(name == "command" ? result_text : std::string("The text could not be pasted. It is in the popup."));
    }
  }
  co_await history_written();
  emit(app, "result-text", result_text);
  co_await end_session(app, in);
}

}  // namespace peld::session::detail

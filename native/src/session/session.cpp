#include "session/session.h"

#include "audio/capture.h"
#include "auth/auth.h"
#include "core/app_handle.h"
#include "core/text.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/guarded.h"
#include "hotkey/hotkeys.h"
#include "inject/injector.h"
#include "platform/clipboard.h"
#include "platform/screen_capture.h"
#include "userdata/session_services.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <thread>
#include <variant>

namespace peld::session {

namespace {

spdlog::logger& logger() { return log::target("peld"); }

using Chunk = audio::PcmChunk;

// Small process-wide slots, each behind its own mutex.
struct TextSlots {
  std::mutex m;
  std::optional<std::string> final_text;
  std::optional<std::string> raw_text;
};
TextSlots& text_slots() {
  static TextSlots s;
  return s;
}

Guarded<std::optional<bool>>& hint_slot() {
  static Guarded<std::optional<bool>> s;
  return s;
}

Guarded<std::optional<Clock::time_point>>& processing_slot() {
  static Guarded<std::optional<Clock::time_point>> s;
  return s;
}

// The running session's language-model cancel sender.
struct CancelSlot {
  AsyncMutex mutex;
  std::shared_ptr<gateway::LlmCancelChannel> sender;
};
CancelSlot& cancel_slot() {
  static CancelSlot s;
  return s;
}

bool owns(SessionId id) { return id != 0 && active_session_id() == id; }

void emit(AppHandle& app, std::string_view event, const nlohmann::json& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
  }
}

// For the popup's page as well, which may still be loading when the answer goes out.
void emit_for_popup(AppHandle& app, std::string_view event, const nlohmann::json& payload) {
  try {
    app.emit_and_keep_for("response-popup", event, payload);
  } catch (...) {
  }
}

void show_bubble(AppHandle& app) {
  if (auto w = app.window("bubble")) w->show();
}
void hide_bubble(AppHandle& app) {
  if (auto w = app.window("bubble")) w->hide();
}

std::string optional_bool(std::optional<bool> v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}

// A blocking step started now and awaited later (a join handle).
template <class T>
struct Pending {
  Notifier done;
  std::optional<T> value;
  std::string failure;  // the step threw: its description
};

template <class T, class F>
std::shared_ptr<Pending<T>> start_blocking(F f) {
  auto p = std::make_shared<Pending<T>>();
  spawn([](std::shared_ptr<Pending<T>> p, F f) -> Task<void> {
    try {
      p->value.emplace(co_await run_blocking(std::move(f)));
    } catch (const std::exception& e) {
      p->failure = e.what();
    } catch (...) {
      p->failure = "unknown panic";
    }
    p->done.notify_one();
  }(p, std::move(f)));
  return p;
}

// ---- capture ---------------------------------------------------------------------------

// The chunk channel of each session whose capture may still run. Closing it ends that
// capture (audio::capture_audio), so the microphone belongs to its session: it is closed
// when the session ends however it ends, and at once when a newer session cleans it up by
// force, whatever the stale session's task is still waiting for.
Guarded<std::map<SessionId, std::shared_ptr<Channel<Chunk>>>>& capture_owners() {
  static Guarded<std::map<SessionId, std::shared_ptr<Channel<Chunk>>>> s;
  return s;
}

// Ends the capture of session `id`; what it had already captured can still be read.
void end_capture_of(SessionId id) {
  auto chunks = capture_owners().update([id](auto& owners) {
    std::shared_ptr<Channel<Chunk>> found;
    if (auto it = owners.find(id); it != owners.end()) {
      found = std::move(it->second);
      owners.erase(it);
    }
    return found;
  });
  if (chunks) chunks->close();
}

CaptureChannels start_capture_thread(SessionId id) {
  CaptureChannels c{std::make_shared<Channel<Chunk>>(), std::make_shared<Channel<std::string>>()};
  capture_owners().update([&](auto& owners) { owners[id] = c.chunks; });
  auto capture = session_services().capture_audio;
  std::thread([c, capture] {
    std::optional<std::string> err;
    try {
      err = capture(c.chunks, c.errors);
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (err) {
      auto text = fmt::format("Audio capture failed: {}", *err);
      logger().error("{}", text);
      c.errors->send(std::move(text));
    }
    c.chunks->close();
    c.errors->close();
  }).detach();
  return c;
}

// Ends the capture of a session that failed before listening: what it captured is dropped
// unsent, and a device still opening is closed again as soon as it opens.
void abandon_capture(SessionId id) {
  if (owns(id)) audio::CAPTURING.store(false);
  end_capture_of(id);
}

// ---- the listening wait -----------------------------------------------------------------

// While listening, the chunk, error and stop channels are read by one forwarding task each
// into a single channel, so the session waits on one receive with its deadline and no chunk
// taken by a losing wait is ever dropped.
struct Wake {
  enum class Source { Chunk, ChunksClosed, AudioError, Stop } source = Source::Stop;
  Chunk chunk;
  std::string error;
};
using WakeChannel = Channel<Wake>;

Task<void> forward_chunks(std::shared_ptr<Channel<Chunk>> from, std::shared_ptr<WakeChannel> to) {
  for (;;) {
    auto c = co_await from->receive();
    if (!c) break;
    to->send(Wake{Wake::Source::Chunk, std::move(*c), {}});
  }
  to->send(Wake{Wake::Source::ChunksClosed, {}, {}});
}
Task<void> forward_errors(std::shared_ptr<Channel<std::string>> from, std::shared_ptr<WakeChannel> to) {
  for (;;) {
    auto e = co_await from->receive();
    if (!e) co_return;
    to->send(Wake{Wake::Source::AudioError, {}, std::move(*e)});
  }
}
Task<void> forward_stop(std::shared_ptr<StopChannel> from, std::shared_ptr<WakeChannel> to) {
  for (;;) {
    auto v = co_await from->receive();
    if (!v) co_return;
    to->send(Wake{Wake::Source::Stop, {}, {}});
  }
}

// The end of listening: clears the capture flag (again, should the capture have raised it
// only after an earlier clear) until the capture has closed its channel, and sends every
// chunk it had already captured (none when `send` is empty). A capture that has not closed
// its channel by the end of the wait (its device still opening) is ended all the same.
Task<void> finish_listening_capture(SessionId id, WakeChannel& wakes, const std::function<Task<bool>(Chunk&)>& send,
                                    bool chunks_closed) {
  if (chunks_closed) {
    if (owns(id)) audio::CAPTURING.store(false);
    end_capture_of(id);
    co_return;
  }
  const auto deadline = Clock::now() + session_services().capture_end_wait;
  bool sending = static_cast<bool>(send);
  for (;;) {
    if (owns(id)) audio::CAPTURING.store(false);
    auto r = co_await wakes.receive_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
    if (r.value) {
      if (r.value->source == Wake::Source::ChunksClosed) break;
      if (r.value->source == Wake::Source::Chunk && sending) {
        bool ok = co_await send(r.value->chunk);
        sending = ok;
      }
      continue;
    }
    if (r.closed || Clock::now() >= deadline) break;
  }
  end_capture_of(id);
}

// ---- the run loop ----------------------------------------------------------------------

struct StreamResult {
  std::optional<std::string> error;
  bool superseded = false;  // a newer session cleaned this one up by force
  bool gateway_error = false;  // the gateway sent an error on the session's stream
};

struct SessionInputs {
  SessionId id = 0;
  SessionKind kind = SessionKind::Dictation;
  WandContext wand;
  std::optional<CaptureChannels> capture;
  std::shared_ptr<StopChannel> stop;
  std::shared_ptr<Pending<bool>> focus_check;
};

Task<StreamResult> stream_session(AppHandle& app, SessionInputs& in) {
  auto& sv = session_services();
  const SessionId id = in.id;

  // Preparation.
  if (owns(id)) {
    std::lock_guard lk(text_slots().m);
    text_slots().final_text.reset();
    text_slots().raw_text.reset();
  }
  auto cancel = std::make_shared<gateway::LlmCancelChannel>();
  {
    auto guard = co_await cancel_slot().mutex.lock();
    if (owns(id)) cancel_slot().sender = cancel;
  }
  CaptureChannels cap;
  if (in.kind == SessionKind::Wand && in.capture) {
    logger().info("Using pre-started audio capture (wand mode)");
    cap = *in.capture;
  } else {
    // Dictation and agent starts open the microphone themselves, before anything else.
    cap = in.capture ? *in.capture : start_capture_thread(id);
    logger().info("Audio capture started (buffering during gateway connect)");
  }
  emit(app, "state-changed", "listening");
  logger().info("Session active - listening (audio buffering, gateway connecting in background)");

  auto token = co_await sv.id_token(app);
  const std::string url = sv.gateway_url();
  logger().info("Gateway URL: {}", url);

  // Connection.
  auto opened = co_await gateway::open_gateway_stream(url, token, app, sv.stream_options);
  if (!opened.ok()) {
    abandon_capture(id);
    co_return StreamResult{opened.error};
  }
  auto stream = opened.stream;

  // Start.
  const LanguageSettings lang = current_language_settings();
  auto read_words = [&app] { return userdata::dictionary_words(app); };
  auto words = co_await run_blocking(std::move(read_words));
  gateway::SessionStart start;
  start.kind = in.kind;
  start.language_mode = lang.mode;
  start.input_language = lang.input_lang;
  start.output_language = lang.output_lang;
  start.dictation_mode = lang.dictation_mode;
  start.selected_text = in.wand.selection;
  start.screenshot_jpeg = in.wand.screenshot_jpeg;
  start.dictionary_words = std::move(words);
  const gateway::SessionStart& start_ref = start;
  auto started = co_await gateway::send_session_start(*stream, start_ref);
  if (!started.ok()) {
    abandon_capture(id);
    co_return StreamResult{started.error};
  }

  // Flush what was captured while connecting.
  std::uint32_t flushed = 0;
  while (auto chunk = cap.chunks->try_receive()) {
    const Chunk& c = *chunk;
    auto sent = co_await gateway::send_audio_chunk(*stream, c);
    if (!sent.ok()) {
      logger().error("Failed to send buffered audio: {}", sent.error);
      break;
    }
    ++flushed;
    if (flushed % 3 == 0) co_await sleep_for(std::chrono::milliseconds(10));
  }
  if (flushed != 0) logger().info("Flushed {} pre-buffered audio frames", flushed);
  logger().info("Gateway connected and audio flushed - session fully active");
  const auto t0 = Clock::now();
  const auto deadline = Clock::now() + sv.safety_timeout;

  // Listening.
  auto wakes = std::make_shared<WakeChannel>();
  spawn(forward_chunks(cap.chunks, wakes));
  spawn(forward_errors(cap.errors, wakes));
  spawn(forward_stop(in.stop, wakes));
  bool live_send_failed = false;
  bool stopped = false;
  bool chunks_closed = false;
  for (;;) {
    auto r = co_await wakes->receive_until(deadline);
    if (!r.value) {
      logger().warn(
          "Session safety timeout reached (120s) - auto-stopping. This may indicate the keyboard hook was silently "
          "removed by Windows.");
      break;
    }
    auto& wake = *r.value;
    if (wake.source == Wake::Source::Chunk) {
      const Chunk& c = wake.chunk;
      auto sent = co_await gateway::send_audio_chunk(*stream, c);
      if (!sent.ok()) {
        logger().error("Failed to send audio: {}", sent.error);
        live_send_failed = true;
        break;
      }
      continue;
    }
    if (wake.source == Wake::Source::ChunksClosed) {
      chunks_closed = true;
      continue;
    }
    if (wake.source == Wake::Source::AudioError) {
      logger().error("Audio error surfaced to UI: {}", wake.error);
      if (wake.error.find("No input device") != std::string::npos) emit(app, "mic-permission-needed", wake.error);
      emit(app, "gateway-error", wake.error);
      break;
    }
    stopped = true;
    break;
  }

  if (!owns(id)) {
    // Cleaned up by force for a newer session, which now owns the microphone flag, the
    // bubble and the pages: leave quietly, without an answer, and without the microphone.
    end_capture_of(id);
    co_await gateway::close_outbound(*stream);
    co_return StreamResult{std::nullopt, true};
  }

  if (stopped) {
    auto elapsed = Clock::now() - t0;
    if (elapsed < sv.min_listening) {
      auto remaining = sv.min_listening - elapsed;
      logger().info("Stop signal received after {}ms, waiting {}ms more for minimum audio",
                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count());
      co_await sleep_for(remaining);
    }
    logger().info("Stop signal received");
  }

  // End of listening: the capture stops, and what it had already captured still goes up
  // ahead of the stop message.
  std::function<Task<bool>(Chunk&)> send_tail;
  if (!live_send_failed) {
    send_tail = [stream](Chunk& c) -> Task<bool> {
      const Chunk& bytes = c;
      auto sent = co_await gateway::send_audio_chunk(*stream, bytes);
      if (!sent.ok()) logger().error("Failed to send audio during drain: {}", sent.error);
      co_return sent.ok();
    };
  }
  co_await finish_listening_capture(id, *wakes, send_tail, chunks_closed);

  if (!owns(id)) {
    co_await gateway::close_outbound(*stream);
    co_return StreamResult{std::nullopt, true};
  }

  // Processing.
  emit(app, "state-changed", "processing");
  hide_bubble(app);
  set_processing_started_at(Clock::now());
  if (in.kind == SessionKind::Agent) show_response_popup(app, "agent");
  auto stop_sent = co_await gateway::send_stop_message(*stream);
  if (!stop_sent.ok()) co_return StreamResult{stop_sent.error};

  auto outcome = co_await gateway::wait_for_final_answer(*stream, in.kind, *cancel, sv.answer_timeouts);
  if (outcome == gateway::LlmWaitOutcome::Completed) {
    if (auto text = gateway::take_final_text(*stream)) {
      logger().info("Final text stored for retrieval: {}", *text);
      std::lock_guard lk(text_slots().m);
      if (owns(id)) text_slots().final_text = std::move(*text);
    }
    if (auto raw = gateway::take_raw_text(*stream)) {
      logger().info("Raw text stored for history: {}", *raw);
      std::lock_guard lk(text_slots().m);
      if (owns(id)) text_slots().raw_text = std::move(*raw);
    }
  }
  co_await gateway::close_outbound(*stream);
  StreamResult done;
  done.gateway_error = stream->gateway_error && stream->gateway_error->load();
  co_return done;
}

// ---- the focus check -------------------------------------------------------------------

std::shared_ptr<Pending<bool>> spawn_focus_check(bool wand) {
  auto p = std::make_shared<Pending<bool>>();
  spawn([](std::shared_ptr<Pending<bool>> p, bool wand) -> Task<void> {
    focus::FocusInfo info;
    try {
      auto probe = session_services().is_text_field;
      auto classify = [probe] { return probe(); };
      info = co_await run_blocking(std::move(classify));
    } catch (...) {
      info = {};
    }
    if (info.editable == false) {
      if (wand) {
        logger().info("Wand focus check: no editable field (editable={}) — will show popup + TTS",
                      optional_bool(info.editable));
      } else {
        logger().info("Async focus check: no editable field (editable={}) — will show popup + TTS",
                      optional_bool(info.editable));
      }
      NO_EDITABLE_FIELD.store(true);
    }
    bool terminal = false;
    if (info.role && info.role->size() == 8) {
      terminal = true;
      static constexpr std::string_view word = "terminal";
      for (std::size_t i = 0; i < 8; ++i) {
        char c = (*info.role)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) terminal = false;
      }
    }
    set_terminal_hint(terminal);
    if (wand) {
      logger().debug("Wand focus check complete: editable={}, is_terminal={}", optional_bool(info.editable), terminal);
    } else {
      logger().debug("Async focus check complete: editable={}, is_terminal={}", optional_bool(info.editable), terminal);
    }
    p->value = true;
    p->done.notify_one();
  }(p, wand));
  return p;
}

// ---- the session task ------------------------------------------------------------------

Task<void> end_session(AppHandle& app, SessionInputs& in) {
  {
    auto guard = co_await STOP_SENDER.mutex.lock();
    if (STOP_SENDER.sender && STOP_SENDER.sender->session == in.id) STOP_SENDER.sender.reset();
  }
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

Task<void> launch_session_task(AppHandle& app, SessionInputs in) {
  in.stop = std::make_shared<StopChannel>();
  co_await register_stop_sender(in.id, in.stop);
  spawn(run_session_task(app, std::move(in)));
}

}  // namespace

// ---- services --------------------------------------------------------------------------

SessionServices default_session_services() {
  SessionServices s;
  s.capture_audio = [](std::shared_ptr<Channel<Chunk>> chunks, std::shared_ptr<Channel<std::string>> errors) {
    return audio::capture_audio(std::move(chunks), std::move(errors));
  };
  s.is_text_field = [] { return focus::is_text_field(); };
  s.paste = [](const std::string& text, std::optional<bool> hint) { return inject::inject_via_clipboard(text, hint); };
  s.get_clipboard_text = [] { return inject::get_clipboard_text(); };
  s.save_clipboard = [] { return platform::system_clipboard().save(platform::Selection::Clipboard); };
  s.restore_clipboard = [](const platform::SelectionContent& c) {
    return platform::system_clipboard().restore(platform::Selection::Clipboard, c);
  };
  s.clear_clipboard = [] { return inject::clear_clipboard(); };
  s.send_copy_keystroke = [] { return inject::send_copy_keystroke(); };
  s.capture_screenshot = [] { return inject::capture_screenshot_jpeg(); };
  s.wand_screenshot_enabled = [] { return peld::wand_screenshot_enabled(); };
  s.id_token = [](AppHandle& app) -> Task<std::optional<std::string>> {
    co_return co_await auth::get_valid_id_token(app.auth_state(), app);
  };
  s.gateway_url = [] { return config::gateway_url(); };
  s.main_window_focused = [](AppHandle& app) {
    auto w = app.window("main");
    return w && w->is_focused().value_or(false);
  };
  s.popup_monitor = [](AppHandle& app) -> std::optional<MonitorArea> {
    auto monitors = app.monitors();
    if (monitors.empty()) return std::nullopt;
    return monitors.front();
  };
  s.reset_pressed_keys = [] { hotkey::reset_pressed_keys(); };
  return s;
}

SessionServices& session_services() {
  static SessionServices s = default_session_services();
  return s;
}

std::string_view kind_name(SessionKind kind) { return gateway::session_kind_name(kind); }

// ---- slots -----------------------------------------------------------------------------

std::atomic<bool> NO_EDITABLE_FIELD{false};
std::atomic<SessionId> LATEST_START{0};

SessionId take_start_id() {
  SessionId id = new_session_id();
  SessionId cur = LATEST_START.load();
  while (cur < id && !LATEST_START.compare_exchange_weak(cur, id)) {
  }
  return id;
}

std::optional<std::string> take_pending_final_text() {
  std::lock_guard lk(text_slots().m);
  return std::exchange(text_slots().final_text, std::nullopt);
}
std::optional<std::string> peek_final_text() {
  std::lock_guard lk(text_slots().m);
  return text_slots().final_text;
}
std::optional<std::string> peek_raw_text() {
  std::lock_guard lk(text_slots().m);
  return text_slots().raw_text;
}

void set_terminal_hint(std::optional<bool> hint) {
  hint_slot().set(hint);
}
std::optional<bool> take_terminal_hint() {
  return hint_slot().update([](std::optional<bool>& v) { return std::exchange(v, std::nullopt); });
}
void set_processing_started_at(std::optional<Clock::time_point> at) {
  processing_slot().set(at);
}

// ---- lock, stop, clean-up ----------------------------------------------------------------

Task<std::optional<std::string>> acquire_session_lock(AppHandle& app, SessionId id) {
  auto& sv = session_services();
  close_popup_at_start(app);
  if (session_active()) {
    logger().info("Session already active - cancelling");
    {
      auto guard = co_await cancel_slot().mutex.lock();
      if (auto sender = std::exchange(cancel_slot().sender, nullptr)) {
        sender->try_send(gateway::LlmCancelSignal{});
        sender->close();
      }
    }
    bool cleared = false;
    for (int i = 0; i < sv.lock_polls; ++i) {
      co_await sleep_for(sv.lock_poll);
      if (!session_active()) {
        cleared = true;
        break;
      }
    }
    if (!cleared) {
      logger().warn("Force-cleaning stale session");
      co_await cleanup_session(app, active_session_id(), true);
    }
  }
  if (try_acquire_session_lock(id)) co_return std::nullopt;
  logger().warn("Failed to acquire session lock after cleanup");
  co_return std::string("Session lock unavailable");
}

Task<void> request_stop_session(SessionId id) {
  logger().info("Stop session requested");
  auto delivery = co_await deliver_stop(id);
  if (delivery == StopDelivery::Closed) logger().debug("Stop channel closed (session already ended), ignoring");
}

Task<void> cleanup_session(AppHandle& app, SessionId id, bool forced) {
  if (forced) {
    // The stale session loses its microphone now, even while its task still waits for the
    // gateway, and is told to stop listening; it notices it lost the lock and leaves without
    // touching what the new session is about to own.
    end_capture_of(id);
    co_await deliver_stop(id);
  } else if (!owns(id)) {
    co_return;  // already cleaned up by force; a newer session owns the desktop
  }
  // Held keys are released only when no later start is on its way: that start's key is held
  // by the user right now, and a release sent for it would stop the new session.
  if (!forced && LATEST_START.load() <= id) {
    if (session_services().reset_pressed_keys) session_services().reset_pressed_keys();
    log::target("peld::hotkey").info("Reset all pressed key state after config change");
  }
  hide_bubble(app);
  emit(app, "state-changed", "idle");
  // Freed last, so a start waiting for the lock announces itself after this "idle".
  if (forced) {
    SessionId expected = id;
    SESSION_ACTIVE.compare_exchange_strong(expected, 0);
  } else {
    release_session_lock(id);
  }
  logger().info("Session cleaned up");
}

// ---- starts ----------------------------------------------------------------------------

Task<std::optional<std::string>> begin_voice_session(AppHandle& app, SessionId id) {
  if (id == 0) id = take_start_id();
  auto err = co_await acquire_session_lock(app, id);
  if (err) co_return err;
  logger().info("Starting voice session");
  // The microphone is asked for first: the announcement and the bubble wait for the window
  // shell, and the audio server takes long enough to deliver the first buffer on its own.
  SessionInputs in;
  in.capture = start_capture_thread(id);
  emit(app, "state-changed", "connecting");
  show_bubble(app);
  NO_EDITABLE_FIELD.store(false);
  set_terminal_hint(std::nullopt);
  in.id = id;
  in.kind = SessionKind::Dictation;
  in.focus_check = spawn_focus_check(false);
  co_await launch_session_task(app, std::move(in));
  co_return std::nullopt;
}

Task<std::optional<std::string>> begin_agent_session(AppHandle& app, SessionId id) {
  if (id == 0) id = take_start_id();
  auto err = co_await acquire_session_lock(app, id);
  if (err) co_return err;
  logger().info("Starting agent session (MCP tools)");
  SessionInputs in;
  in.capture = start_capture_thread(id);  // the microphone first, as for a dictation
  emit(app, "state-changed", "connecting");
  show_bubble(app);
  in.id = id;
  in.kind = SessionKind::Agent;
  co_await launch_session_task(app, std::move(in));
  co_return std::nullopt;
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
  NO_EDITABLE_FIELD.store(false);
  set_terminal_hint(std::nullopt);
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

// ---- injection -------------------------------------------------------------------------

Task<bool> perform_injection(AppHandle& app, std::string text) {
  auto& sv = session_services();
  logger().info("Injecting text: {}", text);
  emit(app, "state-changed", "injecting");
  // The hook itself is paused by the paste step for exactly as long as its keys take, not for
  // the wait that follows for the target to read the clipboard: a press meanwhile counts.
  logger().debug("Injection mode enabled - evdev listener paused");
  std::optional<Clock::time_point> at =
      processing_slot().update([](std::optional<Clock::time_point>& v) { return std::exchange(v, std::nullopt); });
  Clock::duration elapsed = at ? Clock::now() - *at : Clock::duration::zero();
  if (elapsed == Clock::duration::zero()) hide_bubble(app);
  constexpr auto focus_delay = std::chrono::milliseconds(5);
  if (elapsed < focus_delay) {
    auto remaining = focus_delay - elapsed;
    logger().debug("Focus delay: {}ms elapsed, sleeping {}ms more",
                   std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count());
    co_await sleep_for(remaining);
  } else {
    logger().debug("Focus delay: {}ms already elapsed, no additional sleep needed",
                   std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  auto hint = take_terminal_hint();
  std::optional<std::string> paste_error;
  std::string failure;
  try {
    auto paste = sv.paste;
    auto paste_step = [paste, text, hint] { return paste(text, hint); };
    paste_error = co_await run_blocking(std::move(paste_step));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown panic";
  }
  logger().debug("Injection mode disabled - evdev listener resumed");
  if (!failure.empty()) {
    logger().error("Injection thread panicked: {}", failure);
    emit(app, "injection-error", "Internal error");
    co_return false;
  }
  if (paste_error) {
    logger().error("Failed to inject text: {}", *paste_error);
    emit(app, "injection-error", *paste_error);
    co_return false;
  }
  logger().info("Text injection complete");
  emit(app, "injection-success", nullptr);
  co_return true;
}

}  // namespace peld::session

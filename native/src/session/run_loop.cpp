// The run loop: a session's gateway stream, from connecting through listening to the final answer.
#include "session/session_shared.h"

#include "audio/capture.h"
#include "core/settings.h"
#include "gateway/client.h"
#include "userdata/session_services.h"

#include <functional>

namespace peld::session::detail {

namespace {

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
    stop_capture(id);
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

}  // namespace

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
    stop_capture(id);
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
    stop_capture(id);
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

}  // namespace peld::session::detail

// A session's stream to the speech gateway.
//
// How the session controller drives one session (every call runs on the async runtime):
//
//   auto opened = co_await open_gateway_stream(config::gateway_url(), id_token, app);
//   if (!opened.ok()) -> the session ends with opened.error
//   GatewayStream& s = *opened.stream;
//   co_await send_session_start(s, SessionStart{...});        // once; an error ends the session
//   co_await send_audio_chunk(s, pcm);                        // every buffered, then live chunk
//   co_await send_stop_message(s);                            // an error ends the session
//   auto outcome = co_await wait_for_final_answer(s, kind, cancel);
//   if (outcome == LlmWaitOutcome::Completed) { take_final_text(s); take_raw_text(s); }
//   co_await close_outbound(s);
//
// Opening the stream starts its receive loop, a task of its own that runs until the gateway
// ends the stream, whatever the session does: it emits "final-text", "gateway-event" and
// "gateway-error" to the pages, keeps the final and raw texts on the stream, raises the
// LLM-complete signal the wait listens for, and answers the gateway's tool requests on the
// same stream. The application handle passed at opening must outlive that loop (the real
// one lives as long as the process).
//
// From inside a coroutine, pass these coroutines named values rather than temporaries
// (`const SessionStart start{...}; co_await send_session_start(s, start);`): GCC 12 destroys
// a temporary bound to a reference parameter in a co_await expression twice. It also
// miscompiles `if (co_await ...)`; await into a variable first.
#pragma once

#include "core/runtime.h"
#include "gateway/channel.h"
#include "gateway/local_tools.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {
class SpeechRequest;
class SpeechResponse;
}  // namespace gateway

namespace peld {
class AppHandle;
}

namespace peld::gateway {

// ---- session kinds -------------------------------------------------------------------------

// The three kinds of session, as far as the gateway stream cares.
enum class SessionKind { Dictation, Agent, Wand };

// "dictation", "agent", "command".
std::string_view session_kind_name(SessionKind kind);

// How long each kind waits for the language model's final answer. Tests shorten them.
struct FinalAnswerTimeouts {
  Clock::duration dictation = std::chrono::seconds(10);
  Clock::duration agent = std::chrono::seconds(120);
  Clock::duration wand = std::chrono::seconds(20);
  Clock::duration of(SessionKind kind) const;
};

// ---- the start message ---------------------------------------------------------------------

// The values of the start message, one for one.
struct StartMessage {
  std::string input_language = "en-US";
  std::string mode = "CHAT";
  std::string output_language;
  std::string selected_text;
  std::string screenshot_jpeg;  // JPEG bytes
  std::vector<std::string> dictionary_words;
  double latitude = 0;
  double longitude = 0;
  bool flag_a = true;
  bool flag_c = false;
  bool is_wand = false;
};

// What a session knows when it starts; the defaults are those used while no language
// settings have been stored.
struct SessionStart {
  SessionKind kind = SessionKind::Dictation;
  std::string language_mode = "typing";  // "typing" or "translation"
  std::string input_language = "en-US";
  std::string output_language;           // the translation target
  std::string dictation_mode = "CHAT";   // "EMAIL", "NOTES", "CHAT"
  std::string selected_text;             // wand only
  std::string screenshot_jpeg;           // wand only; empty when the capture gave none
  std::vector<std::string> dictionary_words;  // in dictionary-file order
  double latitude = 0;
  double longitude = 0;
};

// The start message a session of this kind sends: the mode is "AGENT", "WAND" or the
// dictation mode; the output language only when the language mode is exactly "translation"
// and never for a wand; the selection and screenshot only for a wand.
StartMessage start_message_for(const SessionStart& start);

// ---- the stream ----------------------------------------------------------------------------

// Success, or the failure text.
struct SendResult {
  std::string error;
  bool ok() const { return error.empty(); }
};

struct OutboundSender;

// The outbound queue's sender, present from the opening until close_outbound.
struct SenderSlot {
  AsyncMutex mutex;
  std::shared_ptr<OutboundSender> sender;
};

struct TextSlot {
  std::mutex mutex;
  std::optional<std::string> text;
};

// Runs one tool request; execute_local_tool unless a test supplies another.
using ToolExecutor = std::function<Task<LocalToolResult>(std::string tool_name, std::string arguments_json)>;

struct StreamOptions {
  ToolExecutor tool_executor;                                    // empty: execute_local_tool
  Clock::duration send_timeout = std::chrono::seconds(10);      // waiting for room in the queue
  Clock::duration header_timeout = std::chrono::seconds(10);    // waiting for the call to stand
};

// Set once the receive loop has ended; for tests and tools that must not outlive it.
struct LoopEnd {
  void set();
  bool wait_for(std::chrono::milliseconds timeout);  // from a plain thread

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// The handle of one open stream, held by the session. Everything but `sequence` is shared
// with the stream's receive loop, so dropping the handle neither ends the stream nor stops
// the loop.
struct GatewayStream {
  std::shared_ptr<SenderSlot> sender;
  std::shared_ptr<Notifier> completion_notifier;
  std::shared_ptr<std::atomic<bool>> llm_complete;
  // Set when the gateway sent an Error on this stream (its text went to the pages).
  std::shared_ptr<std::atomic<bool>> gateway_error;
  std::shared_ptr<TextSlot> final_text;
  std::shared_ptr<TextSlot> raw_text;
  std::atomic<std::uint64_t> sequence{0};

  Clock::duration send_timeout = std::chrono::seconds(10);
  std::shared_ptr<LoopEnd> loop_end;
};

struct OpenResult {
  std::shared_ptr<GatewayStream> stream;  // null on failure
  std::string error;
  bool ok() const { return stream != nullptr; }
};

// The session's one entry for opening a stream: gets the channel and opens the stream on
// it; when the streaming call fails, drops the cached channel and tries once more on a new
// one. A failed channel build is not retried. `id_token` goes bare into the `authorization`
// metadata; none sends no such entry.
Task<OpenResult> open_gateway_stream(std::string url, std::optional<std::string> id_token, AppHandle& app,
                                     StreamOptions options = {});

// Opens the stream on a channel and starts its receive loop. A token that a header value
// cannot carry fails with "failed to parse metadata value" before any call is made. The call
// stands once the gateway's response headers arrive; when they have not come within the
// header time-out the call is cancelled and reported as failed.
Task<OpenResult> start_streaming_call(ChannelHandle channel, std::optional<std::string> id_token, AppHandle& app,
                                      StreamOptions options = {});

// Queue one message. While the queue is full a send waits for room, up to the stream's send
// time-out; a queue that is closed, or still full then, fails with "channel closed". After
// close_outbound nothing is queued and the send succeeds.
Task<SendResult> send_start_message(GatewayStream& stream, const StartMessage& start);
Task<SendResult> send_session_start(GatewayStream& stream, const SessionStart& start);
// One chunk of 16 kHz mono signed 16-bit little-endian PCM, copied; numbered 0, 1, 2, ...
Task<SendResult> send_audio_chunk(GatewayStream& stream, std::span<const std::uint8_t> pcm);
Task<SendResult> send_stop_message(GatewayStream& stream);

// Move the final or raw text out of the stream (none when there is none).
std::optional<std::string> take_final_text(GatewayStream& stream);
std::optional<std::string> take_raw_text(GatewayStream& stream);

// Drops the sender: what is queued still goes out, then the client's half of the stream ends.
Task<void> close_outbound(GatewayStream& stream);

// ---- the final answer ----------------------------------------------------------------------

// True as soon as the gateway has reported LlmComplete on this stream (also when it did so
// before the wait began); false when the time-out ran out first.
Task<bool> wait_for_llm_response(GatewayStream& stream, Clock::duration timeout);

enum class LlmWaitOutcome { Completed, TimedOut, Cancelled };

// The session's cancel channel: one signal, or closing it (every sender gone), cancels the
// wait. The session controller keeps a shared reference as its sender and closes the
// channel when it drops it.
struct LlmCancelSignal {};
using LlmCancelChannel = Channel<LlmCancelSignal>;

// Waits for the final answer with the kind's time-out, or until cancelled.
Task<LlmWaitOutcome> wait_for_final_answer(GatewayStream& stream, SessionKind kind, LlmCancelChannel& cancel,
                                           const FinalAnswerTimeouts& timeouts = {});

// ---- the receive side (exposed for tests) --------------------------------------------------

// Acts on one response that is not a tool request: keeps final and raw texts, emits the page
// events. True exactly for an Event of type LlmComplete.
bool handle_gateway_response(const ::gateway::SpeechResponse& response, AppHandle& app, TextSlot& final_text,
                             TextSlot& raw_text, std::atomic<bool>& final_text_emitted);

// Cancels every stream still open; called at exit so that no gRPC call outlives the process
// teardown.
void cancel_all_gateway_streams();

}  // namespace peld::gateway

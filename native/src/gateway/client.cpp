/*
 * Holds one two-way gRPC call per speech session and turns its callbacks into values that
 * coroutines can await. Opening gets a channel, starts the call, waits for response headers and
 * then spawns a receive loop; one failed start is retried on a fresh channel. Outgoing messages
 * pass through a locked sender slot into a bounded queue, which a pump task writes to the call one
 * at a time. Incoming messages go from the gRPC reaction to the receive loop, which stores final
 * texts, emits app events, starts local tools and signals completion. A session sends its start
 * message, audio chunks and stop message, waits for the final answer and takes the text; closing
 * the outbound side ends the client's half.
 */
#include "gateway/client.h"

#include "core/app_handle.h"
#include "core/logging.h"
#include "gateway/protocol.h"

#include "gateway.pb.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <nlohmann/json.hpp>

#include <asio/experimental/awaitable_operators.hpp>

#include <cstdlib>

namespace peld::gateway {

namespace {

constexpr const char* kMethod = "/gateway.SpeechGateway/StreamingSpeech";
// Counted in messages, not bytes. Once this many are waiting, a sender waits for room for up to
// its send time-out.
constexpr std::size_t kOutboundCapacity = 256;

auto& logger() { return log::target("peld::gateway::client"); }

std::string_view status_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "Ok";
    case grpc::StatusCode::CANCELLED: return "Cancelled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// For example, UNAVAILABLE with the message "no route" gives: status: Unavailable, message: "no
// route". The message is inserted as it is, without escaping quotes.
std::string status_text(grpc::StatusCode code, std::string_view message) {
  return fmt::format("status: {}, message: \"{}\"", status_code_name(code), message);
}

// gRPC carries a text header value only when every byte is printable ASCII; anything else
// would make the library abort the process when the call starts.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// ---- one streaming call ----------------------------------------------------------------
//
// The call runs on gRPC's callback API, so no thread ever blocks on it: reactions post
// what arrives into runtime channels, and the tasks of this file await those.

struct Inbound {
  std::string bytes;  // one message
  bool end = false;   // the call has ended with `status`
  grpc::Status status;
};

class StreamCall;

// Guards g_calls, which lets cancel_all_gateway_streams reach the calls in progress. The entries
// are weak, so the list never prolongs a call's life.
std::mutex g_calls_mutex;
std::vector<std::weak_ptr<StreamCall>> g_calls;

// Has to be owned by a shared_ptr, because begin() calls shared_from_this(). The reactions run on
// gRPC's threads while wait_open, write and the pump run as tasks, so the state they share is
// guarded by m_ and announced through the two notifiers. gRPC holds a raw pointer to this object
// until OnDone, and self_ covers that span even if the tasks have let go.
class StreamCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                         public std::enable_shared_from_this<StreamCall> {
 public:
  explicit StreamCall(ChannelHandle channel) : channel_(std::move(channel)) {}

  Channel<Inbound> inbound;
  // Shared separately from the call, so that an OutboundSender can close the queue without keeping
  // the call itself alive.
  std::shared_ptr<Channel<std::string>> outbound = std::make_shared<Channel<std::string>>(kOutboundCapacity);

  // Call once per object. The metadata, the first read and the hold must all be in place before
  // StartCall: headers are sent from the context as it stands then, and without the hold gRPC
  // could finish the call while the pump still means to start writes from outside a reaction.
  void begin(const std::optional<std::string>& id_token) {
    // The token becomes the header value unchanged, with no scheme word put before it.
    // start_streaming_call has already checked its bytes.
    if (id_token) ctx_.AddMetadata("authorization", *id_token);
    self_ = shared_from_this();
    {
      std::lock_guard lk(g_calls_mutex);
      // Entries of finished calls are removed here, on the next start, so the list does not grow
      // with the number of sessions.
      std::erase_if(g_calls, [](const auto& w) { return w.expired(); });
      g_calls.push_back(weak_from_this());
    }
    grpc::GenericStub stub(channel_);
    stub.PrepareBidiStreamingCall(&ctx_, kMethod, grpc::StubOptions(), this);
    StartRead(&read_buf_);
    AddHold();  // released by the writer once the outbound queue is finished
    StartCall();
    spawn(pump_outbound(shared_from_this()));
  }

  enum class Opening { Standing, Failed, TimedOut };

  // Waits for the response headers (the call stands) or the call's end (it failed).
  Task<Opening> wait_open(Clock::duration timeout) {
    // The deadline is fixed once, so a wake-up that changes neither flag does not extend the wait.
    auto deadline = Clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lk(m_);
        // Headers are tested before the end. A call that received headers and has already ended
        // still counts as standing, and its status reaches the receive loop as the last inbound
        // item.
        if (headers_) co_return Opening::Standing;
        if (done_) co_return Opening::Failed;
      }
      auto now = Clock::now();
      if (now >= deadline) co_return Opening::TimedOut;
      co_await open_changed_.notified_for(deadline - now);
    }
  }

  // Meaningful only once OnDone has run, as after Opening::Failed. Before that it returns a
  // default grpc::Status, which reads as OK.
  grpc::Status final_status() {
    std::lock_guard lk(m_);
    return status_;
  }

  // Only asks for the end. The call still winds down through its reactions, and OnDone delivers
  // the status and releases self_.
  void cancel() { ctx_.TryCancel(); }

 private:
  void OnReadInitialMetadataDone(bool ok) override {
    if (!ok) return;  // the call failed; OnDone brings its status
    {
      std::lock_guard lk(m_);
      headers_ = true;
    }
    open_changed_.notify_one();
  }

  void OnReadDone(bool ok) override {
    // Closing the queue also wakes the pump if it is waiting for a message. The pump then finishes
    // and removes its hold; without that, OnDone could not run and a failed opening would be
    // noticed only by its time-out.
    if (!ok) {
      // The gateway's half has ended (or the call broke): senders now find the queue closed.
      outbound->close();
      return;
    }
    // One message may arrive as several slices, so they are joined before decoding.
    std::vector<grpc::Slice> slices;
    Inbound item;
    if (read_buf_.Dump(&slices).ok()) {
      for (const auto& s : slices) item.bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    read_buf_.Clear();
    inbound.send(std::move(item));
    // Asked for only after the previous message has been queued and the buffer cleared. With a
    // single read outstanding, messages keep their order and read_buf_ is not written while it is
    // being copied.
    StartRead(&read_buf_);
  }

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lk(m_);
      write_ok_ = ok;
    }
    write_done_.notify_one();
  }

  // The half-close shares the flag and notifier of ordinary writes. That works because the pump
  // awaits each operation before it starts the next, so a wake-up belongs to just one of them.
  void OnWritesDoneDone(bool ok) override { OnWriteDone(ok); }

  // The last reaction of the call. The status is stored together with done_, so wait_open cannot
  // see the end without its cause, and the end item goes in before inbound closes so the receive
  // loop gets to read it. Giving up self_ has to stay the final step, because the object may be
  // freed on the runtime's thread as soon as the post is made.
  void OnDone(const grpc::Status& status) override {
    {
      std::lock_guard lk(m_);
      status_ = status;
      done_ = true;
    }
    outbound->close();
    inbound.send(Inbound{{}, true, status});
    inbound.close();
    open_changed_.notify_one();
    // gRPC is done with the reactor; whoever holds it last frees it, never on gRPC's thread.
    asio::post(runtime().io(), [self = std::move(self_)] {});
  }

  Task<bool> write(std::string bytes) {
    // The slice points at this heap string instead of copying it, which matters for large messages
    // such as screenshots. gRPC calls the deleter when it drops its last reference, possibly after
    // this coroutine has moved on.
    auto* holder = new std::string(std::move(bytes));
    grpc::Slice slice(holder->data(), holder->size(), [](void* p) { delete static_cast<std::string*>(p); }, holder);
    // Kept in a member because gRPC uses the buffer until OnWriteDone. The wait below also keeps
    // to gRPC's limit of one outstanding write.
    write_buf_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&write_buf_);
    co_await write_done_.notified();
    std::lock_guard lk(m_);
    co_return write_ok_;
  }

  Task<void> writes_done() {
    StartWritesDone();
    co_await write_done_.notified();
  }

  // Moves the outbound queue onto the call, one message at a time, in order.
  static Task<void> pump_outbound(std::shared_ptr<StreamCall> self) {
    // The shared_ptr parameter keeps the call alive for as long as this task runs. The loop ends
    // when the queue is closed and drained, or at the first failed write.
    bool broken = false;
    for (;;) {
      auto message = co_await self->outbound->receive();
      if (!message) break;
      bool written = co_await self->write(std::move(*message));
      if (!written) {
        broken = true;
        self->outbound->close();
        // After a failed write no later one can succeed, so what is still queued is discarded.
        while (self->outbound->try_receive()) {
        }
        break;
      }
    }
    // The half-close follows the last queued message, telling the gateway that no more will come.
    // It is skipped on a broken call. The hold is removed on both paths, as OnDone waits for it.
    if (!broken) co_await self->writes_done();
    self->RemoveHold();
  }

  // Keeps the call's channel in use even after the cache has been emptied for a reconnect.
  ChannelHandle channel_;
  grpc::ClientContext ctx_;
  grpc::ByteBuffer read_buf_;
  grpc::ByteBuffer write_buf_;
  std::shared_ptr<StreamCall> self_;  // keeps the reactor alive until OnDone

  // Guards the four fields that follow. The notifiers are signalled after it is released, so a
  // woken task does not run straight into a held lock.
  std::mutex m_;
  bool headers_ = false;
  bool done_ = false;
  bool write_ok_ = false;
  grpc::Status status_;
  Notifier open_changed_;
  Notifier write_done_;
};

void register_exit_hook() {
  static std::once_flag once;
  // Registered once however many streams are opened, so the cancellation does not run repeatedly
  // at exit.
  std::call_once(once, [] { std::atexit(cancel_all_gateway_streams); });
}

}  // namespace

// The outbound queue's sending end; dropping it lets the queue drain and the client's half
// of the stream end.
struct OutboundSender {
  explicit OutboundSender(std::shared_ptr<Channel<std::string>> q) : queue(std::move(q)) {}
  ~OutboundSender() { queue->close(); }
  // A copy would close the shared queue when destroyed, while the original was still sending.
  OutboundSender(const OutboundSender&) = delete;
  OutboundSender& operator=(const OutboundSender&) = delete;
  std::shared_ptr<Channel<std::string>> queue;
};

namespace {

// Queues one message under the sender lock, which stays held while the send waits for room.
Task<SendResult> queue_message(SenderSlot& slot, std::string bytes, Clock::duration send_timeout, bool* queued) {
  auto guard = co_await slot.mutex.lock();
  // Three outcomes: with no sender the message is dropped, yet the result carries no error and
  // queued is false; a send that does not succeed gives "channel closed"; otherwise queued is
  // true. Callers that pass null for queued cannot tell a drop from a success.
  if (queued) *queued = false;
  if (!slot.sender) co_return SendResult{};
  bool sent = co_await slot.sender->queue->send_for(std::move(bytes), send_timeout);
  if (!sent) co_return SendResult{"channel closed"};
  if (queued) *queued = true;
  co_return SendResult{};
}

Task<void> run_tool_request(std::string tool_name, std::string arguments_json, std::string request_id,
                            std::shared_ptr<SenderSlot> sender, ToolExecutor executor, Clock::duration send_timeout) {
  // Runs as a task of its own so that a slow tool does not hold up the receive loop, and takes its
  // strings by value because the response they came from is gone by then. It holds the slot, not
  // the OutboundSender, so a running tool does not keep the outbound half open.
  LocalToolResult result;
  if (executor) {
    result = co_await executor(tool_name, arguments_json);
  } else {
    result = co_await execute_local_tool(tool_name, arguments_json);
  }
  logger().info("Local tool {} completed: result_len={} error={}", tool_name, result.result.size(),
                result.error.empty() ? std::string("none") : result.error);
  ::gateway::SpeechRequest request;
  auto* answer = request.mutable_tool_result();
  // Tools may finish in a different order from their requests; the id ties the answer to its
  // request.
  answer->set_request_id(request_id);
  answer->set_result(result.result);
  answer->set_error(result.error);
  std::string bytes = encode_speech_request(request);
  bool queued = false;
  auto sent = co_await queue_message(*sender, std::move(bytes), send_timeout, &queued);
  if (!sent.ok()) {
    logger().error("Failed to send tool result: {}", sent.error);
  } else if (!queued) {
    // The session closed its half of the stream while the tool ran: nobody will read it.
    logger().warn("Tool result of {} ({}) dropped: the session's stream has closed", tool_name, request_id);
  }
}

// What the receive loop shares with GatewayStream is held by shared_ptr, so the loop can run on
// after the caller drops the stream. The app is a plain pointer and must outlive the loop.
struct LoopContext {
  std::shared_ptr<StreamCall> call;
  AppHandle* app;
  std::shared_ptr<Notifier> completion_notifier;
  std::shared_ptr<std::atomic<bool>> llm_complete;
  std::shared_ptr<TextSlot> final_text;
  std::shared_ptr<TextSlot> raw_text;
  std::shared_ptr<SenderSlot> sender;
  ToolExecutor tool_executor;
  Clock::duration send_timeout;
  std::shared_ptr<LoopEnd> loop_end;
  std::shared_ptr<std::atomic<bool>> gateway_error;
};

Task<void> run_receive_loop(LoopContext c) {
  // Lives as long as the loop, which limits final-text to one event per stream.
  std::atomic<bool> final_text_emitted{false};
  // Only the log level depends on completion: once the answer is in, a broken stream costs the
  // session nothing and is logged as debug.
  auto stream_failed = [&](const std::string& cause) {
    if (c.llm_complete->load()) {
      logger().debug("gRPC stream closed after LLM complete: {}", cause);
    } else {
      logger().error("gRPC stream error: {}", cause);
    }
  };
  for (;;) {
    auto item = co_await c.call->inbound.receive();
    if (!item) break;
    if (item->end) {
      if (item->status.ok()) {
        logger().info("gRPC stream closed by server");
      } else {
        stream_failed(status_text(item->status.error_code(), item->status.error_message()));
      }
      break;
    }
    ::gateway::SpeechResponse response;
    std::string decode_error;
    if (!decode_speech_response(item->bytes, response, &decode_error)) {
      // Nothing reads inbound after this break, so the call is cancelled instead of being left to
      // receive messages.
      c.call->cancel();
      stream_failed(status_text(grpc::StatusCode::INTERNAL, decode_error));
      break;
    }
    if (response.has_tool_execution_request()) {
      const auto& req = response.tool_execution_request();
      logger().info("Received tool execution request: {} ({})", req.tool_name(), req.request_id());
      spawn(run_tool_request(req.tool_name(), req.arguments_json(), req.request_id(), c.sender, c.tool_executor,
                             c.send_timeout));
      continue;
    }
    // Raised before the response is handled, so a listener reacting to gateway-error already finds
    // the flag set. An error alone does not end the loop.
    if (response.has_error()) c.gateway_error->store(true);
    if (handle_gateway_response(response, *c.app, *c.final_text, *c.raw_text, final_text_emitted)) {
      logger().info("LLM response received, closing connection");
      // The flag is set before the notification because wait_for_llm_response tests it first.
      // Responses are handled in order, so texts that arrived before this one are already in their
      // slots. The loop keeps reading until the call ends.
      c.llm_complete->store(true, std::memory_order_seq_cst);
      c.completion_notifier->notify_one();
    }
  }
  logger().debug("Receive loop ended");
  // Every break above leads here, so a thread blocked in LoopEnd::wait_for is released whether the
  // stream ended well or badly.
  c.loop_end->set();
}

}  // namespace

// ---- session kinds and the start message ---------------------------------------------------

std::string_view session_kind_name(SessionKind kind) {
  switch (kind) {
    case SessionKind::Dictation: return "dictation";
    case SessionKind::Agent: return "agent";
    case SessionKind::Wand: return "command";
  }
  return "dictation";
}

Clock::duration FinalAnswerTimeouts::of(SessionKind kind) const {
  switch (kind) {
    case SessionKind::Dictation: return dictation;
    case SessionKind::Agent: return agent;
    case SessionKind::Wand: return wand;
  }
  return dictation;
}

// Chooses what each kind of session sends. With language_mode "translation" and output language
// "fr", dictation and agent sessions send "fr", while a wand session leaves the field at its
// default. Selected text and screenshot are copied for the wand only, so the other kinds never
// send them.
StartMessage start_message_for(const SessionStart& s) {
  StartMessage m;
  m.input_language = s.input_language;
  m.dictionary_words = s.dictionary_words;
  m.latitude = s.latitude;
  m.longitude = s.longitude;
  m.flag_a = true;
  m.flag_c = false;
  m.is_wand = s.kind == SessionKind::Wand;
  switch (s.kind) {
    case SessionKind::Dictation: m.mode = s.dictation_mode; break;
    case SessionKind::Agent: m.mode = "AGENT"; break;
    case SessionKind::Wand: m.mode = "WAND"; break;
  }
  if (s.kind != SessionKind::Wand && s.language_mode == "translation") m.output_language = s.output_language;
  if (s.kind == SessionKind::Wand) {
    m.selected_text = s.selected_text;
    m.screenshot_jpeg = s.screenshot_jpeg;
  }
  return m;
}

// ---- opening -------------------------------------------------------------------------------

void LoopEnd::set() {
  {
    // Changing the flag under the lock prevents a lost wake-up in a waiter that has tested it but
    // is not yet asleep.
    std::lock_guard lk(m_);
    ended_ = true;
  }
  cv_.notify_all();
}

// Blocks the calling thread, unlike the awaitable waits in this code. Returns true at once if the
// loop has already ended, and false on time-out.
bool LoopEnd::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return ended_; });
}

Task<OpenResult> start_streaming_call(ChannelHandle channel, std::optional<std::string> id_token, AppHandle& app,
                                      StreamOptions options) {
  logger().info("Starting streaming call");
  if (id_token && !valid_header_value(*id_token)) co_return OpenResult{nullptr, "failed to parse metadata value"};
  if (!channel) co_return OpenResult{nullptr, status_text(grpc::StatusCode::UNKNOWN, "Service was not ready: no channel")};

  // Passing true makes an idle channel start connecting. Idle and connecting channels are let
  // through and the call then waits on the connection; only a failed or shut-down channel is
  // refused here.
  auto state = channel->GetState(true);
  if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
    co_return OpenResult{nullptr, status_text(grpc::StatusCode::UNKNOWN,
                                              "Service was not ready: transport error: the connection has failed")};
  }

  register_exit_hook();
  auto call = std::make_shared<StreamCall>(channel);
  call->begin(id_token);
  auto opening = co_await call->wait_open(options.header_timeout);
  switch (opening) {
    case StreamCall::Opening::Standing: break;
    case StreamCall::Opening::Failed: {
      auto st = call->final_status();
      co_return OpenResult{nullptr, status_text(st.error_code(), st.error_message())};
    }
    case StreamCall::Opening::TimedOut:
      // Dropping the local pointer would not stop the call, since it holds itself through self_.
      // The cancellation makes it end and release itself.
      call->cancel();
      co_return OpenResult{nullptr, status_text(grpc::StatusCode::DEADLINE_EXCEEDED,
                                                "no response headers from the gateway in time")};
  }

  auto stream = std::make_shared<GatewayStream>();
  stream->sender = std::make_shared<SenderSlot>();
  // Made only once the call stands. From here the queue stays open until close_outbound drops this
  // object, the slot goes away or the call ends.
  stream->sender->sender = std::make_shared<OutboundSender>(call->outbound);
  stream->completion_notifier = std::make_shared<Notifier>();
  stream->llm_complete = std::make_shared<std::atomic<bool>>(false);
  stream->gateway_error = std::make_shared<std::atomic<bool>>(false);
  stream->final_text = std::make_shared<TextSlot>();
  stream->raw_text = std::make_shared<TextSlot>();
  stream->send_timeout = options.send_timeout;
  stream->loop_end = std::make_shared<LoopEnd>();

  spawn(run_receive_loop(LoopContext{call, &app, stream->completion_notifier, stream->llm_complete, stream->final_text,
                                     stream->raw_text, stream->sender, options.tool_executor, options.send_timeout,
                                     stream->loop_end, stream->gateway_error}));
  logger().info("Connected to gateway via gRPC");
  co_return OpenResult{stream, {}};
}

Task<OpenResult> open_gateway_stream(std::string url, std::optional<std::string> id_token, AppHandle& app,
                                     StreamOptions options) {
  // A failure to connect is returned directly, because that attempt was already a fresh one or the
  // cache was empty. Only a call that fails to start leads to the second try.
  auto first = co_await connect_gateway_channel(url);
  if (!first.channel) co_return OpenResult{nullptr, first.error};
  auto opened = co_await start_streaming_call(first.channel, id_token, app, options);
  if (opened.ok()) co_return opened;

  logger().warn("Streaming failed, reconnecting: {}", opened.error);
  // Without emptying the cache, the second attempt would be handed the same channel. The retry
  // happens once, whatever the reason for the first failure, so the header time-out can be spent
  // twice.
  co_await clear_gateway_channel_cache();
  auto second = co_await connect_gateway_channel(url);
  if (!second.channel) co_return OpenResult{nullptr, second.error};
  co_return co_await start_streaming_call(second.channel, id_token, app, options);
}

// ---- sending -------------------------------------------------------------------------------

Task<SendResult> send_start_message(GatewayStream& stream, const StartMessage& m) {
  ::gateway::SpeechRequest request;
  auto* start = request.mutable_start_request();
  start->set_input_language(m.input_language);
  // Fixed for all sessions: send_audio_chunk forwards its bytes unconverted, so callers must
  // supply audio at 16000 Hz with one channel.
  auto* format = start->mutable_audio_format();
  format->set_encoding(1);
  format->set_sample_rate_hz(16000);
  format->set_channels(1);
  start->set_flag_a(m.flag_a);
  start->set_flag_b(true);
  start->set_mode(m.mode);
  start->set_output_language(m.output_language);
  start->set_flag_c(m.flag_c);
  start->set_selected_text(m.selected_text);
  start->set_is_wand(m.is_wand);
  start->set_screenshot_jpeg(m.screenshot_jpeg);
  start->set_latitude(m.latitude);
  start->set_longitude(m.longitude);
  for (const auto& w : m.dictionary_words) start->add_dictionary_words(w);
  start->set_flag_d(true);

  if (!m.screenshot_jpeg.empty()) logger().info("Sending start with screenshot: {} bytes", m.screenshot_jpeg.size());
  // A latitude and longitude of exactly 0 and 0 count as no location for the log, though both
  // fields are set in the message either way.
  if (m.latitude != 0 || m.longitude != 0) {
    logger().info("Sending start with location: ({}, {})", m.latitude, m.longitude);
  }
  std::string bytes = encode_speech_request(request);
  auto sent = co_await queue_message(*stream.sender, std::move(bytes), stream.send_timeout, nullptr);
  if (!sent.ok()) co_return sent;
  logger().debug("Sent start message");
  co_return sent;
}

Task<SendResult> send_session_start(GatewayStream& stream, const SessionStart& start) {
  // A named local: GCC 12 destroys a temporary bound to a reference in a co_await
  // expression more than once.
  const StartMessage message = start_message_for(start);
  co_return co_await send_start_message(stream, message);
}

Task<SendResult> send_audio_chunk(GatewayStream& stream, std::span<const std::uint8_t> pcm) {
  // The number is used up even when the chunk is dropped or fails.
  auto number = stream.sequence.fetch_add(1);
  ::gateway::SpeechRequest request;
  auto* chunk = request.mutable_audio_chunk();
  // The samples are copied before this coroutine first waits, so the caller's buffer is not needed
  // while the send waits for room.
  chunk->set_data(pcm.data(), pcm.size());
  chunk->set_sequence(number);
  std::string bytes = encode_speech_request(request);
  co_return co_await queue_message(*stream.sender, std::move(bytes), stream.send_timeout, nullptr);
}

Task<SendResult> send_stop_message(GatewayStream& stream) {
  ::gateway::SpeechRequest request;
  // The call itself matters, not its result: it selects the stop variant, which has no fields to
  // fill in. The outbound half stays open, so tool results can still be sent until close_outbound.
  request.mutable_stop_request();
  std::string bytes = encode_speech_request(request);
  auto sent = co_await queue_message(*stream.sender, std::move(bytes), stream.send_timeout, nullptr);
  if (!sent.ok()) co_return sent;
  logger().debug("Sent stop message - LLM processing will begin");
  co_return sent;
}

namespace {
std::optional<std::string> take_text(TextSlot& slot) {
  std::lock_guard lk(slot.mutex);
  // Moving out of an optional would leave it engaged with an emptied string. The exchange resets
  // it, so a second take returns nothing until another final text arrives.
  return std::exchange(slot.text, std::nullopt);
}
}  // namespace

std::optional<std::string> take_final_text(GatewayStream& stream) { return take_text(*stream.final_text); }
std::optional<std::string> take_raw_text(GatewayStream& stream) { return take_text(*stream.raw_text); }

Task<void> close_outbound(GatewayStream& stream) {
  // Declared outside the locked block so that the queue is closed after the lock is released.
  // Taking the lock first lets a send in progress finish, and the emptied slot makes later sends
  // drop their messages. A second call finds nothing to close.
  std::shared_ptr<OutboundSender> dropped;
  {
    auto guard = co_await stream.sender->mutex.lock();
    dropped = std::move(stream.sender->sender);
  }
}

// ---- receiving -----------------------------------------------------------------------------

bool handle_gateway_response(const ::gateway::SpeechResponse& response, AppHandle& app, TextSlot& final_text,
                             TextSlot& raw_text, std::atomic<bool>& final_text_emitted) {
  using R = ::gateway::SpeechResponse;
  // Optional rather than an empty string, because an empty final text is still an answer and is
  // stored and emitted.
  std::optional<std::string> final_value;
  std::optional<std::string> raw_value;
  bool llm_complete = false;

  switch (response.response_case()) {
    case R::kTranscript: {
      const auto& t = response.transcript();
      // Both flags are required: a transcript that is final but not yet processed is passed over.
      // An empty raw text leaves the raw slot as it was.
      if (t.is_final() && t.is_processed()) {
        final_value = t.text();
        if (!t.raw_text().empty()) raw_value = t.raw_text();
      }
      break;
    }
    case R::kLlmChunk: {
      const auto& c = response.llm_chunk();
      if (c.is_final()) {
        final_value = c.full_text();
        if (!c.raw_text().empty()) raw_value = c.raw_text();
      }
      break;
    }
    case R::kEvent: {
      int type = static_cast<int>(response.event().type());
      // Values outside 0 to 9 are treated as 0, so 12 and -1 both become 0 while 9 stays 9.
      if (type < 0 || type > 9) type = 0;
      auto payload = gateway_event_payload(type);
      logger().debug("Gateway event: {}", payload);
      // A failed emit is swallowed so that it neither ends the receive loop nor hides the
      // completion tested just below.
      try {
        app.emit("gateway-event", payload);
      } catch (...) {
      }
      llm_complete = type == ::gateway::EVENT_TYPE_LLM_COMPLETE;
      break;
    }
    // Reported to the app but not counted as completion, so the function returns false for it.
    case R::kError: {
      auto text = fmt::format("{}: {}", error_code_name(static_cast<int>(response.error().code())),
                              response.error().message());
      logger().error("Gateway error: {}", text);
      try {
        app.emit("gateway-error", text);
      } catch (...) {
      }
      break;
    }
    default: break;
  }

  if (final_value) {
    {
      std::lock_guard lk(final_text.mutex);
      // Later finals replace earlier ones, but only the first is emitted. If a processed
      // transcript "a" is followed by a final chunk "b", the event carries "a" and the slot ends
      // up with "b".
      final_text.text = *final_value;
    }
    if (raw_value) {
      std::lock_guard lk(raw_text.mutex);
      raw_text.text = *raw_value;
    }
    if (!final_text_emitted.exchange(true)) {
      try {
        app.emit("final-text", *final_value);
      } catch (const std::exception& e) {
        logger().error("Failed to emit final-text: {}", e.what());
      }
    }
  }
  return llm_complete;
}

void cancel_all_gateway_streams() {
  // Strong references are collected under the lock and the calls cancelled after it is released,
  // so neither the cancellation nor the freeing of a call happens while the registry is locked.
  std::vector<std::shared_ptr<StreamCall>> live;
  {
    std::lock_guard lk(g_calls_mutex);
    for (auto& w : g_calls) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
    g_calls.clear();
  }
  for (auto& c : live) c->cancel();
}

// ---- the final answer ----------------------------------------------------------------------

Task<bool> wait_for_llm_response(GatewayStream& stream, Clock::duration timeout) {
  // The notifier keeps a wake-up given while nobody waited, so an LlmComplete that lands
  // between the flag test and the wait still ends the wait at once.
  if (stream.llm_complete->load(std::memory_order_seq_cst)) co_return true;
  // (GCC 12 miscompiles a co_await inside an if condition.)
  bool woke = co_await stream.completion_notifier->notified_for(timeout);
  if (woke) co_return true;
  logger().warn("Timed out waiting for LLM response");
  co_return false;
}

Task<LlmWaitOutcome> wait_for_final_answer(GatewayStream& stream, SessionKind kind, LlmCancelChannel& cancel,
                                           const FinalAnswerTimeouts& timeouts) {
  using namespace asio::experimental::awaitable_operators;
  auto timeout = timeouts.of(kind);
  log::target("peld").info("Waiting for LLM response (timeout: {}s)...",
                           std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  // Whichever side finishes first cancels the other. Index 0 means the wait ended by itself, and
  // its bool separates completion from time-out; index 1 means a cancel message came first. The
  // log line above rounds down, so 1500 ms is shown as 1s.
  auto result = co_await (wait_for_llm_response(stream, timeout) || cancel.receive());
  if (result.index() == 0) co_return std::get<0>(result) ? LlmWaitOutcome::Completed : LlmWaitOutcome::TimedOut;
  log::target("peld").info("LLM wait cancelled by new session request");
  co_return LlmWaitOutcome::Cancelled;
}

}  // namespace peld::gateway

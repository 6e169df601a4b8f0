#include "speech_gateway.h"

#include "service_main.h"

#include "core/http.h"
#include "core/json_reader.h"
#include "core/logging.h"

#include "gateway.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace peld::localsvc {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Request = ::gateway::SpeechRequest;
using Response = ::gateway::SpeechResponse;

auto& logger() { return log::target("local_gateway"); }

// The client's connection preface opens every HTTP/2 connection, hence every gRPC call.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A partial transcript at most this often (in samples of audio), like a live gateway.
constexpr std::size_t kPartialEverySamples = 16000;
// About 8 s of audio; the message count bounds what tiny messages cost beyond their bytes.
constexpr std::size_t kInboxBytes = kReadAheadBytes;
constexpr std::size_t kInboxMessages = 1024;

std::size_t word_count(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

Response event(::gateway::EventType type, std::string details = {}) {
  Response r;
  r.mutable_event()->set_type(type);
  r.mutable_event()->set_details(std::move(details));
  return r;
}

Response error(::gateway::ErrorCode code, std::string message) {
  Response r;
  r.mutable_error()->set_code(code);
  r.mutable_error()->set_message(std::move(message));
  return r;
}

Response transcript(const std::string& text, bool is_final) {
  Response r;
  auto* t = r.mutable_transcript();
  t->set_text(text);
  t->set_raw_text(text);
  t->set_is_final(is_final);
  t->set_is_processed(false);  // the words as heard; the processed answer follows as a chunk
  return r;
}

Response answer(const std::string& text, const std::string& heard) {
  Response r;
  auto* c = r.mutable_llm_chunk();
  c->set_text(text);
  c->set_full_text(text);
  c->set_raw_text(heard);
  c->set_is_final(true);
  return r;
}

std::string seconds(std::chrono::milliseconds d) { return std::to_string((d.count() + 999) / 1000) + " s"; }

constexpr const char* kTooManySessions = "too many sessions at once";

// A call refused as it opens: an error the program shows, with `complete` the end of the
// answer so that the program does not wait for it, and the end of the call with `status`.
// No thread of its own.
class Refusal final : public grpc::ServerBidiReactor<Request, Response> {
 public:
  Refusal(::gateway::ErrorCode code, std::string message, grpc::StatusCode status, bool complete)
      : error_(error(code, std::move(message))), complete_(event(::gateway::EVENT_TYPE_LLM_COMPLETE)),
        status_(status, error_.error().message()), with_complete_(complete) {
    StartSendInitialMetadata();
    StartWrite(&error_);
  }
  // A call beyond the gateway's bounds.
  static Refusal* too_many() {
    return new Refusal(::gateway::ERROR_CODE_UPSTREAM_UNAVAILABLE, kTooManySessions, grpc::StatusCode::RESOURCE_EXHAUSTED,
                       true);
  }

 private:
  void OnWriteDone(bool ok) override {
    if (ok && with_complete_) {
      StartWriteAndFinish(&complete_, grpc::WriteOptions(), status_);
    } else {
      Finish(status_);
    }
  }
  void OnDone() override { delete this; }

  Response error_;
  Response complete_;
  const grpc::Status status_;
  const bool with_complete_;
};

OccasionalWarning g_no_token("local_gateway", "A call without an ID token refused");
OccasionalWarning g_bad_token("local_gateway", "A call refused: the identity service does not vouch for its ID token");
OccasionalWarning g_unchecked("local_gateway", "An ID token could not be checked");
OccasionalWarning g_calls_full("local_gateway", "Every place for a call is taken: one more refused");
OccasionalWarning g_checks_full("local_gateway", "Every place for a token check is taken: one more call refused");

// The whole seconds of a count given as text or as a number; nullopt for anything else.
std::optional<std::int64_t> whole_seconds(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (!v.is_string()) return std::nullopt;
  const auto& text = v.get_ref<const std::string&>();
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

// ---- ID tokens found good ------------------------------------------------------------------

std::optional<std::string> GoodTokens::account(const std::string& token, Clock::time_point now) {
  std::lock_guard lk(m_);
  const auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.until <= now) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.uid;
}

void GoodTokens::keep(const std::string& token, std::string uid, std::chrono::seconds expires_in, Clock::time_point now) {
  if (capacity_ == 0 || expires_in <= std::chrono::seconds::zero()) return;
  const auto until = now + std::min(expires_in, longest_);
  std::lock_guard lk(m_);
  std::erase_if(entries_, [&](const auto& e) { return e.second.until <= now; });
  if (!entries_.contains(token) && entries_.size() >= capacity_) {
    entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                    [](const auto& a, const auto& b) { return a.second.until < b.second.until; }));
  }
  entries_[token] = Entry{std::move(uid), until};
}

std::size_t GoodTokens::size() {
  std::lock_guard lk(m_);
  return entries_.size();
}

// ---- one session ---------------------------------------------------------------------------

class SpeechGateway::Session final : public grpc::ServerBidiReactor<Request, Response> {
 public:
  // Which of the gateway's bounds the call counts in: its token is being checked, or it has
  // a place among the calls.
  enum class Place { None, Check, Call };

  // Takes over the call's `place` (its own count in the gateway's bound), and the account
  // when its token is already known to be good. Throws std::system_error when no thread can
  // be made; nothing has been started then, and the place is still the caller's.
  Session(SpeechGateway& gw, grpc::CallbackServerContext* ctx, Place place, std::string id_token,
          std::optional<std::string> uid)
      : gw_(gw), ctx_(ctx), id_(gw.next_session_++), opened_(Clock::now()), id_token_(std::move(id_token)),
        uid_(std::move(uid)), place_(place) {
    worker_ = std::thread([this] { run(); });
    StartSendInitialMetadata();
    {
      std::lock_guard lk(m_);
      reading_ = true;
      ready_ = true;
    }
    cv_.notify_all();
    StartRead(&incoming_);
  }

 private:
  enum class Wait { Message, End, Overdue };

  void OnReadDone(bool ok) override {
    bool more = false;
    {
      std::lock_guard lk(m_);
      if (!ok) {
        half_closed_ = true;
      } else {
        inbox_bytes_ += incoming_.ByteSizeLong();
        inbox_high_water_ = std::max(inbox_high_water_, inbox_bytes_);
        inbox_.push_back(std::move(incoming_));
      }
      more = ok && inbox_bytes_ < kInboxBytes && inbox_.size() < kInboxMessages;
      reading_ = more;
    }
    cv_.notify_all();
    if (more) {
      incoming_.Clear();
      StartRead(&incoming_);
    }
  }

  void OnWriteDone(bool ok) override {
    {
      std::unique_lock lk(m_);
      if (!ok) write_failed_ = true;
      if (ok && !outbox_.empty()) {
        writing_now_ = std::move(outbox_.front());
        outbox_.pop_front();
        lk.unlock();
        StartWrite(&writing_now_);
        return;
      }
      writing_ = false;
      outbox_.clear();
    }
    cv_.notify_all();
  }

  void OnCancel() override {
    {
      std::lock_guard lk(m_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  void OnDone() override {
    if (worker_.joinable()) {
      if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
      } else {
        worker_.join();
      }
    }
    if (place_ == Place::Call) gw_.end_call();
    if (place_ == Place::Check) gw_.end_check();
    delete this;
  }

  // The token's check, then a place among the calls; false once the call has been answered.
  bool admit() {
    const auto check = gw_.check_token(id_token_);
    gw_.end_check();
    place_ = Place::None;
    using Verdict = TokenCheck::Verdict;
    if (check.verdict == Verdict::Refused) {
      g_bad_token.note();
      send(error(::gateway::ERROR_CODE_AUTH_FAILED, kSignInFirst));
      finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "not signed in"));
      return false;
    }
    if (check.verdict == Verdict::Unchecked) {
      // Not the user's fault, nor a reason to sign in again: the same session may go
      // through in a moment.
      send(error(::gateway::ERROR_CODE_UPSTREAM_UNAVAILABLE, kSignInNotChecked));
      send(event(::gateway::EVENT_TYPE_LLM_COMPLETE));
      finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, kSignInNotChecked));
      return false;
    }
    if (!gw_.take_call()) {
      g_calls_full.note();
      send(error(::gateway::ERROR_CODE_UPSTREAM_UNAVAILABLE, kTooManySessions));
      send(event(::gateway::EVENT_TYPE_LLM_COMPLETE));
      finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kTooManySessions));
      return false;
    }
    place_ = Place::Call;
    uid_ = check.uid;
    return true;
  }

  void send(Response r) {
    std::unique_lock lk(m_);
    if (write_failed_ || cancelled_) return;
    if (writing_) {
      outbox_.push_back(std::move(r));
      return;
    }
    writing_ = true;
    writing_now_ = std::move(r);
    lk.unlock();
    StartWrite(&writing_now_);
  }

  // Ends the call once every answer is on its way, or once a client that reads nothing has
  // had as long as it may be silent; the worker's last act with the call.
  void finish(const grpc::Status& status) {
    bool drained = false;
    std::size_t high_water = 0;
    {
      std::unique_lock lk(m_);
      high_water = inbox_high_water_;
      drained = cv_.wait_for(lk, gw_.options_.silence_limit, [&] { return !writing_ || cancelled_; });
    }
    logger().debug("Session {}: at most {} bytes waited for the decoder", id_, high_water);
    if (!drained) {
      logger().warn("Session {}: the client reads no answers; call cancelled", id_);
      ctx_->TryCancel();
    }
    Finish(status);
  }

  // The next request until `deadline`; End once the client has ended its half or the call
  // is gone.
  Wait next_request(Clock::time_point deadline, Request& out) {
    bool resume = false;
    {
      std::unique_lock lk(m_);
      if (!cv_.wait_until(lk, deadline, [&] { return !inbox_.empty() || half_closed_ || cancelled_; })) return Wait::Overdue;
      if (cancelled_ || inbox_.empty()) return Wait::End;
      out = std::move(inbox_.front());
      inbox_.pop_front();
      inbox_bytes_ -= std::min(inbox_bytes_, out.ByteSizeLong());
      if (!reading_ && !half_closed_ && inbox_bytes_ < kInboxBytes && inbox_.size() < kInboxMessages) {
        reading_ = true;
        resume = true;
      }
    }
    if (resume) {
      incoming_.Clear();
      StartRead(&incoming_);
    }
    return Wait::Message;
  }

  // The next wait's end: the silence bound, within the session's length once it started.
  Clock::time_point next_deadline() const {
    const auto silence = Clock::now() + gw_.options_.silence_limit;
    if (!started_at_) return std::min(silence, opened_ + gw_.options_.start_within);
    return std::min(silence, *started_at_ + gw_.options_.longest_session);
  }

  // A session past one of its bounds: the error, the end of the answer for a client that
  // still waits for it, and the end of the call.
  void overdue(const std::string& what) {
    logger().warn("Session {}: {}; ended", id_, what);
    send(error(::gateway::ERROR_CODE_SESSION_TIMEOUT, what));
    send(event(::gateway::EVENT_TYPE_LLM_COMPLETE));
    finish(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, what));
  }

  std::string overdue_reason() const {
    if (!started_at_) return "no start message within " + seconds(gw_.options_.start_within);
    if (Clock::now() >= *started_at_ + gw_.options_.longest_session) {
      return "session longer than " + seconds(gw_.options_.longest_session);
    }
    return "nothing received for " + seconds(gw_.options_.silence_limit);
  }

  // Feeds 16-bit little-endian samples, keeping an odd trailing byte for the next chunk.
  void feed(RecognizerPool::Lease& decoder, const std::string& bytes) {
    carry_ += bytes;
    const std::size_t n = carry_.size() / 2;
    std::vector<std::int16_t> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
      samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(carry_[2 * i]) |
                                             (static_cast<std::uint8_t>(carry_[2 * i + 1]) << 8));
    }
    carry_.erase(0, n * 2);
    decoder->feed(samples);
    samples_ += n;
  }

  // After the answer: tool results and the like are read and dropped until the client ends
  // its half, as it does once it has the answer.
  void drain_and_finish() {
    for (;;) {
      Request r;
      const auto w = next_request(next_deadline(), r);
      if (w == Wait::End) break;
      if (w == Wait::Overdue) {
        logger().info("Session {}: the client kept its half open after the answer; call ended", id_);
        break;
      }
    }
    finish(grpc::Status::OK);
  }

  void run() {
    {
      std::unique_lock lk(m_);
      cv_.wait(lk, [&] { return ready_; });
    }
    const auto kind_of = [](const ::gateway::StartRequest& s) -> std::string {
      if (s.is_wand() || s.mode() == "WAND") return "wand";
      if (s.mode() == "AGENT") return "agent";
      return "dictation";
    };
    if (place_ == Place::Check && !admit()) return;
    std::optional<::gateway::StartRequest> start;
    while (!start) {
      Request r;
      const auto w = next_request(next_deadline(), r);
      if (w == Wait::End) return finish(grpc::Status::OK);
      if (w == Wait::Overdue) return overdue(overdue_reason());
      if (r.has_start_request()) start = std::move(*r.mutable_start_request());
    }
    started_at_ = Clock::now();
    const std::string kind = kind_of(*start);
    const auto& format = start->audio_format();
    if (format.encoding() != 1 || format.sample_rate_hz() != 16000 || format.channels() != 1) {
      logger().warn("Session {}: audio format {} / {} Hz / {} channels refused", id_, format.encoding(),
                    format.sample_rate_hz(), format.channels());
      send(error(::gateway::ERROR_CODE_BAD_AUDIO_FORMAT, "only 16 kHz mono 16-bit linear PCM is understood"));
      return finish(grpc::Status::OK);
    }
    if (kind != "dictation") return refuse_without_language_model(kind);
    if (start->input_language() != "en-US" && start->input_language().rfind("en", 0) != 0) {
      logger().info("Session {}: only English is recognised here, not {}", id_, start->input_language());
    }
    start.reset();  // a wand's screenshot is of no use here
    RecognizerPool::Lease decoder;
    try {
      decoder = gw_.recognizers_.acquire();
    } catch (const std::exception& e) {
      logger().error("Session {}: {}", id_, e.what());
      send(error(::gateway::ERROR_CODE_INTERNAL_ERROR, e.what()));
      return finish(grpc::Status::OK);
    }
    if (!decoder) {
      logger().warn("Session {}: every decoder is busy", id_);
      send(error(::gateway::ERROR_CODE_UPSTREAM_UNAVAILABLE, kTooManySessions));
      send(event(::gateway::EVENT_TYPE_LLM_COMPLETE));
      return finish(grpc::Status::OK);
    }
    logger().info("Session {} ({}){} started", id_, kind, uid_ ? " for account " + *uid_ : std::string());
    decoder->begin();
    send(event(::gateway::EVENT_TYPE_SESSION_STARTED));

    const std::size_t max_samples = static_cast<std::size_t>(gw_.options_.longest_session.count()) * 16;
    bool stopped = false;
    std::size_t next_partial = kPartialEverySamples;
    std::string last_partial;
    while (!stopped) {
      Request r;
      const auto w = next_request(next_deadline(), r);
      if (w == Wait::End) break;
      if (w == Wait::Overdue) {
        decoder->finish();
        return overdue(overdue_reason());
      }
      if (r.has_audio_chunk()) {
        feed(decoder, r.audio_chunk().data());
        if (samples_ > max_samples) {
          decoder->finish();
          return overdue("more than " + seconds(gw_.options_.longest_session) + " of audio");
        }
        if (samples_ >= next_partial) {
          next_partial = samples_ + kPartialEverySamples;
          if (auto p = decoder->partial(); !p.empty() && p != last_partial) {
            last_partial = p;
            send(transcript(p, false));
          }
        }
      } else if (r.has_stop_request()) {
        stopped = true;
      }
    }
    if (!stopped) {
      decoder->finish();
      logger().info("Session {} ended before its stop message", id_);
      return finish(grpc::Status::OK);
    }
    const auto stop_at = Clock::now();
    const std::string heard = decoder->finish();
    const bool redecoded = decoder->redecoded();
    decoder.release();
    const auto spoken_ms = static_cast<std::int64_t>(samples_ / 16);
    const auto words = word_count(heard);
    const auto after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop_at).count();
    logger().info("Session {}: {} words recognised in {} ms of audio, {} ms after the stop{}", id_, words, spoken_ms, after_ms,
                  redecoded ? " (decoded again with its own mean)" : "");
    logger().debug("Session {} heard: {}", id_, heard);
    send(transcript(heard, true));
    if (heard.empty()) {
      // An error, not a warning event: the program shows a gateway's errors to the user and
      // only logs its events.
      send(error(::gateway::ERROR_CODE_UNSPECIFIED, "No speech recognised"));
    } else {
      send(event(::gateway::EVENT_TYPE_LLM_PROCESSING));
      send(answer(as_sentence(heard), heard));
      if (uid_ && gw_.usage_) {
        if (auto err = gw_.usage_->record(*uid_, static_cast<std::int64_t>(words), spoken_ms)) logger().error("{}", *err);
      }
    }
    send(event(::gateway::EVENT_TYPE_LLM_COMPLETE));
    drain_and_finish();
  }

  // A wand or agent session needs a language model: the error is sent at once, while the
  // user still holds the key and sees it, and the answer ends at the stop message without
  // any text, so nothing is pasted over a selection.
  void refuse_without_language_model(const std::string& kind) {
    logger().info("Session {} ({}): no language model here", id_, kind);
    send(error(::gateway::ERROR_CODE_UPSTREAM_UNAVAILABLE, kNoLanguageModel));
    for (;;) {
      Request r;
      const auto w = next_request(next_deadline(), r);
      if (w == Wait::End) return finish(grpc::Status::OK);
      if (w == Wait::Overdue) return overdue(overdue_reason());
      if (r.has_stop_request()) break;
    }
    send(event(::gateway::EVENT_TYPE_LLM_COMPLETE));
    drain_and_finish();
  }

  SpeechGateway& gw_;
  grpc::CallbackServerContext* const ctx_;
  const std::uint64_t id_;
  const Clock::time_point opened_;
  std::optional<Clock::time_point> started_at_;
  const std::string id_token_;
  std::optional<std::string> uid_;  // the account, with an identity service
  Place place_;                     // the worker's until OnDone
  std::thread worker_;

  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  Request incoming_;
  bool reading_ = false;  // a read is outstanding
  std::deque<Request> inbox_;
  std::size_t inbox_bytes_ = 0;
  std::size_t inbox_high_water_ = 0;
  bool half_closed_ = false;
  bool cancelled_ = false;
  Response writing_now_;
  std::deque<Response> outbox_;
  bool writing_ = false;
  bool write_failed_ = false;

  std::string carry_;
  std::size_t samples_ = 0;
};

class SpeechGateway::Service final : public ::gateway::SpeechGateway::CallbackService {
 public:
  explicit Service(SpeechGateway& gw) : gw_(gw) {}
  // The token comes in the call's metadata, as the program sends it: a call without one
  // is refused before it costs a thread, and one whose token is not yet known to be good
  // waits for its check outside the calls' bound.
  grpc::ServerBidiReactor<Request, Response>* StreamingSpeech(grpc::CallbackServerContext* ctx) override {
    using Place = Session::Place;
    std::string token;
    const auto& md = ctx->client_metadata();
    if (auto it = md.find("authorization"); it != md.end()) token.assign(it->second.data(), it->second.size());
    auto place = Place::Call;
    std::optional<std::string> uid;
    if (!gw_.options_.identity_url.empty()) {
      if (token.empty()) {
        g_no_token.note();
        return new Refusal(::gateway::ERROR_CODE_AUTH_FAILED, kSignInFirst, grpc::StatusCode::UNAUTHENTICATED, false);
      }
      uid = gw_.good_tokens_.account(token, GoodTokens::Clock::now());
      if (!uid) place = Place::Check;
    }
    if (place == Place::Call ? !gw_.take_call() : !gw_.take_check()) {
      (place == Place::Call ? g_calls_full : g_checks_full).note();
      return Refusal::too_many();
    }
    try {
      return new Session(gw_, ctx, place, std::move(token), std::move(uid));
    } catch (const std::system_error& e) {
      place == Place::Call ? gw_.end_call() : gw_.end_check();
      logger().error("No thread for a session: {}", e.what());
      return new Refusal(::gateway::ERROR_CODE_UPSTREAM_UNAVAILABLE, "the local gateway is out of threads",
                         grpc::StatusCode::RESOURCE_EXHAUSTED, true);
    }
  }

 private:
  SpeechGateway& gw_;
};

// ---- the server ----------------------------------------------------------------------------

SpeechGateway::SpeechGateway(SpeechGatewayOptions options)
    : options_(std::move(options)),
      recognizers_(options_.model_dir, options_.max_sessions, options_.redecode_budget),
      good_tokens_(options_.remembered_tokens, options_.remember_for) {
  // Loaded before anything listens: the first session must not wait for it.
  recognizers_.load_first();
  if (!options_.data_dir.empty() && !options_.identity_url.empty()) {
    usage_ = std::make_unique<UsageStats>(options_.data_dir / "usage.json");
  }
  service_ = std::make_unique<Service>(*this);
  grpc::ServerBuilder builder;
  builder.RegisterService(service_.get());
  acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
  server_ = builder.BuildAndStart();
  if (!server_) throw std::runtime_error("the gRPC server did not start");

  // Four bytes tell the HTTP/2 preface from an HTTP/1.1 request line. No more is read:
  // gRPC takes what was read along with the socket, and is given as little as can be.
  LoopbackHttpServer::Diversion to_grpc;
  to_grpc.bytes = 4;
  to_grpc.take = [this](int listen_fd, int fd, std::string_view first) {
    if (first != kHttp2Preface.substr(0, 4)) return false;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
    p.listener_fd = listen_fd;
    p.fd = fd;
    grpc::Slice slice{std::string(first)};
    p.read_buffer = grpc::ByteBuffer(&slice, 1);
    acceptor_->HandleNewConnection(&p);  // gRPC owns the socket from here
    return true;
  };
  try {
    http_ = std::make_unique<LoopbackHttpServer>(
        options_.port, options_.http, [this](const HttpRequest& req) { return serve_http(req); }, std::move(to_grpc));
  } catch (...) {
    server_->Shutdown();
    server_->Wait();
    throw;
  }
}

SpeechGateway::~SpeechGateway() {
  http_.reset();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
}

std::string SpeechGateway::url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

bool SpeechGateway::take_call() {
  std::lock_guard lk(m_);
  if (calls_ >= options_.max_calls) return false;
  ++calls_;
  return true;
}

void SpeechGateway::end_call() {
  std::lock_guard lk(m_);
  --calls_;
}

bool SpeechGateway::take_check() {
  std::lock_guard lk(m_);
  if (checks_ >= options_.max_checks) return false;
  ++checks_;
  return true;
}

void SpeechGateway::end_check() {
  std::lock_guard lk(m_);
  --checks_;
}

SpeechGateway::TokenCheck SpeechGateway::check_token(const std::string& id_token) {
  using Verdict = TokenCheck::Verdict;
  if (id_token.empty()) return {Verdict::Refused, {}};
  const auto asked = GoodTokens::Clock::now();
  if (auto uid = good_tokens_.account(id_token, asked)) return {Verdict::Good, std::move(*uid)};
  http::Request req;
  req.method = "POST";
  req.url = options_.identity_url + "/v1/accounts:lookup";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = Json{{"idToken", id_token}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  req.connect_timeout_ms = static_cast<long>(options_.check_within.count());
  req.timeout_ms = static_cast<long>(options_.check_within.count());
  req.max_body_bytes = 64 * 1024;  // an account record
  auto result = http::request(req);
  if (!result.response) {
    g_unchecked.note(": the identity service cannot be reached: " + result.error);
    return {};
  }
  const auto& res = *result.response;
  auto parsed = json::parse_limited(res.body);
  // The service's "invalid" is its error record with a 400; anything else (busy, failing,
  // a reply that does not read) says nothing of the token.
  if (res.status == 400 && parsed.value && parsed.value->is_object()) {
    const auto e = parsed.value->find("error");
    if (e != parsed.value->end() && e->is_object() && e->contains("message") && (*e)["message"].is_string()) {
      return {Verdict::Refused, {}};
    }
  }
  if (res.status != 200) {
    g_unchecked.note(": the identity service answered " + std::to_string(res.status));
    return {};
  }
  try {
    if (!parsed.value) throw std::runtime_error(parsed.error);
    const auto& user = parsed.value->at("users").at(0);
    if (!user.at("localId").is_string()) throw std::runtime_error("localId is not a string");
    TokenCheck good{Verdict::Good, user["localId"].get<std::string>()};
    if (const auto it = parsed.value->find("expiresIn"); it != parsed.value->end()) {
      if (const auto left = whole_seconds(*it)) good_tokens_.keep(id_token, good.uid, std::chrono::seconds(*left), asked);
    }
    return good;
  } catch (const std::exception& e) {
    g_unchecked.note(": the identity service's answer does not read: " + std::string(e.what()));
    return {};
  }
}

HttpReply SpeechGateway::serve_http(const HttpRequest& req) {
  const auto reply = [](int status, const Json& body) {
    return HttpReply{status, body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json"};
  };
  if (req.path != "/api/subscription/status") return reply(404, Json{{"error", "the local gateway serves no " + req.path}});
  if (req.method != "GET") return reply(405, Json{{"error", "GET only"}});
  if (options_.identity_url.empty()) return reply(401, Json{{"error", "sign in first"}});
  std::string token;
  if (const auto value = req.header("authorization"); value.rfind("Bearer ", 0) == 0) token = value.substr(7);
  const auto check = check_token(token);
  if (check.verdict == TokenCheck::Verdict::Unchecked) return reply(503, Json{{"error", kSignInNotChecked}});
  if (check.verdict == TokenCheck::Verdict::Refused) return reply(401, Json{{"error", "sign in first"}});
  const auto f = usage_ ? usage_->figures(check.uid) : UsageFigures{};
  return reply(200, Json{{"streak", f.streak}, {"total_time_saved_ms", f.total_time_saved_ms}, {"total_words", f.total_words}});
}

}  // namespace peld::localsvc

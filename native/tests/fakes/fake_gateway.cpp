/*
 * Serves a bidirectional gRPC stream that records what the client sends and plays back a scripted
 * list of steps. Service creates a Call for each stream; the Call copies the script in force, adds
 * its RecordedCall to the gateway and starts a thread that plays the steps, while gRPC callbacks
 * fill in the record. That thread, the callbacks and the test meet at the gateway's m_ and cv_: a
 * change to a record is made under m_ and followed by notify_all, which wakes script waits and
 * wait_until alike. Scripts come from the gw_step builders, directly or through the JSON parser.
 */
#include "fake_gateway.h"

#include "gateway.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <thread>

namespace peld::testing {

// ---- script steps ------------------------------------------------------------------------

namespace gw_step {

namespace {
FakeGatewayStep of(FakeGatewayStep::Kind k, int count = 0) {
  FakeGatewayStep s;
  s.kind = k;
  s.count = count;
  return s;
}
}  // namespace

FakeGatewayStep wait_start() { return of(FakeGatewayStep::Kind::WaitStart); }
FakeGatewayStep wait_stop() { return of(FakeGatewayStep::Kind::WaitStop); }
FakeGatewayStep wait_audio(int chunks) { return of(FakeGatewayStep::Kind::WaitAudio, chunks); }
FakeGatewayStep wait_tool_results(int results) { return of(FakeGatewayStep::Kind::WaitToolResults, results); }

FakeGatewayStep delay(std::chrono::milliseconds d) {
  auto s = of(FakeGatewayStep::Kind::Delay);
  s.delay = d;
  return s;
}

FakeGatewayStep raw(std::string bytes) {
  auto s = of(FakeGatewayStep::Kind::Send);
  s.bytes = std::move(bytes);
  return s;
}

// Serialised when the script is built, not when the step is played, so later changes to the
// response have no effect.
FakeGatewayStep send(const ::gateway::SpeechResponse& response) { return raw(response.SerializeAsString()); }

FakeGatewayStep transcript(std::string text, std::string raw_text, bool is_final, bool is_processed) {
  ::gateway::SpeechResponse r;
  auto* t = r.mutable_transcript();
  t->set_text(std::move(text));
  t->set_raw_text(std::move(raw_text));
  t->set_is_final(is_final);
  t->set_is_processed(is_processed);
  return send(r);
}

FakeGatewayStep llm_chunk(std::string full_text, std::string raw_text, bool is_final, std::string text) {
  ::gateway::SpeechResponse r;
  auto* c = r.mutable_llm_chunk();
  c->set_full_text(std::move(full_text));
  c->set_raw_text(std::move(raw_text));
  c->set_is_final(is_final);
  c->set_text(std::move(text));
  return send(r);
}

// The number is cast without a range check, so a script can carry values that have no name in the
// enum.
FakeGatewayStep event(int type, std::string details) {
  ::gateway::SpeechResponse r;
  r.mutable_event()->set_type(static_cast<::gateway::EventType>(type));
  r.mutable_event()->set_details(std::move(details));
  return send(r);
}

FakeGatewayStep error(int code, std::string message) {
  ::gateway::SpeechResponse r;
  r.mutable_error()->set_code(static_cast<::gateway::ErrorCode>(code));
  r.mutable_error()->set_message(std::move(message));
  return send(r);
}

FakeGatewayStep tool_request(std::string request_id, std::string tool_name, std::string arguments_json) {
  ::gateway::SpeechResponse r;
  auto* t = r.mutable_tool_execution_request();
  t->set_request_id(std::move(request_id));
  t->set_tool_name(std::move(tool_name));
  t->set_arguments_json(std::move(arguments_json));
  return send(r);
}

FakeGatewayStep close(int code, std::string message) {
  auto s = of(FakeGatewayStep::Kind::Close);
  s.code = code;
  s.message = std::move(message);
  return s;
}

}  // namespace gw_step

// ---- the JSON form -------------------------------------------------------------------------

namespace {

// Accepts three forms: an integer, used as it is; a short name, whose position in names is the
// value; or the full name from the proto descriptor. With kEventNames, "LlmComplete" sits at index
// 9 and so gives the same result as 9.
int enum_value(const nlohmann::json& v, const ::google::protobuf::EnumDescriptor* d,
               const std::vector<std::string>& names) {
  if (v.is_number_integer()) return v.get<int>();
  auto name = v.get<std::string>();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  if (const auto* ev = d->FindValueByName(name)) return ev->number();
  throw std::runtime_error("unknown value " + name);
}

// The position of a name is the number that gets sent, so the order must follow the proto enum; an
// entry inserted in the middle shifts the ones after it.
const std::vector<std::string> kEventNames = {"Unspecified",   "SessionStarted", "Reconnecting", "Rotating",
                                              "EndpointStart", "EndpointEnd",    "Warning",      "SessionEnded",
                                              "LlmProcessing", "LlmComplete"};
const std::vector<std::string> kErrorNames = {"Unspecified",    "AuthFailed",     "RateLimited",  "UpstreamUnavailable",
                                              "BadAudioFormat", "SessionTimeout", "InternalError"};

// Turns two digits into one byte: "0a00" becomes the bytes 0x0a and 0x00. An odd number of digits
// is refused before anything is converted.
std::string from_hex(const std::string& hex) {
  if (hex.size() % 2) throw std::runtime_error("raw_hex needs an even number of digits");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The first key found in the order of the tests below decides the step. An object with both "wait"
// and "delay_ms" becomes a wait, and its delay is ignored.
FakeGatewayStep parse_step(const nlohmann::json& s) {
  if (s.contains("wait")) {
    auto what = s.at("wait").get<std::string>();
    int count = s.value("count", 1);
    if (what == "start") return gw_step::wait_start();
    if (what == "stop") return gw_step::wait_stop();
    if (what == "audio") return gw_step::wait_audio(count);
    if (what == "tool_results") return gw_step::wait_tool_results(count);
    throw std::runtime_error("unknown wait: " + what);
  }
  if (s.contains("delay_ms")) return gw_step::delay(std::chrono::milliseconds(s.at("delay_ms").get<int>()));
  if (s.contains("transcript")) {
    const auto& t = s.at("transcript");
    return gw_step::transcript(t.value("text", ""), t.value("raw_text", ""), t.value("is_final", true),
                               t.value("is_processed", true));
  }
  if (s.contains("llm_chunk")) {
    const auto& c = s.at("llm_chunk");
    return gw_step::llm_chunk(c.value("full_text", ""), c.value("raw_text", ""), c.value("is_final", true),
                              c.value("text", ""));
  }
  if (s.contains("event")) {
    return gw_step::event(enum_value(s.at("event"), ::gateway::EventType_descriptor(), kEventNames),
                          s.value("details", ""));
  }
  if (s.contains("error")) {
    const auto& e = s.at("error");
    // The code is required: at() throws when it is missing, and parse_fake_gateway_script turns
    // that into a "bad script" error. The message may be left out.
    return gw_step::error(enum_value(e.at("code"), ::gateway::ErrorCode_descriptor(), kErrorNames),
                          e.value("message", ""));
  }
  if (s.contains("tool_request")) {
    const auto& t = s.at("tool_request");
    return gw_step::tool_request(t.value("request_id", ""), t.value("tool_name", ""), t.value("arguments_json", "{}"));
  }
  if (s.contains("raw_hex")) return gw_step::raw(from_hex(s.at("raw_hex").get<std::string>()));
  if (s.contains("close")) {
    const auto& c = s.at("close");
    return gw_step::close(c.value("code", 0), c.value("message", ""));
  }
  throw std::runtime_error("unknown step: " + s.dump());
}

}  // namespace

// Missing keys take their defaults, but a value of the wrong type throws. JSON exceptions are
// rethrown as std::runtime_error, while the runtime errors of parse_step pass through unchanged.
FakeGatewayScript parse_fake_gateway_script(const nlohmann::json& j) {
  FakeGatewayScript script;
  try {
    script.refuse_calls = j.value("refuse_calls", 0);
    if (j.contains("refuse_status")) {
      script.refuse_code = j.at("refuse_status").value("code", 14);
      script.refuse_message = j.at("refuse_status").value("message", script.refuse_message);
    }
    script.silent_calls = j.value("silent_calls", 0);
    script.read_requests = j.value("read_requests", true);
    for (const auto& s : j.value("steps", nlohmann::json::array())) script.steps.push_back(parse_step(s));
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("bad script: ") + e.what());
  }
  return script;
}

// ---- recorded calls ------------------------------------------------------------------------

int RecordedCall::audio_chunks() const {
  int n = 0;
  for (const auto& r : requests) n += r.has_audio_chunk();
  return n;
}

int RecordedCall::tool_results() const {
  int n = 0;
  for (const auto& r : requests) n += r.has_tool_result();
  return n;
}

bool RecordedCall::has_start() const {
  for (const auto& r : requests) {
    if (r.has_start_request()) return true;
  }
  return false;
}

bool RecordedCall::has_stop() const {
  for (const auto& r : requests) {
    if (r.has_stop_request()) return true;
  }
  return false;
}

// ---- one call ------------------------------------------------------------------------------

class FakeGateway::Call final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  // Registers the call, then takes one of three ways: refuse it at once, leave it silent, or
  // answer it and play the script.
  Call(FakeGateway& gw, grpc::CallbackServerContext* ctx) : gw_(gw) {
    RecordedCall rec;
    auto md = ctx->client_metadata();
    // The metadata value is a view without a guaranteed terminator, so its length is passed along.
    // The copy stays valid after the context is gone.
    if (auto it = md.find("authorization"); it != md.end()) rec.authorization.emplace(it->second.data(), it->second.size());
    rec.peer = ctx->peer();
    std::function<void(size_t, const RecordedCall&)> on_call;
    {
      std::lock_guard lk(gw_.m_);
      // Index and push_back share one lock, so two calls starting together can't take the same
      // slot. Entries are not removed, which keeps the index valid for the life of the call.
      index_ = gw_.calls_.size();
      script_ = gw_.script_;
      // With refuse_calls = 1 and silent_calls = 2, call 0 is refused, call 1 is silent and call 2
      // plays the script. Both limits count from the first call ever recorded, and stop() and
      // start() don't reset that.
      rec.refused = static_cast<int>(index_) < script_.refuse_calls;
      silent_ = static_cast<int>(index_) < script_.silent_calls;
      gw_.calls_.push_back(rec);
      on_call = gw_.on_call_;
    }
    gw_.cv_.notify_all();
    // Runs on a copy and without m_, so the callback may itself use methods that lock the gateway.
    if (on_call) on_call(index_, rec);
    if (rec.refused) {
      finish_once(grpc::Status(static_cast<grpc::StatusCode>(script_.refuse_code), script_.refuse_message));
      return;
    }
    // Sends the headers now, so the client sees an answered call even if the first step is a long
    // wait.
    if (!silent_) StartSendInitialMetadata();
    if (script_.read_requests) StartRead(&read_buf_);
    // The script blocks in its waits, so it gets its own thread instead of holding up a gRPC
    // callback thread.
    script_thread_ = std::thread([this] { play(); });
  }

 private:
  // Looked up anew each time, because another call's push_back may move the vector's elements and
  // leave a stored reference dangling.
  RecordedCall& rec() { return gw_.calls_[index_]; }  // with gw_.m_ held

  void OnReadDone(bool ok) override {
    // No further message will come, so no new read is started. Setting half_closed also releases
    // script waits that could no longer be met.
    if (!ok) {
      {
        std::lock_guard lk(gw_.m_);
        rec().half_closed = true;
      }
      gw_.cv_.notify_all();
      return;
    }
    // One message may be spread over several slices, so they are joined before parsing.
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (read_buf_.Dump(&slices).ok()) {
      for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    ::gateway::SpeechRequest request;
    request.ParseFromString(bytes);
    std::function<void(size_t, const ::gateway::SpeechRequest&)> on_request;
    {
      std::lock_guard lk(gw_.m_);
      // Both lists grow together under one lock, so raw_requests[i] and requests[i] belong to the
      // same message, even one that doesn't decode.
      rec().raw_requests.push_back(bytes);
      rec().requests.push_back(request);
      on_request = gw_.on_request_;
    }
    gw_.cv_.notify_all();
    // Called without m_ and before the next read starts, so the requests of one call reach the
    // callback one at a time and in order. A slow callback delays further reading.
    if (on_request) on_request(index_, request);
    StartRead(&read_buf_);
  }

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lk(gw_.m_);
      write_pending_ = false;
      write_ok_ = ok;
    }
    gw_.cv_.notify_all();
  }

  void OnCancel() override {
    {
      std::lock_guard lk(gw_.m_);
      rec().cancelled = true;
    }
    gw_.cv_.notify_all();
  }

  // gRPC's last callback for this call. The script thread must be dealt with before the object
  // goes, since destroying a joinable std::thread terminates the program.
  void OnDone() override {
    {
      std::lock_guard lk(gw_.m_);
      rec().finished = true;
    }
    gw_.cv_.notify_all();
    if (script_thread_.joinable()) {
      // Finish may lead here on the script thread itself, and a thread can't join itself. It is
      // detached instead, which is why play() must not touch the object after finish_once.
      if (script_thread_.get_id() == std::this_thread::get_id()) {
        script_thread_.detach();
      } else {
        script_thread_.join();
      }
    }
    delete this;
  }

  // Waits (gw_.m_ held by lk) until cond holds or the call is cancelled; false when cancelled.
  template <class Cond>
  bool wait(std::unique_lock<std::mutex>& lk, Cond cond) {
    gw_.cv_.wait(lk, [&] { return rec().cancelled || cond(); });
    return !rec().cancelled;
  }

  // Every path ends in exactly one finish_once call with m_ released. A cancelled call needs it
  // too, because OnDone, which frees the object, comes only after Finish.
  void play() {
    if (silent_) {
      // A gateway that never answers: the call stays silent until the client gives up.
      {
        std::unique_lock lk(gw_.m_);
        // The condition is never true, so only cancellation ends this wait.
        wait(lk, [] { return false; });
      }
      finish_once(grpc::Status::CANCELLED);
      return;
    }
    for (const auto& step : script_.steps) {
      std::unique_lock lk(gw_.m_);
      if (rec().cancelled) break;
      using K = FakeGatewayStep::Kind;
      // A wait that the client can no longer satisfy (its half has ended) lets the script go on.
      switch (step.kind) {
        case K::WaitStart: wait(lk, [&] { return rec().half_closed || rec().has_start(); }); break;
        case K::WaitStop: wait(lk, [&] { return rec().half_closed || rec().has_stop(); }); break;
        // Counts are totals since the call began, not since the previous step: a wait for 10
        // chunks followed by a wait for 15 needs only 5 more. If requests are not read, nothing is
        // counted and only cancellation ends the wait.
        case K::WaitAudio: wait(lk, [&] { return rec().half_closed || rec().audio_chunks() >= step.count; }); break;
        case K::WaitToolResults:
          wait(lk, [&] { return rec().half_closed || rec().tool_results() >= step.count; });
          break;
        case K::Delay:
          // Notifications for other events don't shorten the pause; cancellation does.
          gw_.cv_.wait_for(lk, step.delay, [&] { return rec().cancelled; });
          break;
        case K::Send: {
          write_buf_ = grpc::ByteBuffer();
          grpc::Slice slice(step.bytes);
          write_buf_ = grpc::ByteBuffer(&slice, 1);
          // Set before StartWrite, because OnWriteDone may run before StartWrite returns. The lock
          // is released for the same reason, as that callback takes m_.
          write_pending_ = true;
          lk.unlock();
          StartWrite(&write_buf_);
          lk.lock();
          // Waits for OnWriteDone even after a cancellation: gRPC uses write_buf_ until then, and
          // only one write may be outstanding.
          gw_.cv_.wait(lk, [&] { return !write_pending_; });
          if (!write_ok_) {
            lk.unlock();
            finish_once(grpc::Status::CANCELLED);
            return;
          }
          break;
        }
        case K::Close:
          lk.unlock();
          finish_once(grpc::Status(static_cast<grpc::StatusCode>(step.code), step.message));
          return;
      }
    }
    {
      std::unique_lock lk(gw_.m_);
      wait(lk, [&] { return rec().half_closed; });
    }
    finish_once(grpc::Status::OK);  // the last thing this thread does with the call
  }

  // Keeps no guard of its own; gRPC allows a single Finish per call, and the callers see to that.
  void finish_once(const grpc::Status& status) { Finish(status); }

  FakeGateway& gw_;
  size_t index_ = 0;
  FakeGatewayScript script_;
  bool silent_ = false;
  grpc::ByteBuffer read_buf_;
  grpc::ByteBuffer write_buf_;
  bool write_pending_ = false;
  bool write_ok_ = false;
  std::thread script_thread_;
};

// The raw form of the method exchanges ByteBuffers instead of parsed messages. This lets a Call
// record the exact bytes received and send bytes that are no valid response.
class FakeGateway::Service final
    : public ::gateway::SpeechGateway::WithRawCallbackMethod_StreamingSpeech<::gateway::SpeechGateway::Service> {
 public:
  explicit Service(FakeGateway& gw) : gw_(gw) {}
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* StreamingSpeech(
      grpc::CallbackServerContext* ctx) override {
    // Not owned by the service: the Call deletes itself in OnDone.
    return new Call(gw_, ctx);
  }

 private:
  FakeGateway& gw_;
};

// ---- the server ----------------------------------------------------------------------------

FakeGateway::FakeGateway(FakeGatewayScript script, int port) : script_(std::move(script)), port_(port) { start(); }

FakeGateway::~FakeGateway() { stop(); }

std::string FakeGateway::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeGateway::set_script(FakeGatewayScript script) {
  std::lock_guard lk(m_);
  script_ = std::move(script);
}

// Does nothing while the server runs. With port_ 0 the system picks a port, and storing it in
// port_ makes a later start() after stop() listen on the same one.
void FakeGateway::start() {
  if (server_) return;
  service_ = std::make_unique<Service>(*this);
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port_), grpc::InsecureServerCredentials(), &bound);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || bound == 0) throw std::runtime_error("fake gateway: cannot listen on 127.0.0.1:" + std::to_string(port_));
  port_ = bound;
}

// The deadline of now cancels calls still running, which frees their scripts from waiting. The
// service goes after the server, which refers to it. Recorded calls are kept.
void FakeGateway::stop() {
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
  service_.reset();
}

std::vector<RecordedCall> FakeGateway::calls() const {
  std::lock_guard lk(m_);
  return calls_;
}

size_t FakeGateway::call_count() const {
  std::lock_guard lk(m_);
  return calls_.size();
}

// pred runs with m_ held, so it must look only at the vector it is given; calling calls() or
// call_count() from it would deadlock.
bool FakeGateway::wait_until(const std::function<bool(const std::vector<RecordedCall>&)>& pred,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return pred(calls_); });
}

void FakeGateway::on_request(std::function<void(size_t, const ::gateway::SpeechRequest&)> f) {
  std::lock_guard lk(m_);
  on_request_ = std::move(f);
}

void FakeGateway::on_call(std::function<void(size_t, const RecordedCall&)> f) {
  std::lock_guard lk(m_);
  on_call_ = std::move(f);
}

}  // namespace peld::testing

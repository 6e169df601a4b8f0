#include "speech_gateway.h"

#include "core/http.h"
#include "core/logging.h"

#include "gateway.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <sstream>
#include <stdexcept>

namespace peld::localsvc {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

auto& logger() { return log::target("local_gateway"); }

// The client's connection preface opens every HTTP/2 connection, hence every gRPC call.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr auto kSniffTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxHttpHead = 16 * 1024;
// A partial transcript at most this often (in samples of audio), like a live gateway.
constexpr std::size_t kPartialEverySamples = 16000;

std::size_t word_count(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

::gateway::SpeechResponse event(::gateway::EventType type, std::string details = {}) {
  ::gateway::SpeechResponse r;
  r.mutable_event()->set_type(type);
  r.mutable_event()->set_details(std::move(details));
  return r;
}

::gateway::SpeechResponse error(::gateway::ErrorCode code, std::string message) {
  ::gateway::SpeechResponse r;
  r.mutable_error()->set_code(code);
  r.mutable_error()->set_message(std::move(message));
  return r;
}

::gateway::SpeechResponse transcript(const std::string& text, bool is_final) {
  ::gateway::SpeechResponse r;
  auto* t = r.mutable_transcript();
  t->set_text(text);
  t->set_raw_text(text);
  t->set_is_final(is_final);
  t->set_is_processed(false);  // the words as heard; the processed answer follows as a chunk
  return r;
}

::gateway::SpeechResponse answer(const std::string& text, const std::string& heard) {
  ::gateway::SpeechResponse r;
  auto* c = r.mutable_llm_chunk();
  c->set_text(text);
  c->set_full_text(text);
  c->set_raw_text(heard);
  c->set_is_final(true);
  return r;
}

// Reads until `until` says the bytes are enough, the peer stops sending, the time is up or
// `stop_fd` becomes readable (the server is going away).
template <class Enough>
std::string read_some(int fd, int stop_fd, Enough until, std::size_t limit) {
  std::string bytes;
  const auto deadline = Clock::now() + kSniffTimeout;
  while (bytes.size() < limit && !until(bytes)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left)) <= 0 || p[1].revents) break;
    char buf[4096];
    const ssize_t n = read(fd, buf, std::min(sizeof buf, limit - bytes.size()));
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// ---- one session ---------------------------------------------------------------------------

class SpeechGateway::Session final : public grpc::ServerBidiReactor<::gateway::SpeechRequest, ::gateway::SpeechResponse> {
 public:
  Session(SpeechGateway& gw, grpc::CallbackServerContext* ctx) : gw_(gw), id_(gw.next_session_++) {
    const auto& md = ctx->client_metadata();
    if (auto it = md.find("authorization"); it != md.end()) authorization_.assign(it->second.data(), it->second.size());
    StartSendInitialMetadata();
    StartRead(&incoming_);
    worker_ = std::thread([this] { run(); });
  }

 private:
  void OnReadDone(bool ok) override {
    {
      std::lock_guard lk(m_);
      if (!ok) {
        half_closed_ = true;
      } else {
        inbox_.push_back(std::move(incoming_));
      }
    }
    cv_.notify_all();
    if (ok) {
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
    delete this;
  }

  void send(::gateway::SpeechResponse r) {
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

  // Ends the call once every answer is on its way; the worker's last act with the call.
  void finish(const grpc::Status& status) {
    {
      std::unique_lock lk(m_);
      cv_.wait(lk, [&] { return !writing_ || cancelled_; });
    }
    Finish(status);
  }

  // The next request, or nullopt once the client has ended its half or the call is gone.
  std::optional<::gateway::SpeechRequest> next_request() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !inbox_.empty() || half_closed_ || cancelled_; });
    if (inbox_.empty() || cancelled_) return std::nullopt;
    auto r = std::move(inbox_.front());
    inbox_.pop_front();
    return r;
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

  void run() {
    const auto kind_of = [](const ::gateway::StartRequest& s) -> std::string {
      if (s.is_wand() || s.mode() == "WAND") return "wand";
      if (s.mode() == "AGENT") return "agent";
      return "dictation";
    };
    std::optional<::gateway::StartRequest> start;
    while (!start) {
      auto r = next_request();
      if (!r) return finish(grpc::Status::OK);
      if (r->has_start_request()) start = r->start_request();
    }
    const std::string kind = kind_of(*start);
    const auto& format = start->audio_format();
    if (format.encoding() != 1 || format.sample_rate_hz() != 16000 || format.channels() != 1) {
      logger().warn("Session {}: audio format {} / {} Hz / {} channels refused", id_, format.encoding(),
                    format.sample_rate_hz(), format.channels());
      send(error(::gateway::ERROR_CODE_BAD_AUDIO_FORMAT, "only 16 kHz mono 16-bit linear PCM is understood"));
      return finish(grpc::Status::OK);
    }
    std::optional<std::string> uid;
    if (!gw_.options_.identity_url.empty()) {
      uid = gw_.account_for(authorization_);
      if (!uid) {
        logger().warn("Session {}: {}", id_, authorization_.empty() ? "no ID token: not signed in" : "ID token refused");
        send(error(::gateway::ERROR_CODE_AUTH_FAILED, "Sign in to use the speech gateway"));
        return finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "not signed in"));
      }
    }
    if (start->input_language() != "en-US" && start->input_language().rfind("en", 0) != 0) {
      logger().info("Session {}: only English is recognised here, not {}", id_, start->input_language());
    }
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
      send(error(::gateway::ERROR_CODE_UPSTREAM_UNAVAILABLE, "too many sessions at once"));
      return finish(grpc::Status::OK);
    }
    logger().info("Session {} ({}){} started", id_, kind, uid ? " for account " + *uid : std::string());
    decoder->begin();
    send(event(::gateway::EVENT_TYPE_SESSION_STARTED));

    bool stopped = false;
    std::size_t next_partial = kPartialEverySamples;
    std::string last_partial;
    while (!stopped) {
      auto r = next_request();
      if (!r) break;
      if (r->has_audio_chunk()) {
        feed(decoder, r->audio_chunk().data());
        if (samples_ >= next_partial) {
          next_partial = samples_ + kPartialEverySamples;
          if (auto p = decoder->partial(); !p.empty() && p != last_partial) {
            last_partial = p;
            send(transcript(p, false));
          }
        }
      } else if (r->has_stop_request()) {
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
    const auto spoken_ms = static_cast<std::int64_t>(samples_ / 16);
    const auto words = word_count(heard);
    const auto after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop_at).count();
    logger().info("Session {}: {} words recognised in {} ms of audio, {} ms after the stop", id_, words, spoken_ms, after_ms);
    logger().debug("Session {} heard: {}", id_, heard);
    send(transcript(heard, true));
    if (heard.empty()) {
      send(event(::gateway::EVENT_TYPE_WARNING, "No speech recognised"));
    } else {
      if (kind != "dictation") {
        logger().info("Session {}: no language model here: the {} answer is the recognised instruction itself", id_, kind);
      }
      send(event(::gateway::EVENT_TYPE_LLM_PROCESSING));
      send(answer(as_sentence(heard), heard));
      if (uid && gw_.usage_) {
        if (auto err = gw_.usage_->record(*uid, static_cast<std::int64_t>(words), spoken_ms)) logger().error("{}", *err);
      }
    }
    send(event(::gateway::EVENT_TYPE_LLM_COMPLETE));
    // The client ends its half once it has the answer; tool results and the like are read
    // and dropped until then.
    while (next_request()) {
    }
    finish(grpc::Status::OK);
  }

  SpeechGateway& gw_;
  const std::uint64_t id_;
  std::string authorization_;
  std::thread worker_;

  std::mutex m_;
  std::condition_variable cv_;
  ::gateway::SpeechRequest incoming_;
  std::deque<::gateway::SpeechRequest> inbox_;
  bool half_closed_ = false;
  bool cancelled_ = false;
  ::gateway::SpeechResponse writing_now_;
  std::deque<::gateway::SpeechResponse> outbox_;
  bool writing_ = false;
  bool write_failed_ = false;

  std::string carry_;
  std::size_t samples_ = 0;
};

class SpeechGateway::Service final : public ::gateway::SpeechGateway::CallbackService {
 public:
  explicit Service(SpeechGateway& gw) : gw_(gw) {}
  grpc::ServerBidiReactor<::gateway::SpeechRequest, ::gateway::SpeechResponse>* StreamingSpeech(
      grpc::CallbackServerContext* ctx) override {
    return new Session(gw_, ctx);
  }

 private:
  SpeechGateway& gw_;
};

// ---- the server ----------------------------------------------------------------------------

SpeechGateway::SpeechGateway(SpeechGatewayOptions options)
    : options_(std::move(options)), recognizers_(options_.model_dir, options_.max_sessions) {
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

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(options_.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 || pipe2(wake_fds_, O_CLOEXEC) != 0) {
    const std::string why = std::strerror(errno);
    if (listen_fd_ >= 0) close(listen_fd_);
    server_->Shutdown();
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " + why);
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
  recognizers_.preload([](const std::string& error) { logger().error("{}", error); });
}

SpeechGateway::~SpeechGateway() {
  if (wake_fds_[1] >= 0) {
    const char c = 0;
    (void)!write(wake_fds_[1], &c, 1);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return connections_ == 0; });
  }
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
  for (int fd : {listen_fd_, wake_fds_[0], wake_fds_[1]}) {
    if (fd >= 0) close(fd);
  }
}

std::string SpeechGateway::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void SpeechGateway::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lk(m_);
      ++connections_;
    }
    std::thread([this, fd] {
      route(fd);
      {
        std::lock_guard lk(m_);
        --connections_;
      }
      cv_.notify_all();
    }).detach();
  }
}

void SpeechGateway::route(int fd) {
  // Four bytes tell the HTTP/2 preface from an HTTP/1.1 request line. No more is read:
  // gRPC takes what was read along with the socket, and is given as little as can be.
  std::string first = read_some(
      fd, wake_fds_[0], [](const std::string& b) { return b.size() >= 4; }, 4);
  if (first.size() >= 4 && kHttp2Preface.substr(0, 4) == std::string_view(first).substr(0, 4)) {
    // gRPC polls the socket itself and expects it as its own listener would have set it up.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
    p.listener_fd = listen_fd_;
    p.fd = fd;
    grpc::Slice slice(first);
    p.read_buffer = grpc::ByteBuffer(&slice, 1);
    acceptor_->HandleNewConnection(&p);  // gRPC owns the socket from here
    return;
  }
  if (!first.empty()) serve_http(fd, std::move(first));
  close(fd);
}

std::optional<std::string> SpeechGateway::account_for(const std::string& id_token) const {
  if (id_token.empty()) return std::nullopt;
  http::Request req;
  req.method = "POST";
  req.url = options_.identity_url + "/v1/accounts:lookup";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = Json{{"idToken", id_token}}.dump();
  req.timeout_ms = 5'000;
  auto result = http::request(req);
  if (!result.response) {
    logger().error("The identity service cannot be reached: {}", result.error);
    return std::nullopt;
  }
  if (result.response->status != 200) return std::nullopt;
  auto j = Json::parse(result.response->body, nullptr, false);
  if (!j.is_object() || !j.contains("users") || !j["users"].is_array() || j["users"].empty()) return std::nullopt;
  const auto& user = j["users"][0];
  if (!user.contains("localId") || !user["localId"].is_string()) return std::nullopt;
  return user["localId"].get<std::string>();
}

void SpeechGateway::serve_http(int fd, std::string head) {
  const auto done = [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; };
  if (!done(head)) head += read_some(fd, wake_fds_[0], done, kMaxHttpHead - head.size());
  const auto reply = [fd](int status, const char* reason, const Json& body) {
    const std::string text = body.dump();
    write_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                      "\r\nConnection: close\r\n\r\n" + text);
  };
  if (!done(head)) return reply(400, "Bad Request", Json{{"error", "malformed request"}});

  std::istringstream in(head.substr(0, head.find("\r\n\r\n")));
  std::string line, method, target, version;
  std::getline(in, line);
  std::istringstream(line) >> method >> target >> version;
  std::string token;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name != "authorization") continue;
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (value.rfind("Bearer ", 0) == 0) token = value.substr(7);
  }
  const std::string path = target.substr(0, target.find('?'));
  if (path != "/api/subscription/status") {
    return reply(404, "Not Found", Json{{"error", "the local gateway serves no " + path}});
  }
  if (method != "GET") return reply(405, "Method Not Allowed", Json{{"error", "GET only"}});
  const auto uid = options_.identity_url.empty() ? std::nullopt : account_for(token);
  if (!uid) return reply(401, "Unauthorized", Json{{"error", "sign in first"}});
  const auto f = usage_ ? usage_->figures(*uid) : UsageFigures{};
  reply(200, "OK", Json{{"streak", f.streak}, {"total_time_saved_ms", f.total_time_saved_ms}, {"total_words", f.total_words}});
}

}  // namespace peld::localsvc

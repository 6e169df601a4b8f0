// The local speech gateway: the gateway's streaming interface on 127.0.0.1, transcribing
// each session's audio with PocketSphinx while it streams, and the user-statistics endpoint
// of its REST interface on the same port (gRPC and plain HTTP/1.1 told apart by their first
// bytes, so one base URL serves both, as with the real gateway).
//
// With an identity service configured, a session or statistics request must carry an ID
// token that service vouches for; each account's usage is counted in the data folder.
// Without one, sessions are anonymous and no statistics are kept.
//
// There is no language model here: a dictation is answered with the recognised words, and
// a wand or agent session, which needs one, with an error.
//
// Nothing a client does can take the gateway's threads or memory without bound: every call
// has a thread of its own, but at most `max_calls` calls are open and each further one is
// refused with an error; a session ends with an error when its start message, its next
// message or its end is overdue; and a client that sends audio faster than it is decoded is
// made to wait (its messages are read only as fast as they are decoded).
#pragma once

#include "loopback_http.h"
#include "recognizer.h"
#include "usage_stats.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace grpc {
class Server;
namespace experimental {
class ExternalConnectionAcceptor;
}
}  // namespace grpc

namespace peld::localsvc {

// Bytes of a call's messages read ahead of its decoder; beyond them the call reads no more
// until the decoder has caught up, and gRPC's flow control makes the client wait.
inline constexpr std::size_t kReadAheadBytes = 256 * 1024;

// The answer to a wand or agent session.
inline constexpr const char* kNoLanguageModel =
    "The local gateway has no language model: the wand and the agent need the real gateway";

struct SpeechGatewayOptions {
  int port = 0;                       // 0: a port the system chooses
  std::string identity_url;           // empty: sessions need no sign-in
  std::filesystem::path data_dir;     // usage figures; empty: none kept
  std::filesystem::path model_dir = default_model_dir();
  std::size_t max_sessions = 4;       // decoders in use at once
  // How long an utterance may be decoded again with its own mean after the stop (see
  // Recognizer); the program waits 10 s for a dictation's answer.
  std::chrono::milliseconds redecode_budget{3'000};
  std::size_t max_calls = 16;         // calls open at once; beyond, refused
  // From the call's opening to its start message.
  std::chrono::milliseconds start_within{10'000};
  // The longest wait for the client's next message (the program sends audio every few
  // milliseconds while the key is held, and ends its half as soon as it has the answer).
  std::chrono::milliseconds silence_limit{15'000};
  // From the start message to the end of the call, and the most audio taken (the program
  // stops listening after 120 s).
  std::chrono::milliseconds longest_session{150'000};
  HttpLimits http;                    // the statistics endpoint's connections
};

class SpeechGateway {
 public:
  // Loads the first decoder, then listens. Throws when either fails.
  explicit SpeechGateway(SpeechGatewayOptions options);
  ~SpeechGateway();
  SpeechGateway(const SpeechGateway&) = delete;
  SpeechGateway& operator=(const SpeechGateway&) = delete;

  int port() const { return http_->port(); }
  std::string url() const;  // "http://127.0.0.1:<port>/"

  class Service;
  class Session;

 private:
  friend class Session;
  HttpReply serve_http(const HttpRequest& req);
  // The account an ID token belongs to, asked of the identity service; nullopt when it
  // does not vouch for the token or cannot be reached.
  std::optional<std::string> account_for(const std::string& id_token) const;
  bool take_call();
  void end_call();

  const SpeechGatewayOptions options_;
  RecognizerPool recognizers_;
  std::unique_ptr<UsageStats> usage_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<LoopbackHttpServer> http_;
  std::mutex m_;
  std::size_t calls_ = 0;
  std::atomic<std::uint64_t> next_session_{1};
};

}  // namespace peld::localsvc

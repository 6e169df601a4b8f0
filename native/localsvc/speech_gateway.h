// The local speech gateway: the gateway's streaming interface on 127.0.0.1, transcribing
// each session's audio with PocketSphinx while it streams, and the user-statistics endpoint
// of its REST interface on the same port (gRPC and plain HTTP/1.1 told apart by their first
// bytes, so one base URL serves both, as with the real gateway).
//
// With an identity service configured, a session or statistics request must carry an ID
// token that service vouches for; each account's usage is counted in the data folder.
// Without one, sessions are anonymous and no statistics are kept. A call's token is read
// from its metadata as it opens: a call without one is refused at once, and one whose token
// is being checked waits outside the calls' bound, in a bound of its own, so that no client
// without a good token holds a place a signed-in user needs. A token the identity service
// could not check (busy, unreachable, slow) is told apart from one it refused: the first is
// an "unavailable" error to try again, never a request to sign in. A token found good is
// remembered, for a few minutes at most and never past its expiry, so that a busy identity
// service does not stop a signed-in user's sessions.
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
#include <map>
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

// The error a session gets when the identity service does not vouch for its token.
inline constexpr const char* kSignInFirst = "Sign in to use the speech gateway";
// The error a session gets when its token could not be checked.
inline constexpr const char* kSignInNotChecked = "The identity service could not check the sign-in; try again";

// ID tokens the identity service said are good, each with its account: at most `capacity`,
// each until its own expiry or `longest` after it was checked, whichever comes first. When
// full, the one that would leave first makes room.
class GoodTokens {
 public:
  using Clock = std::chrono::steady_clock;
  GoodTokens(std::size_t capacity, std::chrono::seconds longest) : capacity_(capacity), longest_(longest) {}

  std::optional<std::string> account(const std::string& token, Clock::time_point now);
  void keep(const std::string& token, std::string uid, std::chrono::seconds expires_in, Clock::time_point now);
  std::size_t size();

 private:
  struct Entry {
    std::string uid;
    Clock::time_point until;
  };
  const std::size_t capacity_;
  const std::chrono::seconds longest_;
  std::mutex m_;
  std::map<std::string, Entry> entries_;
};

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
  // Calls whose token is being checked with the identity service, outside `max_calls`;
  // beyond, refused.
  std::size_t max_checks = 16;
  // Good tokens remembered, and for how long at most (see GoodTokens).
  std::size_t remembered_tokens = 64;
  std::chrono::seconds remember_for{300};
  // The longest wait for the identity service's answer about a token.
  std::chrono::milliseconds check_within{5'000};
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
  // What the identity service says of an ID token (or what it said lately).
  struct TokenCheck {
    enum class Verdict { Good, Refused, Unchecked };
    Verdict verdict = Verdict::Unchecked;
    std::string uid;  // when good
  };
  TokenCheck check_token(const std::string& id_token);
  // The calls' bound and the checks' bound.
  bool take_call();
  void end_call();
  bool take_check();
  void end_check();

  const SpeechGatewayOptions options_;
  RecognizerPool recognizers_;
  std::unique_ptr<UsageStats> usage_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<LoopbackHttpServer> http_;
  GoodTokens good_tokens_;
  std::mutex m_;
  std::size_t calls_ = 0;
  std::size_t checks_ = 0;
  std::atomic<std::uint64_t> next_session_{1};
};

}  // namespace peld::localsvc

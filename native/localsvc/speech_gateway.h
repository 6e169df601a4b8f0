// The local speech gateway: the gateway's streaming interface on 127.0.0.1, transcribing
// each session's audio with PocketSphinx while it streams, and the user-statistics endpoint
// of its REST interface on the same port (gRPC and plain HTTP/1.1 told apart by their first
// bytes, so one base URL serves both, as with the real gateway).
//
// With an identity service configured, a session or statistics request must carry an ID
// token that service vouches for; each account's usage is counted in the data folder.
// Without one, sessions are anonymous and no statistics are kept.
#pragma once

#include "recognizer.h"
#include "usage_stats.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace grpc {
class Server;
namespace experimental {
class ExternalConnectionAcceptor;
}
}  // namespace grpc

namespace peld::localsvc {

struct SpeechGatewayOptions {
  int port = 0;                       // 0: a port the system chooses
  std::string identity_url;           // empty: sessions need no sign-in
  std::filesystem::path data_dir;     // usage figures; empty: none kept
  std::filesystem::path model_dir = default_model_dir();
  std::size_t max_sessions = 4;       // decoders in use at once
};

class SpeechGateway {
 public:
  // Listens at once; the first decoder loads in the background. Throws when it cannot listen.
  explicit SpeechGateway(SpeechGatewayOptions options);
  ~SpeechGateway();
  SpeechGateway(const SpeechGateway&) = delete;
  SpeechGateway& operator=(const SpeechGateway&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>/"

  class Service;
  class Session;

 private:
  friend class Session;
  void accept_loop();
  void route(int fd);
  void serve_http(int fd, std::string head);
  // The account an ID token belongs to, asked of the identity service; nullopt when it
  // does not vouch for the token or cannot be reached.
  std::optional<std::string> account_for(const std::string& id_token) const;

  const SpeechGatewayOptions options_;
  RecognizerPool recognizers_;
  std::unique_ptr<UsageStats> usage_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  int port_ = 0;
  std::thread accept_thread_;
  std::mutex m_;
  std::condition_variable cv_;
  int connections_ = 0;  // connections still being told apart or served as HTTP
  std::atomic<std::uint64_t> next_session_{1};
};

}  // namespace peld::localsvc

// The HTTP/1.1 side of the local services: one request per connection on 127.0.0.1, read
// by a single poll loop and answered by a fixed set of workers.
//
// Reading is where a client can hold a server up, so no worker ever waits for a client's
// bytes: a connection gets a worker only once its whole request is in. Each connection has
// a deadline for its head and one for its body, the head and the body have size bounds
// (checked before the body is read), and the number of open connections is bounded too:
// when it is reached, the connection that has been reading the longest makes room. What
// the workers cannot take (a full queue) is refused at once with 503.
//
// The services' clients are programs on this machine, never web pages; a page in the user's
// browser can still reach 127.0.0.1, so whatever only a browser sends is refused from the
// head alone, before the body is read: a request that names an origin (a browser names the
// page's), one whose Host is not a loopback name with the port listened on (a page on a
// host name made to resolve to 127.0.0.1 names its own host), and one with a body or a
// method other than GET and HEAD whose type is not application/json (the type a page can
// send without asking the service first is never that).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace peld::localsvc {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first header of that (lower-case) name, "" when there is none.
  std::string header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

struct HttpLimits {
  std::size_t workers = 4;            // requests handled at once
  std::size_t queued_requests = 32;   // whole requests waiting for a worker; beyond: 503
  std::size_t open_connections = 64;  // connections being read at once
  std::chrono::milliseconds head_time{10'000};  // from the accept to the end of the head
  std::chrono::milliseconds body_time{10'000};  // from the end of the head to the end of the body
  std::size_t head_bytes = 16 * 1024;
  std::size_t body_bytes = 64 * 1024;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  // The reply to a request refused for what only a browser sends (status 403, 415 or 421
  // and why), in the service's own error format.
  using RefusalReply = std::function<HttpReply(int status, const std::string& message)>;

  // A connection whose first `bytes` bytes `take` accepts is not HTTP/1.1: `take` owns the
  // socket from then on (those bytes have been read from it). Runs on the server's thread,
  // with the listening socket the connection came from.
  struct Diversion {
    std::size_t bytes = 0;
    std::function<bool(int listen_fd, int fd, std::string_view first)> take;
  };

  // Listens on 127.0.0.1 at `port` (0: a port the system chooses) and starts the workers.
  // Throws std::runtime_error when it cannot listen. Without `refusal`, refusals are
  // {"error": message}.
  LoopbackHttpServer(int port, HttpLimits limits, Handler handler, std::optional<Diversion> diversion = std::nullopt,
                     RefusalReply refusal = nullptr);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The reason phrase of a status ("Not Found").
std::string http_reason(int status);

}  // namespace peld::localsvc

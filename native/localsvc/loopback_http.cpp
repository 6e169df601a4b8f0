/*
 * Accepts loopback connections, reads one request from each and sends back the handler's reply. A
 * single loop thread polls, reads, parses and checks; a complete request moves as a Job through a
 * locked queue to a worker, which runs the handler, writes the reply and closes the socket. Each
 * descriptor has one owner at a time: the loop's list, the queue, a worker, or the diversion that
 * took it. Shutdown depends on order: the loop ends first, then the workers, then the requests
 * still queued are closed unanswered.
 */
#include "loopback_http.h"

#include "service_main.h"

#include "core/logging.h"
#include "core/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace peld::localsvc {

namespace {

using Clock = std::chrono::steady_clock;

auto& logger() { return log::target("local_services::http"); }

// How long a worker may take to hand its reply to a client that does not read.
constexpr int kSendTimeoutS = 5;

// What a client can cause with each connection it opens.
OccasionalWarning g_slow("local_services::http", "A client took too long to send its request; connection closed");
OccasionalWarning g_crowded("local_services::http", "Every place for a connection being read is taken: the one reading longest is closed");
OccasionalWarning g_busy("local_services::http", "Every worker is busy and every place in the queue taken: a request refused with 503");
OccasionalWarning g_large("local_services::http", "A request body over the bound refused");
// Ends in a colon because note() is given the request and the reason to add.
OccasionalWarning g_browser("local_services::http", "A request only a browser sends refused: ");

std::string reply_bytes(const HttpReply& r) {
  return "HTTP/1.1 " + std::to_string(r.status) + " " + http_reason(r.status) + "\r\nContent-Type: " + r.content_type +
         "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
}

// The message is put into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters.
HttpReply error_reply(int status, std::string_view message) {
  return HttpReply{status, "{\"error\":\"" + std::string(message) + "\"}", "application/json"};
}

// Best effort on a socket that may not take it all: the client is being turned away.
void send_now(int fd, const std::string& bytes) { (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }

// Gives up silently on an error or when the send timeout set by work() runs out, which shows as a
// negative result. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would
// end the process.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The request line and the headers; false for anything that is not an HTTP/1.x head.
bool parse_head(std::string_view head, HttpRequest& out) {
  // The caller cuts the head before its closing blank line, so the last line has no CRLF and npos
  // here means "up to the end".
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Refuses a missing or empty method or target. For "GET /a?b=1 HTTP/1.1", sp1 is 3 and sp2 is
  // 10, which gives the target "/a?b=1" and the path "/a".
  if (sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1) return false;
  out.method = std::string(line.substr(0, sp1));
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) return false;
  out.path = out.target.substr(0, out.target.find('?'));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    std::string_view h = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (h.empty()) continue;
    const auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // Repeated headers stay separate entries in the order sent, which is what lets count_headers
    // notice a second Host or Content-Type.
    out.headers.emplace_back(text::lower_ascii(h.substr(0, colon)), trim(h.substr(colon + 1)));
  }
  return true;
}

// The media type of a Content-Type value without its parameters, lower-cased.
std::string media_type(std::string_view value) {
  // For example, "Application/JSON; charset=utf-8" gives "application/json".
  return text::lower_ascii(trim(value.substr(0, value.find(';'))));
}

std::size_t count_headers(const HttpRequest& r, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(r.headers.begin(), r.headers.end(), [&](const auto& h) { return h.first == name; }));
}

// Why a request whose head is `request` is not one a program on this machine sends to a
// service listening on `port` (status and message), or nullopt when it is one.
std::optional<std::pair<int, std::string>> refused_from_browser(const HttpRequest& request, int port) {
  // Counted rather than read, so an Origin header with an empty value is refused too.
  if (count_headers(request, "origin") != 0) {
    return std::pair{403, std::string("requests from web pages are refused")};
  }
  const std::string host = text::lower_ascii(request.header("host"));
  bool known_host = false;
  if (count_headers(request, "host") == 1) {
    const std::string suffix = ":" + std::to_string(port);
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
      // With port 8080, "LOCALHOST:8080" passes while "localhost" and "localhost:80" do not. The
      // bare name counts only on port 80, the HTTP default that clients leave out of Host.
      if (host == name + suffix || (port == 80 && host == name)) known_host = true;
    }
  }
  if (!known_host) {
    return std::pair{421, "only 127.0.0.1, localhost and [::1] with port " + std::to_string(port) + " are served here"};
  }
  const std::string length = request.header("content-length");
  // A missing length, "0" and "000" mean no body; anything else counts as one, even text that is
  // not a number, which on_readable rejects later.
  const bool has_body = !request.header("transfer-encoding").empty() || length.find_first_not_of('0') != std::string::npos;
  // A POST needs the JSON type even when its body is empty; a GET or HEAD needs it only with a
  // body.
  if (has_body || (request.method != "GET" && request.method != "HEAD")) {
    if (count_headers(request, "content-type") != 1 || media_type(request.header("content-type")) != "application/json") {
      return std::pair{415, std::string("the body must be JSON, sent as application/json")};
    }
  }
  return std::nullopt;
}

}  // namespace

// A missing header and one with an empty value look the same here; count_headers tells them apart.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

std::string http_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // Keeps the status line well formed for a code not listed above.
    default: return "Status";
  }
}

// The connection list lives inside run() and belongs to the loop thread alone, so it needs no
// lock. The threads meet only in jobs_ and stopping_, both guarded by m_; the limits and callbacks
// are const and set before any thread starts.
class LoopbackHttpServer::Impl {
 public:
  Impl(int port, HttpLimits limits, Handler handler, std::optional<Diversion> diversion, RefusalReply refusal)
      : limits_(limits), handler_(std::move(handler)), diversion_(std::move(diversion)), refusal_(std::move(refusal)) {
    // Non-blocking, so that accept_all can take connections until none is left without stalling
    // the loop.
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    // Lets a restarted service bind its port again while old connections linger in TIME_WAIT.
    if (listen_fd_ >= 0) setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 128) != 0 || pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      // Copied before close_fds, whose close calls may overwrite errno.
      const std::string why = std::strerror(errno);
      close_fds();
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    socklen_t len = sizeof addr;
    // Reads back the port the system chose when 0 was asked for. This must come before the loop
    // starts, because the Host check compares against port_.
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Every thread is made here, so a machine out of threads fails the start, not a request.
    try {
      for (std::size_t i = 0; i < std::max<std::size_t>(1, limits_.workers); ++i) workers_.emplace_back([this] { work(); });
      loop_ = std::thread([this] { run(); });
    } catch (...) {
      // No destructor runs for an object whose constructor throws, and destroying a thread that is
      // still joinable ends the process, so those already started are joined here.
      stop();
      close_fds();
      throw;
    }
  }

  ~Impl() {
    stop();
    close_fds();
  }

  int port() const { return port_; }

 private:
  struct Connection {
    int fd = -1;
    Clock::time_point accepted;
    Clock::time_point deadline;
    // All that was read so far, never trimmed, so that body_at counts from the connection's first
    // byte.
    std::string bytes;
    bool decided = false;  // past the diversion check
    bool head_done = false;
    std::size_t body_at = 0;  // where the body starts in `bytes`
    std::size_t body_length = 0;
    HttpRequest request;
  };
  // Owns the descriptor from queueing until work() closes it, or stop() does for a job no worker
  // took.
  struct Job {
    int fd;
    HttpRequest request;
  };

  void stop() {
    if (wake_fds_[1] >= 0) {
      const char c = 0;
      (void)!write(wake_fds_[1], &c, 1);
    }
    // The loop is the only producer of jobs, so once it is joined the queue can no longer grow.
    if (loop_.joinable()) loop_.join();
    {
      std::lock_guard lk(m_);
      // Set under the lock so that a worker between testing its condition and falling asleep
      // cannot miss the notification.
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
    // No lock is needed now that every thread has ended.
    for (auto& j : jobs_) close(j.fd);
    jobs_.clear();
  }

  void close_fds() {
    for (int* fd : {&listen_fd_, &wake_fds_[0], &wake_fds_[1]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  void run() {
    std::list<Connection> conns;  // in order of acceptance: the front has been reading longest
    std::vector<pollfd> fds;
    // Entry i belongs to fds[i + 2], after the listening socket and the wake pipe. Erasing one
    // list element leaves the iterators to the others valid.
    std::vector<std::list<Connection>::iterator> polled;
    for (;;) {
      fds.clear();
      polled.clear();
      fds.push_back({listen_fd_, POLLIN, 0});
      fds.push_back({wake_fds_[0], POLLIN, 0});
      auto next_deadline = Clock::time_point::max();
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        fds.push_back({it->fd, POLLIN, 0});
        polled.push_back(it);
        next_deadline = std::min(next_deadline, it->deadline);
      }
      int timeout_ms = -1;
      if (next_deadline != Clock::time_point::max()) {
        // Rounded up so that poll does not wake just before the deadline and spin: 2.3 ms left
        // waits 3 ms. A deadline already past gives 0, and one over a minute away is worked out
        // again after 60 s. Without connections the wait stays unlimited at -1.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - Clock::now()).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
      for (std::size_t i = 0; i < polled.size(); ++i) {
        // Hang-ups and socket errors count as well; the read in on_readable then finds out which
        // it is.
        if (fds[i + 2].revents) {
          auto it = polled[i];
          if (!on_readable(*it)) conns.erase(it);
        }
      }
      // Checked after reading, so a request whose last bytes have just arrived is queued rather
      // than answered with 408.
      const auto now = Clock::now();
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->deadline <= now) {
          g_slow.note();
          refuse(it->fd, 408, "request not complete in time");
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      // Accepting comes last because it may drop the front connection, which would leave a
      // dangling iterator in polled.
      if (fds[0].revents) accept_all(conns);
    }
    for (auto& c : conns) close(c.fd);
  }

  void accept_all(std::list<Connection>& conns) {
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // The client gave up before it was accepted; the next one may still be waiting.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) logger().error("Out of file descriptors: a connection waits");
        return;
      }
      // With a limit of 64, the 65th connection pushes out the oldest. The minimum of one
      // guarantees that front() exists.
      if (conns.size() >= std::max<std::size_t>(1, limits_.open_connections)) {
        g_crowded.note();
        refuse(conns.front().fd, 503, "too many connections");
        conns.pop_front();
      }
      Connection c;
      c.fd = fd;
      c.accepted = Clock::now();
      c.deadline = c.accepted + limits_.head_time;
      c.decided = !diversion_ || diversion_->bytes == 0;
      conns.push_back(std::move(c));
    }
  }

  // False once the connection has left the loop (closed, diverted or queued).
  bool on_readable(Connection& c) {
    // The most bytes this stage may hold. The diversion therefore sees exactly the bytes it asked
    // for, and a head bound of 16384 allows 16388 with the blank line. One read per call is
    // enough, since poll reports any remaining data again.
    const std::size_t want = !c.decided ? diversion_->bytes
                             : !c.head_done ? limits_.head_bytes + 4
                                            : c.body_at + c.body_length;
    if (c.bytes.size() < want) {
      char buf[8192];
      const ssize_t n = read(c.fd, buf, std::min(sizeof buf, want - c.bytes.size()));
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      // The client closed or failed before its request was complete, so there is nobody to answer.
      if (n <= 0) {
        close(c.fd);
        return false;
      }
      c.bytes.append(buf, static_cast<std::size_t>(n));
    }
    if (!c.decided) {
      if (c.bytes.size() < diversion_->bytes) return true;
      c.decided = true;
      // If taken, the socket is no longer closed here. If not, the same bytes remain in c.bytes
      // and are parsed as HTTP below.
      if (diversion_->take(listen_fd_, c.fd, c.bytes)) return false;
    }
    if (!c.head_done) {
      const auto end = c.bytes.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (c.bytes.size() > limits_.head_bytes) return refuse(c.fd, 431, "request head too large");
        return true;
      }
      if (end > limits_.head_bytes) return refuse(c.fd, 431, "request head too large");
      if (!parse_head(std::string_view(c.bytes).substr(0, end), c.request)) return refuse(c.fd, 400, "malformed request");
      if (auto why = refused_from_browser(c.request, port_)) {
        g_browser.note(loggable(c.request.method, 32) + " " + loggable(c.request.path, 128) + ": " + why->second);
        return refuse(c.fd, refusal_ ? refusal_(why->first, why->second) : error_reply(why->first, why->second));
      }
      // The end of the body is found from Content-Length alone, so a chunked body could not be
      // delimited.
      if (!c.request.header("transfer-encoding").empty()) return refuse(c.fd, 501, "only bodies with a length are taken");
      const std::string length = c.request.header("content-length");
      std::size_t n = 0;
      if (!length.empty()) {
        auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
        // The whole value must be digits that fit: "12a", "+5" and a number too large for size_t
        // are all malformed.
        if (ec != std::errc() || p != length.data() + length.size()) return refuse(c.fd, 400, "malformed request");
      }
      if (n > limits_.body_bytes) {
        g_large.note(" (" + std::to_string(n) + " bytes)");
        return refuse(c.fd, 413, "request body too large");
      }
      c.head_done = true;
      c.body_at = end + 4;
      c.body_length = n;
      // The body gets its own full allowance, whatever time the head has used.
      c.deadline = Clock::now() + limits_.body_time;
      // Such a client holds its body back until told to go on, so this is sent only once the head
      // has passed its checks.
      if (n > 0 && text::lower_ascii(c.request.header("expect")) == "100-continue") {
        send_now(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
      }
    }
    if (c.bytes.size() < c.body_at + c.body_length) return true;
    // Cuts off anything that arrived behind the declared length.
    c.request.body = c.bytes.substr(c.body_at, c.body_length);
    std::size_t waiting = 0;
    {
      std::lock_guard lk(m_);
      waiting = jobs_.size();
      if (waiting < std::max<std::size_t>(1, limits_.queued_requests)) jobs_.push_back(Job{c.fd, std::move(c.request)});
    }
    // Tests the size seen under the lock, not the queue's current one, because that copy decided
    // whether the job was pushed. Refusing out here keeps the send outside the lock.
    if (waiting >= std::max<std::size_t>(1, limits_.queued_requests)) {
      g_busy.note();
      return refuse(c.fd, 503, "busy, try again");
    }
    // The worker now owns the descriptor; false makes run() drop the Connection without closing
    // it.
    cv_.notify_one();
    return false;
  }

  // Answers an error and closes; false, so that callers can hand it on as "left the loop".
  bool refuse(int fd, int status, std::string_view message) { return refuse(fd, error_reply(status, message)); }
  // Runs on the loop thread, so it must not wait for the client. The descriptor is closed on
  // return, and the caller has to drop its connection.
  bool refuse(int fd, const HttpReply& reply) {
    send_now(fd, reply_bytes(reply));
    close(fd);
    return false;
  }

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
        // Stopping wins over waiting jobs, while a request already in a worker's hands is finished
        // first.
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      HttpReply reply;
      try {
        reply = handler_(job.request);
      } catch (const std::exception& e) {
        logger().error("{} {} failed: {}", job.request.method, text::replace_invalid_utf8(job.request.path), e.what());
        // The client learns only that something failed; the details go to the log.
        reply = error_reply(500, "internal error");
      }
      // The socket was accepted non-blocking for the loop's sake. The send timeout works only on a
      // blocking one, so the flag is cleared first.
      fcntl(job.fd, F_SETFL, fcntl(job.fd, F_GETFL) & ~O_NONBLOCK);
      timeval tv{kSendTimeoutS, 0};
      setsockopt(job.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      send_all(job.fd, reply_bytes(reply));
      close(job.fd);
    }
  }

  const HttpLimits limits_;
  // Several workers may call this at the same time, so the handler has to allow for that.
  const Handler handler_;
  const std::optional<Diversion> diversion_;
  const RefusalReply refusal_;
  // Here and in wake_fds_, -1 means not open, so close_fds can clean up after a start that failed
  // halfway.
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  int port_ = 0;
  std::thread loop_;
  std::vector<std::thread> workers_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
};

LoopbackHttpServer::LoopbackHttpServer(int port, HttpLimits limits, Handler handler, std::optional<Diversion> diversion,
                                       RefusalReply refusal)
    : impl_(std::make_unique<Impl>(port, limits, std::move(handler), std::move(diversion), std::move(refusal))) {}

// Defined here because unique_ptr needs the complete Impl to destroy it. It waits for handlers
// still running, so it must not be called from inside one.
LoopbackHttpServer::~LoopbackHttpServer() = default;

int LoopbackHttpServer::port() const { return impl_->port(); }

}  // namespace peld::localsvc

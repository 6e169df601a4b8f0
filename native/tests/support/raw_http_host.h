// A loopback HTTP host that answers every request with a head the test writes byte for byte
// (a status line of any length, header lines of any size, a Content-Length that lies) and a
// body of any length written from one small buffer, so that the host itself holds no copy of
// what it sends. After the body it closes the connection, or holds it open until the host
// goes away. Each connection has a thread of its own.
#pragma once

#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peld::testing {

struct RawAnswer {
  std::string head;              // status line and header lines, with the blank line that ends them
  std::uint64_t body_bytes = 0;  // of 'x', written after the head
  bool hold = false;             // after the body, keep the connection open and send nothing more
};

class RawHttpHost {
 public:
  explicit RawHttpHost(RawAnswer answer) : answer_(std::move(answer)) {
    const auto listener = listen_on_loopback(16, SOCK_CLOEXEC);
    listen_fd_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RawHttpHost() {
    {
      std::lock_guard lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
  }
  RawHttpHost(const RawHttpHost&) = delete;
  RawHttpHost& operator=(const RawHttpHost&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Request heads read so far.
  bool wait_for_requests(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return requests_ >= count; });
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // shut down
      std::lock_guard lk(m_);
      if (stop_) {
        ::close(fd);
        return;
      }
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  void serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) {
        std::lock_guard lk(m_);
        if (stop_) return;
        continue;
      }
      auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lk(m_);
      ++requests_;
    }
    cv_.notify_all();
    if (!write_all(fd, answer_.head.data(), answer_.head.size())) return;
    static const std::string piece(64 * 1024, 'x');
    for (std::uint64_t left = answer_.body_bytes; left > 0;) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      if (!write_all(fd, piece.data(), n)) return;  // the client hung up
      left -= n;
    }
    if (answer_.hold) {
      std::unique_lock lk(m_);
      cv_.wait(lk, [&] { return stop_; });
    }
  }

  static bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      auto w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  RawAnswer answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  int requests_ = 0;
};

}  // namespace peld::testing

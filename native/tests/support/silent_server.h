// A loopback HTTP host that reads every request and never answers, like a peer behind a
// dead connection. One thread serves every connection, so the test process gains exactly
// one thread however many requests hang on it.
#pragma once

#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peld::testing {

class SilentServer {
 public:
  SilentServer() {
    const auto listener = listen_on_loopback(128, SOCK_CLOEXEC);
    listen_fd_ = listener.fd;
    port_ = listener.port;
    ::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentServer() {
    stop_ = true;
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
    thread_.join();
    for (auto& [fd, buffered] : connections_) ::close(fd);
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Request heads read so far (each one waits for an answer that never comes).
  int requests() const {
    std::lock_guard lk(m_);
    return requests_;
  }
  bool wait_for_requests(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return requests_ >= count; });
  }
  // Connections open now (a client that gave up has closed its own).
  int open_connections() const { return open_.load(); }
  // Closes every connection without a word: the waiting clients see the peer go away.
  void hang_up() {
    hang_up_ = true;
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (auto& [fd, buffered] : connections_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[1].revents) {
        char buf[16];
        [[maybe_unused]] auto n = ::read(wake_[0], buf, sizeof buf);
        if (hang_up_.exchange(false)) {
          for (auto& [fd, buffered] : connections_) ::close(fd);
          connections_.clear();
          open_ = 0;
          continue;
        }
      }
      if (fds[0].revents) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          connections_[c];
          open_ = static_cast<int>(connections_.size());
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buf[4096];
        auto n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          connections_.erase(fds[i].fd);
          open_ = static_cast<int>(connections_.size());
          continue;
        }
        auto& buffered = connections_[fds[i].fd];
        buffered.append(buf, static_cast<std::size_t>(n));
        // Heads only: what a body holds does not matter here.
        for (auto end = buffered.find("\r\n\r\n"); end != std::string::npos; end = buffered.find("\r\n\r\n")) {
          buffered.erase(0, end + 4);
          std::lock_guard lk(m_);
          ++requests_;
          cv_.notify_all();
        }
      }
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> hang_up_{false};
  std::atomic<int> open_{0};
  std::map<int, std::string> connections_;  // fd -> bytes not yet cut into heads
  std::thread thread_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  int requests_ = 0;
};

// Threads of this process now.
inline int thread_count() {
  int n = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

}  // namespace peld::testing

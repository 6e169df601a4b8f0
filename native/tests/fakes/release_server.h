// A loopback stand-in of the release host: plain http on 127.0.0.1, serving whatever the
// test puts at a path and counting the requests per path.
#pragma once

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace peld::testing {

class FakeReleaseServer {
 public:
  FakeReleaseServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++hits_[req.path];
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      res.status = it->second.status;
      if (!it->second.location.empty()) res.set_header("Location", it->second.location);
      res.set_content(it->second.body, it->second.content_type);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake release server: cannot bind a loopback port");
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      loop_ended_ = true;
    });
    // stop() is a no-op until the accept loop runs, so wait for it.
    while (!server_.is_running() && !loop_ended_) std::this_thread::yield();
    if (loop_ended_) {
      thread_.join();
      throw std::runtime_error("fake release server: the accept loop did not start");
    }
  }
  ~FakeReleaseServer() {
    server_.stop();
    thread_.join();
  }
  FakeReleaseServer(const FakeReleaseServer&) = delete;
  FakeReleaseServer& operator=(const FakeReleaseServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void serve(const std::string& path, std::string body, int status = 200,
             std::string content_type = "application/octet-stream") {
    std::lock_guard lock(mutex_);
    replies_[path] = Reply{status, std::move(body), std::move(content_type), {}};
  }

  // A 302 to `location`, with a small body as real hosts send.
  void redirect(const std::string& path, std::string location) {
    std::lock_guard lock(mutex_);
    replies_[path] = Reply{302, "Found. Redirecting to " + location, "text/plain", location};
  }

  int hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

 private:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type;
    std::string location;
  };
  httplib::Server server_;
  int port_ = 0;
  std::atomic<bool> loop_ended_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
};

}  // namespace peld::testing

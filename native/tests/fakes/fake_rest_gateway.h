// A loopback stand-in for the gateway's REST interface: connections, Composio apps, WhatsApp
// pairing, agents, the agent creator and its event stream.
//
// It is written on plain sockets rather than an HTTP library so that it sees a request as it
// came: the method, the raw target, the header lines in their order, the body. Every route
// answers a small in-memory gateway by default; a test (or the --script of the program) sets
// canned replies per method and path instead: any status and body, an HTML error page, a
// delay before the head, a connection held open without an answer, or a chunked body cut
// where the test chooses, optionally dropped before its end.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace peld::testing {

struct RestRecord {
  std::string method;
  std::string target;  // as sent: path and query, nothing decoded
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string path() const { return target.substr(0, target.find('?')); }
  // The first header of that name (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

struct RestChunk {
  std::string bytes;
  int delay_ms = 0;  // before this piece is written
  int repeat = 1;    // written this many times over (a long stream from one small piece)
};

struct CannedReply {
  int status = 200;
  std::string reason;  // on the status line; "Whatever" when empty (the client has its own table)
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // more header lines (Location ...)
  int delay_ms = 0;            // before the head
  bool never_answer = false;   // hold the connection open, answer nothing
  // A chunked body written piece by piece (each piece one chunk of the transfer coding, sent on
  // its own); `body` is then ignored.
  std::optional<std::vector<RestChunk>> chunks;
  bool drop = false;  // with chunks: close the connection instead of ending the body
  bool stay_open = false;  // with chunks: after the last piece, send nothing more until stopped
};

// A reply read from JSON: {"status", "reason", "content_type", "body" (a text, or any JSON
// value written compactly), "headers" {name: value}, "delay_ms", "never_answer",
// "chunks" [{"data", "delay_ms", "repeat"}], "drop", "stay_open"}.
CannedReply canned_reply_from_json(const nlohmann::json& j);

class FakeRestGateway {
 public:
  explicit FakeRestGateway(std::string host = "127.0.0.1", int port = 0);
  ~FakeRestGateway();
  FakeRestGateway(const FakeRestGateway&) = delete;
  FakeRestGateway& operator=(const FakeRestGateway&) = delete;

  std::string url() const;  // http://host:port, no trailing slash
  int port() const { return port_; }

  // Replies for a method and a path (the target without its query). A reply set with
  // `times` is used that many times, then the route falls back to what it answered before.
  void set_reply(const std::string& method, const std::string& path, CannedReply reply, int times = -1);
  void clear_replies();

  std::vector<RestRecord> requests() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_requests();
  // Called with every request as it is recorded (the program prints them).
  void on_request(std::function<void(const RestRecord&)> f);

  void stop();

 private:
  struct Scripted {
    CannedReply reply;
    int times;
  };
  void accept_loop();
  void serve(int fd);
  CannedReply answer(const RestRecord& r);
  CannedReply default_reply(const RestRecord& r);
  void write_reply(int fd, const CannedReply& reply);
  bool sleep_unless_stopped(int ms);

  std::string host_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::set<int> open_fds_;
  std::vector<RestRecord> requests_;
  std::map<std::pair<std::string, std::string>, std::deque<Scripted>> scripted_;
  std::function<void(const RestRecord&)> on_request_;

  // The default gateway's state.
  std::map<std::string, bool> services_;  // service name -> connected
  std::map<std::string, bool> composio_;  // app name -> connected
  nlohmann::json agents_ = nlohmann::json::array();
  std::map<std::string, nlohmann::json> executions_;  // agent id -> list
  int next_id_ = 1;
};

}  // namespace peld::testing

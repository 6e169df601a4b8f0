/*
 * Answers HTTP/1.1 requests over plain sockets, with one thread and one request per connection.
 * The accept loop hands a connection to serve, which reads and records the request, asks answer
 * for a reply and sends it through write_reply. Replies set by a test come first; otherwise
 * default_reply acts as a small backend that keeps its services, agents and runs in memory. m_
 * guards the records, scripted replies, backend state, open sockets and worker list, and cv_
 * signals both new requests and the stop that ends all waits.
 */
#include "fake_rest_gateway.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace peld::testing {

namespace {

using nlohmann::json;

std::string lower(std::string_view s) {
  std::string out(s);
  // Goes through unsigned char because tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// send may accept only part of the data, so it repeats until nothing is left. MSG_NOSIGNAL turns a
// connection closed by the client into a false result instead of a SIGPIPE that would end the
// process.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Skips the leading slash: "/api/agents/x" gives "api", "agents" and "x". A trailing slash adds an
// empty last part, which counts towards the length that default_reply checks.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

CannedReply json_reply(const json& body, int status = 200) {
  CannedReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

CannedReply not_found() {
  CannedReply r;
  r.status = 404;
  r.content_type = "text/html; charset=utf-8";
  r.body = "<!DOCTYPE html><html><body><h1>404 Not Found</h1></body></html>";
  return r;
}

// Returns the text as sent, without percent-decoding. A missing key and an empty value both give
// an empty string. Only whole keys match: looking for "phone" does not find "telephone=5".
std::string query_value(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string query = target.substr(q + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    auto item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return {};
}

}  // namespace

// Names are compared without regard to case, as HTTP requires, and the first match wins.
std::optional<std::string> RestRecord::header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return std::nullopt;
}

CannedReply canned_reply_from_json(const json& j) {
  CannedReply r;
  r.status = j.value("status", 200);
  r.reason = j.value("reason", "");
  r.content_type = j.value("content_type", "application/json");
  // A string body is sent as it is, without quotes; any other JSON value is sent in its serialised
  // form, so {"a":1} goes out as that text.
  if (auto b = j.find("body"); b != j.end()) r.body = b->is_string() ? b->get<std::string>() : b->dump();
  if (auto h = j.find("headers"); h != j.end() && h->is_object()) {
    for (auto& [k, v] : h->items()) r.headers.emplace_back(k, v.get<std::string>());
  }
  r.delay_ms = j.value("delay_ms", 0);
  r.never_answer = j.value("never_answer", false);
  if (auto c = j.find("chunks"); c != j.end() && c->is_array()) {
    // Created even for an empty array, because the presence of chunks, not their number, makes
    // write_reply use chunked encoding.
    r.chunks.emplace();
    for (auto& piece : *c) {
      r.chunks->push_back({piece.value("data", ""), piece.value("delay_ms", 0), piece.value("repeat", 1)});
    }
  }
  r.drop = j.value("drop", false);
  r.stay_open = j.value("stay_open", false);
  return r;
}

// Binds and listens before the acceptor thread starts, so a client can connect as soon as the
// constructor returns, and a failure throws while there is no thread to clean up.
FakeRestGateway::FakeRestGateway(std::string host, int port) : host_(std::move(host)) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* ai = nullptr;
  // AI_NUMERICHOST rules out name lookup, so "localhost" has to be replaced by a literal address.
  std::string lookup = host_ == "localhost" ? "127.0.0.1" : host_;
  if (getaddrinfo(lookup.c_str(), std::to_string(port).c_str(), &hints, &ai) != 0 || !ai) {
    throw std::runtime_error("fake REST gateway: bad host " + host_);
  }
  listen_fd_ = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(listen_fd_, 64) != 0) {
    freeaddrinfo(ai);
    ::close(listen_fd_);
    throw std::runtime_error("fake REST gateway: cannot listen on " + host_ + ": " + std::strerror(errno));
  }
  freeaddrinfo(ai);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Reads the port back, since with port 0 the system chose it. The field to read depends on the
  // address family.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeRestGateway::~FakeRestGateway() { stop(); }

std::string FakeRestGateway::url() const {
  bool v6 = host_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void FakeRestGateway::stop() {
  // Only the first caller does the work; the destructor may come here after an explicit stop().
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // Joined before the workers are collected, so no new worker can be added afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(m_);
    // Shuts the sockets down to wake workers blocked in recv or send, but leaves closing to each
    // worker's finish.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // stopping_ was set before m_ was taken above, so a worker either sees it when testing its
  // condition or is already waiting and gets this wake-up.
  cv_.notify_all();
  // Joined without m_, which the workers need in order to finish.
  for (auto& t : workers) t.join();
}

// The newest reply goes to the front. A negative times drops the earlier ones and stays in force;
// a positive one is used that often and then uncovers what lies behind it. A lasting A followed by
// B with times 2 gives B, B, then A.
void FakeRestGateway::set_reply(const std::string& method, const std::string& path, CannedReply reply, int times) {
  std::lock_guard lk(m_);
  auto& q = scripted_[{method, path}];
  if (times < 0) q.clear();
  q.push_front({std::move(reply), times});
}

void FakeRestGateway::clear_replies() {
  std::lock_guard lk(m_);
  scripted_.clear();
}

std::vector<RestRecord> FakeRestGateway::requests() const {
  std::lock_guard lk(m_);
  return requests_;
}

// Counts everything recorded since the last clear_requests, including requests that came before
// this call.
bool FakeRestGateway::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= count; });
}

void FakeRestGateway::clear_requests() {
  std::lock_guard lk(m_);
  requests_.clear();
}

void FakeRestGateway::on_request(std::function<void(const RestRecord&)> f) {
  std::lock_guard lk(m_);
  on_request_ = std::move(f);
}

void FakeRestGateway::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int one = 1;
    // Sends small writes at once, so the pauses scripted between chunks are not blurred by the
    // system gathering data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lk(m_);
    // Tested again under the lock, so a connection accepted just as stop() begins is closed
    // instead of getting a worker.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Registered before the worker starts, so that stop() can reach the socket from the outset.
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Returns true after the full pause and false as soon as the gateway is stopping, in which case
// callers give up the reply.
bool FakeRestGateway::sleep_unless_stopped(int ms) {
  std::unique_lock lk(m_);
  return !cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping_.load(); });
}

void FakeRestGateway::serve(int fd) {
  std::string data;
  char buf[16384];
  // Every exit from serve goes through here. Removal and close happen under one lock, so stop()
  // can't shut down a descriptor number that has already been closed and reused.
  auto finish = [&] {
    std::lock_guard lk(m_);
    open_fds_.erase(fd);
    ::close(fd);
  };
  std::size_t head_end;
  // The head may arrive in several pieces, and the last piece may already hold the start of the
  // body, which is picked up further down.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return finish();
    data.append(buf, static_cast<std::size_t>(n));
  }
  RestRecord rec;
  std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  // A request line needs two separate spaces: "GET /a HTTP/1.1" gives method "GET" and target
  // "/a". With fewer, the connection is closed without a reply.
  if (sp1 == std::string::npos || sp2 == sp1) return finish();
  rec.method = request_line.substr(0, sp1);
  rec.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    // The last header has no line break of its own here, because head was cut before the blank
    // line.
    if (end == std::string::npos) end = head.size();
    auto line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      rec.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = end + 2;
  }
  std::size_t length = 0;
  // Without this header the length stays 0 and the request is recorded with an empty body.
  if (auto cl = rec.header("Content-Length")) length = std::stoul(*cl);
  rec.body = data.substr(head_end + 4);
  while (rec.body.size() < length) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    // If the client closes early, the shorter body is still recorded and answered.
    if (n <= 0) break;
    rec.body.append(buf, static_cast<std::size_t>(n));
  }
  rec.body.resize(std::min(rec.body.size(), length));

  std::function<void(const RestRecord&)> hook;
  CannedReply reply;
  {
    // Recording and choosing the reply share one lock, so changes to the in-memory backend happen
    // in the same order as the recorded requests.
    std::lock_guard lk(m_);
    requests_.push_back(rec);
    hook = on_request_;
    reply = answer(rec);
  }
  cv_.notify_all();
  // Runs without m_, so it may call requests(), and before the reply is written, so a client
  // holding a reply knows the callback has returned.
  if (hook) hook(rec);
  if (reply.never_answer) {
    std::unique_lock lk(m_);
    // Holds the connection open until stop(), even if the client has given up by then.
    cv_.wait(lk, [&] { return stopping_.load(); });
    lk.unlock();
    return finish();
  }
  if (reply.delay_ms > 0 && !sleep_unless_stopped(reply.delay_ms)) return finish();
  write_reply(fd, reply);
  finish();
}

// Sends either a body with its length or, when chunks is set, a chunked body. "Connection: close"
// is announced because serve handles one request and then closes the socket.
void FakeRestGateway::write_reply(int fd, const CannedReply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + (reply.reason.empty() ? "Whatever" : reply.reason) +
                     "\r\n";
  if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
  for (auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  head += "Connection: close\r\n";
  if (!reply.chunks) {
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    write_all(fd, head + reply.body);
    return;
  }
  head += "Transfer-Encoding: chunked\r\n\r\n";
  if (!write_all(fd, head)) return;
  for (auto& piece : *reply.chunks) {
    // The pause comes before the test for an empty piece, so a piece without bytes serves as a
    // pure delay.
    if (piece.delay_ms > 0 && !sleep_unless_stopped(piece.delay_ms)) return;
    if (piece.bytes.empty()) continue;  // an empty chunk would end the body
    char size[32];
    // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", piece.bytes.size());
    const std::string chunk = size + piece.bytes + "\r\n";
    for (int i = 0; i < piece.repeat; ++i) {
      if (!write_all(fd, chunk)) return;
    }
  }
  // Leaves out the closing chunk, so when serve closes the socket the client sees a body that was
  // cut off.
  if (reply.drop) return;
  // The body is left unfinished and the connection open until stop(), as with a live stream that
  // has gone quiet.
  if (reply.stay_open) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return stopping_.load(); });
    return;
  }
  write_all(fd, "0\r\n\r\n");
}

// Must be called with m_ held, as serve does; both the scripted replies and the state behind
// default_reply depend on it.
CannedReply FakeRestGateway::answer(const RestRecord& r) {
  auto it = scripted_.find({r.method, r.path()});
  if (it != scripted_.end() && !it->second.empty()) {
    auto& front = it->second.front();
    // Copied before the count goes down, because pop_front destroys the entry that front refers
    // to.
    CannedReply reply = front.reply;
    if (front.times > 0 && --front.times == 0) it->second.pop_front();
    return reply;
  }
  return default_reply(r);
}

// A small gateway of its own: services connect once their authorisation address is fetched
// (or, for WhatsApp, once a pairing code was given), agents live in memory.
CannedReply FakeRestGateway::default_reply(const RestRecord& r) {
  auto parts = split_path(r.path());
  // Parsing without exceptions gives a discarded value for an empty or malformed body, so the
  // branches below test is_object() before using it.
  auto body = json::parse(r.body, nullptr, false);
  const auto& m = r.method;
  auto n = parts.size();
  // Gives an empty string past the end, so parts can be compared without checking the length
  // first.
  auto at = [&](std::size_t i) -> std::string { return i < n ? parts[i] : std::string(); };

  // Fetching the address is what connects a service; the endpoints that hand it out leave it
  // unconnected. "/authorize/composio/LINEAR" marks the app LINEAR, while "/authorize/calendar"
  // marks the service calendar.
  if (at(0) == "authorize" && m == "GET" && n >= 2) {
    if (at(1) == "composio" && n == 3) {
      composio_[at(2)] = true;
    } else {
      services_[at(1)] = true;
    }
    CannedReply page;
    page.content_type = "text/html; charset=utf-8";
    page.body = "<!DOCTYPE html><html><body>Connected. You can close this window.</body></html>";
    return page;
  }
  if (at(0) != "api") return not_found();

  if (at(1) == "integrations") {
    if (at(2) == "composio") {
      std::string app = body.is_object() && body.contains("app") && body["app"].is_string() ? body["app"].get<std::string>() : "";
      if (at(3) == "connect" && m == "POST") {
        // Adds the app only if it is unknown, so asking again does not disconnect one already
        // connected.
        composio_.try_emplace(app, false);
        return json_reply({{"url", url() + "/authorize/composio/" + app}, {"connection_id", "conn-" + app}});
      }
      if (at(3) == "disconnect" && m == "POST") {
        composio_[app] = false;
        return json_reply({{"disconnected", true}});
      }
      if (at(3) == "apps" && m == "GET") {
        json apps = json::array();
        for (const char* name : {"DISCORD", "LINEAR", "TRELLO"}) composio_.try_emplace(name, false);
        for (auto& [name, connected] : composio_) apps.push_back({{"name", name}, {"connected", connected}});
        return json_reply({{"apps", apps}});
      }
    }
    if (at(2) == "whatsapp" && m == "POST") {
      if (at(3) == "qr") {
        return json_reply({{"event", "qr"}, {"qr_image", "data:image/png;base64,iVBORw0KGgo="}, {"error", nullptr}});
      }
      if (at(3) == "pair-phone") {
        // The failure is told in the body; the HTTP status stays 200.
        if (query_value(r.target, "phone").empty()) return json_reply({{"event", "error"}, {"error", "phone is required"}});
        services_["whatsapp"] = true;
        return json_reply({{"event", "code"}, {"code", "PELD-1234"}, {"error", nullptr}});
      }
    }
    if (n == 4 && at(3) == "auth" && m == "POST") return json_reply({{"url", url() + "/authorize/" + at(2)}});
    // An unknown service reads as not connected, and the lookup adds it, so it then shows up in
    // the accounts list.
    if (n == 4 && at(3) == "status" && m == "GET") return json_reply({{"connected", services_[at(2)]}});
    if (n == 4 && at(3) == "disconnect" && m == "POST") {
      services_[at(2)] = false;
      return json_reply({{"disconnected", true}});
    }
    return not_found();
  }

  if (at(1) == "oauth" && at(2) == "accounts" && m == "GET") {
    json accounts = json::array();
    for (auto& [service, connected] : services_) accounts.push_back({{"service", service}, {"connected", connected}});
    return json_reply(accounts);
  }

  if (at(1) == "agents") {
    // The pointer leads into agents_ and is good only until an agent is added or removed.
    auto find = [&](const std::string& id) -> json* {
      for (auto& a : agents_) {
        if (a.value("id", "") == id) return &a;
      }
      return nullptr;
    };
    if (n == 2 && m == "GET") return json_reply(agents_);
    // Has to come before the lookup by id, which would take "generate" for an agent's id and
    // answer 404.
    if (n == 3 && at(2) == "generate" && m == "POST") {
      json agent = body.is_object() ? body : json::object();
      // A preview: nothing is stored and no id is used up.
      if (agent.value("generate_only", false)) {
        return json_reply({{"system_prompt", "You are " + agent.value("name", "an agent") + "."},
                           {"user_prompt_template", agent.value("description", "")},
                           {"tool_categories", agent.value("tool_categories", json::array())}});
      }
      // Agents, runs and creator sessions share one counter, so if an agent gets 5, a run started
      // next is "exec-6".
      agent["id"] = "agent-" + std::to_string(next_id_++);
      agent["status"] = "active";
      agent["stats"] = {{"run_count", 0}, {"total_tool_calls", 0}, {"last_run_duration_ms", 0}, {"consecutive_failures", 0}};
      agents_.push_back(agent);
      return json_reply(agent, 201);
    }
    json* agent = find(at(2));
    if (!agent) return json_reply({{"error", "Agent not found"}}, 404);
    if (n == 3 && m == "GET") return json_reply(*agent);
    if (n == 3 && m == "PUT") {
      // Replaces only the top-level keys that were sent: a body of {"name":"x"} leaves the other
      // fields alone.
      if (body.is_object()) agent->update(body);
      return json_reply(*agent);
    }
    if (n == 3 && m == "DELETE") {
      auto id = at(2);
      agents_.erase(std::remove_if(agents_.begin(), agents_.end(), [&](const json& a) { return a.value("id", "") == id; }),
                    agents_.end());
      return json_reply({{"deleted", true}});
    }
    if (n == 4 && (at(3) == "pause" || at(3) == "resume") && m == "POST") {
      (*agent)["status"] = at(3) == "pause" ? "paused" : "active";
      return json_reply(*agent);
    }
    auto& runs = executions_[at(2)];
    // The first use of an agent's entry finds null; making it an array lets the list endpoint
    // answer [] instead of null.
    if (!runs.is_array()) runs = json::array();
    if (n == 4 && at(3) == "execute" && m == "POST") {
      json run = {{"id", "exec-" + std::to_string(next_id_++)},
                  {"status", "completed"},
                  {"started_at", "2026-01-01T08:00:00Z"},
                  {"final_text", "Done."}};
      // Inserted at the front, so the list shows the newest run first.
      runs.insert(runs.begin(), run);
      (*agent)["stats"]["run_count"] = (*agent)["stats"].value("run_count", 0) + 1;
      return json_reply({{"execution_id", run["id"]}});
    }
    if (n == 4 && at(3) == "executions" && m == "GET") return json_reply(runs);
    if (n == 5 && at(3) == "executions" && m == "GET") {
      for (auto& run : runs) {
        if (run.value("id", "") == at(4)) return json_reply(run);
      }
      return json_reply({{"error", "Execution not found"}}, 404);
    }
    return not_found();
  }

  if (at(1) == "creator") {
    if (n == 3 && at(2) == "start" && m == "POST") return json_reply({{"session_id", "creator-" + std::to_string(next_id_++)}});
    if (n == 3 && (at(2) == "message" || at(2) == "resume") && m == "POST") return json_reply({{"ok", true}});
    if (n == 4 && at(2) == "sessions" && m == "GET") return json_reply({{"id", at(3)}, {"events", json::array()}});
    if (n == 5 && at(2) == "sessions" && at(4) == "messages" && m == "GET") return json_reply(json::array());
    if (n == 4 && at(3) == "stream" && m == "GET") {
      CannedReply stream;
      stream.content_type = "text/event-stream";
      json ask = {{"action", "ask_user"},
                  {"text", "What should the agent do?"},
                  {"tool_args", {{"options", {"Summarize my inbox every morning", "Something else"}}}}};
      // Each event ends with a blank line, as server-sent events require. The first goes out at
      // once and the question follows 200 ms later.
      stream.chunks = std::vector<RestChunk>{{"data: {\"action\":\"thinking\",\"text\":\"\"}\n\n", 0},
                                             {"data: " + ask.dump() + "\n\n", 200}};
      // Without this the closing chunk would tell the client that the stream had ended right after
      // the question.
      stream.stay_open = true;
      return stream;
    }
  }
  return not_found();
}

}  // namespace peld::testing

#include "core/http.h"

#include "core/logging.h"
#include "core/text.h"

#include <asio/executor_work_guard.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>

namespace peld::http {

namespace {

constexpr int kMaxRedirects = 5;

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "scheme://host:port" of an absolute URL, lower-cased, the port spelled out; empty when it
// does not parse.
std::string origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  std::string out;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = text::lower_ascii(scheme) + "://" + text::lower_ascii(host) + ":" + port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return out;
}

// A Location value resolved against the URL it answered; nullopt when it does not parse.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Any scheme parses here, so that the scheme check below sees what the server named.
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* full = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return std::nullopt;
  std::string out(full);
  curl_free(full);
  return out;
}

bool scheme_allowed(const std::string& url, bool https_only) {
  auto colon = url.find("://");
  if (colon == std::string::npos) return false;
  auto scheme = text::lower_ascii(std::string_view(url).substr(0, colon));
  return scheme == "https" || (!https_only && scheme == "http");
}

bool header_named(const std::pair<std::string, std::string>& h, std::string_view lower) {
  return text::lower_ascii(h.first) == lower;
}

// One transfer and every hop of its redirects. Owned by the engine while it runs; only the
// network thread touches it until `finished` has been called.
struct Transfer {
  explicit Transfer(Request r) : req(std::move(r)) {}
  Request req;

  // The current hop.
  std::string method, url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::string first_origin;
  int redirects = 0;

  CURL* handle = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Response resp;
  bool aborted = false;        // on_data asked to stop
  std::size_t body_bytes = 0;    // of the current hop
  std::size_t header_bytes = 0;  // of the current hop, 1xx heads included
  bool body_over_bound = false;
  bool head_over_bound = false;
  bool head_reported = false;
  bool head_complete = false;  // the blank line after the latest response's header lines
  bool hop_redirect = false;   // the latest head is a redirect that will be followed
  bool too_many_redirects = false;
  bool idle_expired = false;
  bool cancelled = false;
  bool done = false;
  std::string next_url;
  curl_off_t moved = -1;  // bytes moved either way at the last activity
  Clock::time_point started = Clock::now();
  Clock::time_point last_activity = started;
  std::unique_ptr<asio::steady_timer> watch;  // cancel flag and idle limit

  Result result;
  std::function<void()> finished;  // on the network thread, once, when `result` is final
};

void report_head(Transfer* t) {
  if (t->head_reported) return;
  t->head_reported = true;
  if (!t->req.on_response) return;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  t->req.on_response(status, t->resp.headers);
}

size_t on_body(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  t->last_activity = Clock::now();
  // Counted before anything is kept or handed on: the piece that crosses the bound is
  // nobody's either, and returning short stops the transfer here.
  if (len > t->req.max_body_bytes - t->body_bytes) {
    t->body_over_bound = true;
    return 0;
  }
  t->body_bytes += len;
  if (t->hop_redirect || t->too_many_redirects) return len;  // a redirect's own body is nobody's
  report_head(t);
  if (t->req.on_data) {
    if (!t->req.on_data(std::string_view(p, len))) {
      t->aborted = true;
      return 0;
    }
  } else {
    t->resp.body.append(p, len);
  }
  return len;
}

// Decides at the end of a head whether it is a redirect to follow.
void on_head_end(Transfer* t) {
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (!t->req.follow_redirects || !is_redirect(status)) return;
  auto location = header_value(t->resp, "location");
  if (location.empty()) return;
  auto target = resolve_location(t->url, location);
  if (!target || !scheme_allowed(*target, t->req.https_only)) return;  // not taken: the answer stands
  if (t->redirects >= kMaxRedirects) {
    t->too_many_redirects = true;
    return;
  }
  t->hop_redirect = true;
  t->next_url = std::move(*target);
}

// A Content-Length above the request's bound: the body is refused before it is read. A 1xx,
// 204 or 304 carries no body whatever it announces.
bool announces_too_much(Transfer* t) {
  if (t->req.max_body_bytes == kNoBodyBound) return false;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status == 204 || status == 304) return false;
  auto length = header_value(t->resp, "content-length");
  if (length.empty()) return false;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  // Too many digits for the counter is too much as well.
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && end == length.data() + length.size() && n > t->req.max_body_bytes;
}

size_t on_header(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, size * n);
  t->last_activity = Clock::now();
  // libcurl refuses a single line past its own limit before this sees it (see finish); the
  // whole head is bounded here.
  t->header_bytes += line.size();
  if (t->header_bytes > kMaxHeaderBytes) {
    t->head_over_bound = true;
    return 0;
  }
  if (line.rfind("HTTP/", 0) == 0) {
    t->resp.headers.clear();  // a new response (100 Continue)
    t->head_complete = false;
  }
  if (line == "\r\n" || line == "\n") {
    t->head_complete = true;
    on_head_end(t);
    if (announces_too_much(t)) {
      t->body_over_bound = true;
      return 0;
    }
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = text::lower_ascii(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    t->resp.headers.emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

int on_progress(void* ud, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(ud);
  if (dlnow + ulnow != t->moved) {
    t->moved = dlnow + ulnow;
    t->last_activity = Clock::now();
  }
  if (t->req.on_progress && !t->hop_redirect) {
    t->req.on_progress(static_cast<size_t>(dlnow), static_cast<size_t>(dltotal));
  }
  return 0;
}

// The options of the current hop on the transfer's handle.
void configure_hop(Transfer* t) {
  CURL* c = t->handle;
  const Request& req = t->req;
  curl_slist_free_all(t->header_list);
  t->header_list = nullptr;
  bool has_content_type = false;
  for (auto& [k, v] : t->headers) {
    t->header_list = curl_slist_append(t->header_list, (k + ": " + v).c_str());
    if (text::lower_ascii(k) == "content-type") has_content_type = true;
  }
  // The request carries the caller's headers only: no form content type that the caller did
  // not name, no "Expect: 100-continue" round trip.
  if (t->body || t->method == "POST") {
    if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    t->header_list = curl_slist_append(t->header_list, "Expect:");
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(c, CURLOPT_URL, t->url.c_str());

  if (req.timeout_ms > 0) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->started).count();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(1, req.timeout_ms - static_cast<long>(elapsed)));
  } else {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
  }

  // A body goes out as curl's POST data whatever the method (a GET may carry one too); a POST
  // without a body sends an empty one rather than reading the standard input.
  static const std::string kEmpty;
  const std::string* body = t->body ? &*t->body : (t->method == "POST" ? &kEmpty : nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);  // clears what an earlier hop set
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    if (t->method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, t->method.c_str());
  } else if (t->method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, t->method.c_str());
  }
}

// The request the redirect of the current hop leads to.
void take_redirect(Transfer* t) {
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  ++t->redirects;
  t->url = std::move(t->next_url);
  if (status == 303 || ((status == 301 || status == 302) && t->method == "POST")) {
    if (t->method != "HEAD") t->method = "GET";
    t->body.reset();
    std::erase_if(t->headers, [](auto& h) { return text::lower_ascii(h.first).rfind("content-", 0) == 0; });
  }
  if (origin_of(t->url) != t->first_origin) {
    std::erase_if(t->headers, [](auto& h) { return header_named(h, "authorization") || header_named(h, "cookie"); });
  }
  t->resp = Response{};
  t->head_reported = t->head_complete = t->hop_redirect = false;
  t->moved = -1;
  t->body_bytes = t->header_bytes = 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The multi handle and the thread whose asio loop watches its sockets and its timer.
class Engine {
 public:
  Engine() : work_(asio::make_work_guard(io_)), timer_(io_) {
    global_init();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::socket_cb);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::timer_cb);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "peld-net");
      io_.run();
    });
    thread_id_ = thread_.get_id();
  }

  void start(std::shared_ptr<Transfer> t) {
    watch_quitting();
    if (stopped_.load()) {
      t->result.error = "the program is quitting";
      t->result.cancelled = true;
      t->done = true;
      t->finished();
      return;
    }
    asio::post(io_, [this, t = std::move(t)]() mutable { begin(std::move(t)); });
  }

  // Stops a transfer that has not ended yet; it finishes as cancelled.
  void abort(std::shared_ptr<Transfer> t) {
    asio::post(io_, [this, t = std::move(t)] {
      if (t->done) return;
      t->cancelled = true;
      finish(t.get(), CURLE_ABORTED_BY_CALLBACK);
    });
  }

  bool on_network_thread() const { return std::this_thread::get_id() == thread_id_; }
  bool stopped() const { return stopped_.load(); }

 private:
  struct Watch {
    explicit Watch(asio::io_context& io) : sd(io) {}
    asio::posix::stream_descriptor sd;
    int what = 0;
    bool reading = false, writing = false;  // a wait is out
    bool removed = false;
  };

  // Quitting first cancels the tasks (their transfers stop here), then stops this loop. A
  // program without a runtime (a local service making plain blocking requests) starts none
  // for it: the loop then ends with the process. Looked at with each request, as the runtime
  // may be started after the first one.
  void watch_quitting() {
    if (quit_hooked_.load()) return;
    auto* rt = started_runtime();
    if (!rt || quit_hooked_.exchange(true)) return;
    rt->at_shutdown([this] { stop(); });
  }

  void stop() {
    if (stopped_.exchange(true)) return;
    // Transfers still here belong to no task any more, but a plain thread may wait for one
    // in request(): each ends as cancelled, which also closes its connection.
    asio::post(io_, [this] {
      while (!running_.empty()) {
        auto* t = running_.begin()->first;
        t->cancelled = true;
        finish(t, CURLE_ABORTED_BY_CALLBACK);
      }
      work_.reset();
      io_.stop();
    });
    auto joined = std::make_shared<std::promise<void>>();
    auto ended = joined->get_future();
    std::thread([this, joined] {
      thread_.join();
      joined->set_value();
    }).detach();
    if (ended.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) {
      log::target("peld").warn("The network thread did not stop in time");
    }
  }

  void begin(std::shared_ptr<Transfer> t) {
    auto* raw = t.get();
    raw->method = raw->req.method;
    raw->url = raw->req.url;
    raw->headers = raw->req.headers;
    raw->body = raw->req.body;
    raw->first_origin = origin_of(raw->url);
    CURL* c = curl_easy_init();
    if (!c) {
      raw->result.error = "failed to create an HTTP handle";
      raw->result.no_handle = true;
      raw->done = true;
      raw->finished();
      return;
    }
    raw->handle = c;
    curl_easy_setopt(c, CURLOPT_PRIVATE, raw);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, raw->errbuf);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, raw->req.connect_timeout_ms);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, raw);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, raw);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    const char* protocols = raw->req.https_only ? "https" : "http,https";
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, raw);
    configure_hop(raw);
    running_.emplace(raw, t);
    if (raw->req.cancel || raw->req.idle_timeout_ms > 0) {
      raw->watch = std::make_unique<asio::steady_timer>(io_);
      arm_watch(t);
    }
    add(raw);
  }

  void add(Transfer* t) {
    if (auto rc = curl_multi_add_handle(multi_, t->handle); rc != CURLM_OK) {
      std::snprintf(t->errbuf, sizeof t->errbuf, "%s", curl_multi_strerror(rc));
      finish(t, CURLE_FAILED_INIT);
    }
  }

  // The cancel flag is looked at ten times a second; the idle limit is kept to the millisecond.
  // The wait holds the transfer weakly: a wait that has already expired when the transfer
  // ends still runs, after the transfer may be gone.
  void arm_watch(const std::shared_ptr<Transfer>& shared) {
    Transfer* t = shared.get();
    auto next = Clock::time_point::max();
    if (t->req.cancel) next = Clock::now() + std::chrono::milliseconds(100);
    if (t->req.idle_timeout_ms > 0) {
      next = std::min(next, t->last_activity + std::chrono::milliseconds(t->req.idle_timeout_ms));
    }
    t->watch->expires_at(next);
    t->watch->async_wait([this, weak = std::weak_ptr<Transfer>(shared)](const asio::error_code& ec) {
      if (ec) return;
      auto t = weak.lock();
      if (!t || t->done) return;
      if (t->req.cancel && t->req.cancel->load()) {
        t->cancelled = true;
        finish(t.get(), CURLE_ABORTED_BY_CALLBACK);
        return;
      }
      if (t->req.idle_timeout_ms > 0 &&
          Clock::now() - t->last_activity >= std::chrono::milliseconds(t->req.idle_timeout_ms)) {
        t->idle_expired = true;
        finish(t.get(), CURLE_OPERATION_TIMEDOUT);
        return;
      }
      arm_watch(t);
    });
  }

  // Ends a transfer: its result, its handle, and the word to whoever waits.
  void finish(Transfer* t, CURLcode rc) {
    auto it = running_.find(t);
    if (it == running_.end()) return;
    auto keep = std::move(it->second);
    running_.erase(it);
    curl_multi_remove_handle(multi_, t->handle);
    // Here, on the thread that runs its waits, rather than wherever the transfer's last owner
    // lets go of it.
    t->watch.reset();

    Result& result = t->result;
    long request_bytes = 0;
    curl_easy_getinfo(t->handle, CURLINFO_REQUEST_SIZE, &request_bytes);
    if (t->head_over_bound ||
        // libcurl 7.88 reports a header line past its own limit (100 KiB) as running out of
        // memory: the request went out and its answer's head never ended.
        (rc == CURLE_OUT_OF_MEMORY && request_bytes > 0 && !t->head_complete)) {
      result.error = kHeadersTooLarge;
    } else if (t->body_over_bound) {
      if (!t->hop_redirect) {
        report_head(t);
        result.head = true;
      }
      result.error = body_too_large(t->req.max_body_bytes);
    } else if (rc == CURLE_OK && t->too_many_redirects) {
      result.error = "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed";
    } else if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t->aborted)) {
      if (rc == CURLE_OK) report_head(t);
      curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->resp.status);
      result.head = true;
      result.response = std::move(t->resp);
    } else {
      // A failure after a complete head (the body broke off or timed out) still tells the
      // caller what the server answered.
      if (t->head_complete && !t->hop_redirect) {
        report_head(t);
        result.head = true;
      }
      if (t->cancelled) {
        result.error = "the request was cancelled";
        result.cancelled = true;
      } else if (t->idle_expired) {
        result.error = "Operation timed out: no data for " + std::to_string(t->req.idle_timeout_ms) + " milliseconds";
        result.timed_out = true;
      } else {
        result.error = t->errbuf[0] ? t->errbuf : curl_easy_strerror(rc);
        while (!result.error.empty() && result.error.back() == '\n') result.error.pop_back();
        result.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
      }
    }
    curl_slist_free_all(t->header_list);
    t->header_list = nullptr;
    curl_easy_cleanup(t->handle);
    t->handle = nullptr;
    t->done = true;
    t->finished();
  }

  void completed(Transfer* t, CURLcode rc) {
    if (rc == CURLE_OK && t->hop_redirect) {
      curl_multi_remove_handle(multi_, t->handle);
      take_redirect(t);
      t->errbuf[0] = '\0';
      configure_hop(t);
      add(t);
      return;
    }
    finish(t, rc);
  }

  void check_completed() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      completed(reinterpret_cast<Transfer*>(priv), msg->data.result);
    }
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    check_completed();
  }

  void arm(const std::shared_ptr<Watch>& w, curl_socket_t fd) {
    if ((w->what & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_read, [this, w, fd](const asio::error_code& ec) {
        w->reading = false;
        if (ec || w->removed) return;
        act(fd, CURL_CSELECT_IN);
        if (!w->removed) arm(w, fd);
      });
    }
    if ((w->what & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->sd.async_wait(asio::posix::stream_descriptor::wait_write, [this, w, fd](const asio::error_code& ec) {
        w->writing = false;
        if (ec || w->removed) return;
        act(fd, CURL_CSELECT_OUT);
        if (!w->removed) arm(w, fd);
      });
    }
  }

  static int socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Engine*>(userp);
    auto it = self->watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->watches_.end()) {
        auto& w = *it->second;
        w.removed = true;
        asio::error_code ec;
        w.sd.cancel(ec);
        (void)w.sd.release();  // the socket stays libcurl's to close
        self->watches_.erase(it);
      }
      return 0;
    }
    if (it == self->watches_.end()) {
      auto w = std::make_shared<Watch>(self->io_);
      asio::error_code ec;
      w->sd.assign(fd, ec);
      if (ec) {
        // Unwatched, the transfer still ends through its time-outs.
        log::target("peld").warn("Failed to watch an HTTP socket: {}", ec.message());
        return 0;
      }
      it = self->watches_.emplace(fd, std::move(w)).first;
    }
    it->second->what = what;
    self->arm(it->second, fd);
    return 0;
  }

  static int timer_cb(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    // Never act from inside libcurl's own call: the timer's handler does it.
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([self](const asio::error_code& ec) {
      if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::thread::id thread_id_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> quit_hooked_{false};
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::map<Transfer*, std::shared_ptr<Transfer>> running_;
};

Engine& engine() {
  // Never destroyed: its thread may still be finishing a transfer at exit.
  static Engine* e = new Engine;
  return *e;
}

Result refused(std::string why) {
  Result r;
  r.error = std::move(why);
  r.cancelled = true;
  return r;
}

}  // namespace

namespace {

// Not in the coroutine: GCC 12 mishandles lambda captures made inside a coroutine body.
std::shared_ptr<Transfer> launch(Request req, std::shared_ptr<Notifier> done) {
  auto t = std::make_shared<Transfer>(std::move(req));
  t->finished = [done = std::move(done)] { done->notify_one(); };
  engine().start(t);
  return t;
}

}  // namespace

Task<Result> fetch(Request req) {
  auto& e = engine();
  if (e.stopped()) co_return refused("the program is quitting");
  auto done = std::make_shared<Notifier>();
  auto t = launch(std::move(req), done);
  bool cancelled = false;
  for (;;) {
    bool aborted = false;
    try {
      co_await done->notified();
      break;
    } catch (const std::system_error& err) {
      if (err.code() != asio::error::operation_aborted) throw;
      aborted = true;
    }
    // Cancelled: stop the transfer and wait until the network thread has let go of it (its
    // callbacks may use the caller's frame), then end.
    if (aborted) {
      cancelled = true;
      co_await asio::this_coro::reset_cancellation_state();
      e.abort(t);
    }
  }
  if (cancelled) throw std::system_error(asio::error::operation_aborted);
  co_return std::move(t->result);
}

Result request(const Request& req) {
  auto& e = engine();
  if (e.stopped()) return refused("the program is quitting");
  if (e.on_network_thread()) return refused("a blocking request on the network thread");
  auto promise = std::make_shared<std::promise<void>>();
  auto ended = promise->get_future();
  auto t = std::make_shared<Transfer>(req);
  t->finished = [promise] { promise->set_value(); };
  e.start(t);
  ended.wait();
  return std::move(t->result);
}

std::string body_too_large(std::size_t max_body_bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = kKiB * 1024;
  std::string amount;
  if (max_body_bytes >= kMiB && max_body_bytes % kMiB == 0) {
    amount = std::to_string(max_body_bytes / kMiB) + " MiB";
  } else if (max_body_bytes >= kKiB && max_body_bytes % kKiB == 0) {
    amount = std::to_string(max_body_bytes / kKiB) + " KiB";
  } else {
    amount = std::to_string(max_body_bytes) + " bytes";
  }
  return "Response body too large (over " + amount + ")";
}

std::optional<std::string_view> reason_phrase(long status) {
  static const std::map<long, std::string_view> kReasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = kReasons.find(status);
  if (it == kReasons.end()) return std::nullopt;
  return it->second;
}

std::string status_line(long status) {
  auto phrase = reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase ? *phrase : "<unknown status code>");
}

namespace {

std::string decode_utf16(std::string_view b, bool little_endian) {
  std::string out;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    auto lo = static_cast<unsigned char>(b[i]), hi = static_cast<unsigned char>(b[i + 1]);
    return little_endian ? (hi << 8 | lo) : (lo << 8 | hi);
  };
  std::size_t i = 0;
  for (; i + 1 < b.size(); i += 2) {
    auto u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 < b.size()) {
        auto v = unit(i + 2);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          i += 2;
          continue;
        }
      }
      out += text::kReplacement;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += text::kReplacement;
    } else {
      text::append_utf8(out, u);
    }
  }
  if (i < b.size()) out += text::kReplacement;  // an odd byte at the end
  return out;
}

std::string decode_windows_1252(std::string_view b) {
  // 0x80 to 0x9F; 0 marks the five bytes the encoding leaves undefined (they map to C1 controls).
  static const std::uint16_t k80[32] = {
      0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
      0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};
  std::string out;
  for (unsigned char c : b) {
    std::uint32_t cp = c;
    if (c >= 0x80 && c <= 0x9F && k80[c - 0x80]) cp = k80[c - 0x80];
    text::append_utf8(out, cp);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The charset parameter of a Content-Type value, lower-cased, or the empty text.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    auto rest = content_type.substr(pos + 1);
    auto next = rest.find(';');
    auto param = trim(rest.substr(0, next));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && text::lower_ascii(trim(param.substr(0, eq))) == "charset") {
      auto value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return text::lower_ascii(value);
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

}  // namespace

std::string decode_text(std::string_view body, std::string_view content_type) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  else if (body.substr(0, 2) == "\xFF\xFE") return decode_utf16(body.substr(2), true);
  else if (body.substr(0, 2) == "\xFE\xFF") return decode_utf16(body.substr(2), false);
  else {
    auto cs = charset_of(content_type);
    if (cs == "utf-16le" || cs == "utf-16") return decode_utf16(body, true);
    if (cs == "utf-16be") return decode_utf16(body, false);
    static const char* kLatin[] = {"iso-8859-1", "iso8859-1", "latin1", "l1", "iso_8859-1", "us-ascii", "ascii",
                                   "windows-1252", "cp1252", "x-cp1252", "cp819", "ibm819", "iso-ir-100",
                                   "csisolatin1", "iso_8859-1:1987", "iso88591", "ansi_x3.4-1968"};
    for (auto* label : kLatin) {
      if (cs == label) return decode_windows_1252(body);
    }
  }
  Utf8StreamDecoder d;
  auto out = d.feed(body);
  out += d.finish();
  return out;
}

std::string header_value(const Response& response, std::string_view lower_name) {
  for (auto& [k, v] : response.headers) {
    if (k == lower_name) return v;
  }
  return {};
}

void Utf8StreamDecoder::push(unsigned char byte, std::string& out) {
  if (needed_ == 0) {
    if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      needed_ = 1;
      code_point_ = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      if (byte == 0xE0) lower_ = 0xA0;
      if (byte == 0xED) upper_ = 0x9F;
      needed_ = 2;
      code_point_ = byte & 0xF;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      if (byte == 0xF0) lower_ = 0x90;
      if (byte == 0xF4) upper_ = 0x8F;
      needed_ = 3;
      code_point_ = byte & 0x7;
    } else {
      out += text::kReplacement;
    }
    return;
  }
  if (byte < lower_ || byte > upper_) {
    // The sequence so far is one invalid subpart; the byte starts afresh.
    code_point_ = 0;
    needed_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
    out += text::kReplacement;
    push(byte, out);
    return;
  }
  lower_ = 0x80;
  upper_ = 0xBF;
  code_point_ = (code_point_ << 6) | (byte & 0x3F);
  if (--needed_ == 0) {
    text::append_utf8(out, code_point_);
    code_point_ = 0;
  }
}

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) push(c, out);
  return out;
}

std::string Utf8StreamDecoder::finish() {
  if (needed_ == 0) return {};
  needed_ = 0;
  code_point_ = 0;
  lower_ = 0x80;
  upper_ = 0xBF;
  return std::string(text::kReplacement);
}

std::string url_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Spelled out rather than std::isalnum, which in an 8-bit locale counts bytes >= 0x80 too.
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += url_encode(k) + "=" + url_encode(v);
  }
  return out;
}

}  // namespace peld::http

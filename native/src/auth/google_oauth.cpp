#include "auth/google_oauth.h"

#include "core/config.h"
#include "core/http.h"
#include "core/json_reader.h"
#include "core/quit_signal.h"
#include "core/text.h"
#include "core/url_opener.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace peld::auth {

namespace {

// Bounds the memory that a client sending no line feed can make read_request_line use. The check
// follows the append, so the buffer can pass this by at most one 1,024-byte chunk.
constexpr std::size_t kMaxRequestLine = 64 * 1024;

std::string os_error(int err) { return std::strerror(err); }

// The function-local static runs sodium_init once, even when several threads arrive together. The
// functions below that use libsodium call this first, so they need no set-up by their callers.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

// Left-to-right replacement of every non-overlapping occurrence.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  // The search resumes behind the inserted text, so a replacement is not scanned again: turning
  // ":" into "%3A" in "a:b" moves pos from 1 to 4, onto the "b". `from` must not be empty, as an
  // empty string matches at every position.
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The pieces are views into `s`, which must outlive them. "GET /?code=x HTTP/1.1" followed by CR
// LF gives three pieces; the line ending counts as white space and adds none.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  char32_t c = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = text::utf8_sequence_length(s, i);
    // A length of 0 marks a malformed sequence. Stepping over one byte as U+FFFD, which is not
    // white space, keeps the byte in its piece and keeps the loop moving.
    if (n == 0) {
      n = 1;
      c = 0xFFFD;
    } else {
      c = text::decode_utf8(s, i, n);
    }
    if (text::is_white_space(c)) {
      if (start != std::string_view::npos) pieces.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) pieces.push_back(s.substr(start));
  return pieces;
}

// Turns a deadline into a poll() time-out. A passed deadline gives 0, never a negative number,
// which poll() would take as "wait forever"; the upper cap keeps the value within an int.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct LineRead {
  std::optional<std::string> line;
  std::string error;
};

// One request line, up to and including its line feed, or up to the end of the stream.
LineRead read_request_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char buf[1024];
  for (;;) {
    // Polling before each read keeps a silent client from holding the thread past the deadline or
    // through a shutdown. The time left is worked out anew each round, so a slow trickle of bytes
    // does not extend it.
    pollfd p[2] = {{fd, POLLIN, 0}, {quit_fd(), POLLIN, 0}};
    int r = ::poll(p, 2, remaining_ms(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return {std::nullopt, os_error(errno)};
    }
    if (r == 0) return {std::nullopt, "timed out reading the OAuth callback"};
    if (p[1].revents != 0) return {std::nullopt, "the program is quitting"};
    // Peek first so that nothing after the line is consumed by this reader.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {std::nullopt, os_error(errno)};
    }
    // The peer closed its side. Whatever came before counts as the line, even if empty;
    // parse_oauth_callback then refuses it for having fewer than two pieces.
    if (n == 0) break;
    auto chunk = std::string_view(buf, static_cast<std::size_t>(n));
    auto nl = chunk.find('\n');
    // Takes just the peeked bytes that belong to the line: for "GET / HTTP/1.1", CR, LF, "Host"
    // the line feed is at 15, so 16 bytes are consumed and "Host" stays in the socket.
    std::size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
    ssize_t got = ::recv(fd, buf, take, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {std::nullopt, os_error(errno)};
    }
    line.append(buf, static_cast<std::size_t>(got));
    if (nl != std::string_view::npos) break;
    if (line.size() > kMaxRequestLine) return {std::nullopt, "the OAuth callback's request line is too long"};
  }
  if (!text::is_valid_utf8(line)) return {std::nullopt, "stream did not contain valid UTF-8"};
  return {std::move(line), {}};
}

std::optional<std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a browser that has already hung up into an EPIPE error; without it the
    // default SIGPIPE would end the whole program. send() may take only part of the data, hence
    // the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

std::string base64url_no_padding(const unsigned char* data, std::size_t len) {
  ensure_sodium();
  // The length from libsodium includes the terminating NUL: 32 bytes need 43 characters, so 44 are
  // reserved and the resize below drops the last one.
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

PkcePair generate_pkce_pair() {
  ensure_sodium();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  PkcePair pair;
  pair.verifier = base64url_no_padding(bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The hash covers the verifier's text, not the 32 raw bytes behind it, because the token
  // endpoint repeats the hash over the text it is sent.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(pair.verifier.data()), pair.verifier.size());
  pair.challenge = base64url_no_padding(digest, sizeof digest);
  return pair;
}

std::string generate_oauth_state() {
  ensure_sodium();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  return base64url_no_padding(bytes, sizeof bytes);
}

std::string google_auth_endpoint() { return config::test_endpoint("GOOGLE_AUTH_URL", "https://accounts.google.com"); }

std::string google_token_endpoint() {
  return config::test_endpoint("GOOGLE_TOKEN_URL", "https://oauth2.googleapis.com");
}

std::string authorization_url(const std::string& client_id, const std::string& redirect_uri,
                              const std::string& challenge, const std::string& state) {
  std::string encoded_redirect = redirect_uri;
  replace_all(encoded_redirect, ":", "%3A");
  replace_all(encoded_redirect, "/", "%2F");
  return google_auth_endpoint() + "/o/oauth2/v2/auth?client_id=" + client_id + "&redirect_uri=" + encoded_redirect +
         "&response_type=code&scope=email%20profile%20openid&access_type=offline&prompt=consent&code_challenge=" +
         challenge + "&code_challenge_method=S256&state=" + http::url_encode(state);
}

std::optional<std::string> query_param(std::string_view path, std::string_view name) {
  auto q = path.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = path.substr(q + 1);
  // Anything from a second "?" on is dropped and does not become part of a value.
  if (auto end = query.find('?'); end != std::string_view::npos) query = query.substr(0, end);
  for (;;) {
    auto amp = query.find('&');
    // For the last pair `amp` is npos, and substr then takes all that is left. The same holds for
    // a key without "=".
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (key == name) {
      // The first parameter of that name decides. One without "=" counts as missing, while "code="
      // gives an empty string.
      if (eq == std::string_view::npos) return std::nullopt;
      std::string value(pair.substr(eq + 1));
      // Decodes just these four escapes and "+", so a code sent as "4%2Fabc" comes back as
      // "4/abc"; any other escape stays as sent.
      replace_all(value, "%2F", "/");
      replace_all(value, "%3A", ":");
      replace_all(value, "%3D", "=");
      replace_all(value, "%26", "&");
      replace_all(value, "+", " ");
      return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

CallbackResult parse_oauth_callback(std::string_view request_line, std::string_view expected_state) {
  auto pieces = split_whitespace(request_line);
  if (pieces.size() < 2) return {std::nullopt, "Invalid HTTP request"};
  std::string_view path = pieces[1];
  if (path.find("error=") != std::string_view::npos) {
    return {std::nullopt, "Google sign-in was denied: " + query_param(path, "error").value_or("unknown")};
  }
  auto code = query_param(path, "code");
  if (!code) return {std::nullopt, "No authorization code in callback"};
  // A code is taken only from the redirect of this attempt's own authorization request.
  auto state = query_param(path, "state");
  // An empty expected state is refused outright, since otherwise a callback carrying "state="
  // would match it. States from generate_oauth_state hold only base64url characters, which
  // query_param leaves unchanged.
  if (!state || expected_state.empty() || *state != expected_state) {
    return {std::nullopt, "OAuth callback rejected: its state does not match this sign-in"};
  }
  return {std::move(code), {}};
}

std::string_view oauth_success_page() {
  return "<!DOCTYPE html><html><body style=\"font-family: -apple-system, sans-serif; display: flex; "
         "justify-content: center; align-items: center; height: 100vh; margin: 0; background: #f8f9fa; "
         "color: #1a1a2e;\"><div style=\"text-align: center;\"><h2>Sign-in successful</h2><p>You can close this tab "
         "and return to Peld.</p></div></body></html>";
}

std::string oauth_success_reply() {
  auto page = oauth_success_page();
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(page);
}

std::optional<LoopbackListener> LoopbackListener::bind(std::string* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = os_error(errno);
    return std::nullopt;
  }
  // The listener owns the descriptor from here on, so the error returns below close it through the
  // destructor.
  LoopbackListener listener(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for a free port. getsockname then reads back the one chosen, in network
  // byte order, which is why it passes through ntohs.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    *error = os_error(errno);
    return std::nullopt;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = os_error(errno);
    return std::nullopt;
  }
  listener.port_ = ntohs(addr.sin_port);
  return listener;
}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed before the new one is taken, or it would leak. The
    // source is left with -1, so its destructor closes nothing.
    close();
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
  // Setting fd_ to -1 makes repeated calls harmless. receive_oauth_callback closes early and the
  // destructor calls this again; a second ::close could hit an unrelated descriptor that had been
  // given the same number.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Owned jointly by the BrowserLaunch and the detached opener thread, so the pipe and the mutex
// last until both are done, whichever ends first.
struct BrowserLaunch::Shared {
  int pipe_fds[2] = {-1, -1};
  std::mutex m;
  std::optional<std::string> failure;
  ~Shared() {
    for (int fd : pipe_fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

BrowserLaunch BrowserLaunch::open(const std::string& url) {
  auto shared = std::make_shared<Shared>();
  // Without a pipe the launch still goes ahead: report_fd() is then -1, which poll() ignores, and
  // the sign-in waits for the redirect or the deadline alone.
  if (::pipe2(shared->pipe_fds, O_CLOEXEC) != 0) shared->pipe_fds[0] = shared->pipe_fds[1] = -1;
  // The sign-in waits for the browser anyway: the opener's failure counts whenever it comes.
  std::thread([shared, url] {
    auto failure = run_url_opener(url, kOpenerWaitForExit);
    {
      std::lock_guard lk(shared->m);
      shared->failure = std::move(failure);
    }
    // The byte is written after the failure is stored, so whoever sees the pipe readable also
    // finds the result. This thread's share keeps the read end open, so the write cannot raise
    // SIGPIPE.
    if (shared->pipe_fds[1] >= 0) {
      char done = 1;
      while (::write(shared->pipe_fds[1], &done, 1) < 0 && errno == EINTR) {
      }
    }
  }).detach();
  return BrowserLaunch(std::move(shared));
}

BrowserLaunch::~BrowserLaunch() = default;

int BrowserLaunch::report_fd() const { return shared_ ? shared_->pipe_fds[0] : -1; }

// An empty answer means either "succeeded" or "not finished yet"; only a readable report_fd()
// tells the two apart.
std::optional<std::string> BrowserLaunch::failure() const {
  if (!shared_) return std::nullopt;
  std::lock_guard lk(shared_->m);
  return shared_->failure;
}

CallbackResult receive_oauth_callback(LoopbackListener listener, BrowserLaunch* browser,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::string_view expected_state) {
  int conn_fd = -1;
  int opener_fd = browser ? browser->report_fd() : -1;
  for (;;) {
    // All three sources share one poll. When several are ready together, quitting wins over an
    // opener failure, and that over a waiting connection.
    pollfd fds[3] = {{listener.fd(), POLLIN, 0}, {opener_fd, POLLIN, 0}, {quit_fd(), POLLIN, 0}};
    int r = ::poll(fds, 3, remaining_ms(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return {std::nullopt, "Failed to accept OAuth callback: " + os_error(errno)};
    }
    if (r == 0) return {std::nullopt, "Failed to accept OAuth callback: no answer from the browser in time"};
    if (fds[2].revents != 0) return {std::nullopt, "Failed to accept OAuth callback: the program is quitting"};
    if (fds[1].revents != 0) {
      if (auto failure = browser->failure()) return {std::nullopt, "Failed to open browser: " + *failure};
      // The report byte is never read, so the pipe stays readable; left in the set, it would make
      // every later poll return at once and the loop spin. poll() skips negative descriptors.
      opener_fd = -1;  // it reported success; wait for the browser alone
    }
    if (fds[0].revents != 0) {
      conn_fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn_fd < 0) {
        // ECONNABORTED means that the client gave up while queued. The listener is still good, so
        // the wait goes on under the same deadline.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return {std::nullopt, "Failed to accept OAuth callback: " + os_error(errno)};
      }
      break;
    }
  }
  // One connection per attempt: later ones (a second tab, the page icon) find no listener.
  listener.close();
  // Closes the connection on every return below, which also ends the reply as its "Connection:
  // close" header announces.
  Fd conn(conn_fd);
  auto read = read_request_line(conn.get(), deadline);
  if (!read.line) return {std::nullopt, read.error};
  auto parsed = parse_oauth_callback(*read.line, expected_state);
  if (!parsed.code) return parsed;
  if (auto err = write_all(conn.get(), oauth_success_reply())) return {std::nullopt, *err};
  return parsed;
}

// The strings are taken by value so that they live in the coroutine's frame while the request is
// out; references could dangle once the caller moves on.
Task<TokenExchangeResult> exchange_code_for_id_token(std::string code, std::string client_id,
                                                     std::string client_secret, std::string verifier,
                                                     std::string redirect_uri) {
  http::Request req;
  req.method = "POST";
  req.url = google_token_endpoint() + "/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // form_encode does the escaping, so redirect_uri is passed in plain form. It must be the same
  // address that went into the authorization URL, and the verifier must belong to the challenge
  // sent there, or the endpoint refuses the code.
  req.body = http::form_encode({{"code", code},
                                {"client_id", client_id},
                                {"client_secret", client_secret},
                                {"code_verifier", verifier},
                                {"redirect_uri", redirect_uri},
                                {"grant_type", "authorization_code"}});
  req.connect_timeout_ms = 10'000;
  req.timeout_ms = 30'000;
  auto result = co_await http::fetch(std::move(req));
  if (!result.response) co_return TokenExchangeResult{std::nullopt, "error sending request"};
  const auto& resp = *result.response;
  if (resp.status < 200 || resp.status > 299) {
    co_return TokenExchangeResult{std::nullopt, "Google token exchange failed: " + resp.body};
  }
  auto parsed = json::parse_limited(resp.body);
  if (parsed.value && parsed.value->is_object()) {
    // Only a string "id_token" counts. A reply that is not JSON, not an object, or has another
    // type there ends in the decoding error below.
    if (auto it = parsed.value->find("id_token"); it != parsed.value->end() && it->is_string()) {
      co_return TokenExchangeResult{it->get<std::string>(), {}};
    }
  }
  co_return TokenExchangeResult{std::nullopt, "error decoding response body"};
}

}  // namespace peld::auth

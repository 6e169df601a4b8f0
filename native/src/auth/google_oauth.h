// The browser side of Google sign-in: PKCE pair, authorization URL, the one-shot loopback
// listener that receives the redirect, callback parsing, and the code-for-token exchange.
// The listener blocks (the sign-in flow runs it on the blocking pool); the exchange is awaited.
#pragma once

#include "core/runtime.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace peld::auth {

struct PkcePair {
  std::string verifier;   // 43 characters of unpadded base64url over 32 random bytes
  std::string challenge;  // unpadded base64url of SHA-256 of the verifier (S256)
};

PkcePair generate_pkce_pair();
// 32 random bytes as unpadded base64url: the request's `state`.
std::string generate_oauth_state();
std::string base64url_no_padding(const unsigned char* data, std::size_t len);

// Endpoint bases, overridden in tests by PELD_TEST_GOOGLE_AUTH_URL and
// PELD_TEST_GOOGLE_TOKEN_URL.
std::string google_auth_endpoint();
std::string google_token_endpoint();

std::string authorization_url(const std::string& client_id, const std::string& redirect_uri,
                              const std::string& challenge, const std::string& state);

// The decoded value of a query parameter of a request target, or none.
std::optional<std::string> query_param(std::string_view path, std::string_view name);

// The authorization code of a callback request line, or the failure's text. The request
// must carry `expected_state`.
struct CallbackResult {
  std::optional<std::string> code;
  std::string error;
};
CallbackResult parse_oauth_callback(std::string_view request_line, std::string_view expected_state);

// The page shown in the browser once the code has arrived, and the whole reply carrying it.
std::string_view oauth_success_page();
std::string oauth_success_reply();

// A TCP listener on 127.0.0.1 with a port the system picks. Closed when destroyed.
class LoopbackListener {
 public:
  // On failure answers nullopt and sets *error to the system's message.
  static std::optional<LoopbackListener> bind(std::string* error);
  LoopbackListener(LoopbackListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  LoopbackListener& operator=(LoopbackListener&& o) noexcept;
  ~LoopbackListener();
  int port() const { return port_; }
  int fd() const { return fd_; }
  void close();

 private:
  LoopbackListener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  int port_ = 0;
};

// The system browser, opened through the desktop's URL opener (xdg-open, which honours
// $BROWSER). The opener runs beside the wait for the redirect, so a browser that it keeps
// waiting on never delays the sign-in; its failure ends the wait.
class BrowserLaunch {
 public:
  static BrowserLaunch open(const std::string& url);
  BrowserLaunch(BrowserLaunch&&) noexcept = default;
  BrowserLaunch& operator=(BrowserLaunch&&) = delete;
  ~BrowserLaunch();
  // A descriptor that becomes readable once the opener has reported.
  int report_fd() const;
  // After report_fd() turned readable: the opener's failure, if it failed.
  std::optional<std::string> failure() const;

  struct Shared;

 private:
  explicit BrowserLaunch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Accepts the first connection before `deadline`, closes the listener whatever happens,
// reads the request line, parses it and, when it carries a code, writes the success reply.
// Answers the code or the failure's text.
CallbackResult receive_oauth_callback(LoopbackListener listener, BrowserLaunch* browser,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::string_view expected_state);

// Exchanges the authorization code at the token endpoint; answers Google's ID token or the
// failure's text.
struct TokenExchangeResult {
  std::optional<std::string> id_token;
  std::string error;
};
Task<TokenExchangeResult> exchange_code_for_id_token(std::string code, std::string client_id,
                                                     std::string client_secret, std::string verifier,
                                                     std::string redirect_uri);

}  // namespace peld::auth

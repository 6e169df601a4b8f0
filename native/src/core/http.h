// The program's one HTTP client: a blocking libcurl request. Call it from the blocking
// pool (co_await run_blocking(...)) or a thread of its own, never from the GUI thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace peld::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  long connect_timeout_ms = 10'000;
  long timeout_ms = 30'000;  // whole transfer; 0 for none (streams: use idle_timeout_ms)
  long idle_timeout_ms = 0;  // abort when no byte arrives for this long; 0 for none
  // Streamed body: called for each chunk as it arrives; answer false to abort. When set,
  // Response::body stays empty.
  std::function<bool(std::string_view chunk)> on_data;
  // Download progress: bytes received so far and the total (0 when unknown).
  std::function<void(std::size_t received, std::size_t total)> on_progress;
  // Called once per request, before the first body chunk (after the transfer when the body
  // is empty), with the final response's status and headers (names lower-cased).
  std::function<void(long status, const std::vector<std::pair<std::string, std::string>>& headers)> on_response;
  // Refuse every scheme but https, redirects included.
  bool https_only = false;
};

struct Response {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
};

struct Result {
  std::optional<Response> response;  // set when an HTTP reply arrived (any status)
  std::string error;                 // the transport failure's text otherwise
  bool timed_out = false;
  explicit operator bool() const { return response.has_value(); }
};

Result request(const Request& req);

// Percent-encodes everything but RFC 3986 unreserved characters.
std::string url_encode(std::string_view s);
// "a=1&b=2" with both sides encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace peld::http

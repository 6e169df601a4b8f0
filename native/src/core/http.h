// The program's one HTTP client, over libcurl's multi interface: one network thread watches
// the sockets of every transfer with asio, so a request in flight holds no thread of its own
// and never one of the runtime's. From a task:
//
//   http::Result r = co_await http::fetch(std::move(req));
//
// http::request(req) is the same transfer for a plain thread that may block (tests, tools).
// Redirects are followed here, not by libcurl, so that each hop carries only the headers
// that still describe it (see Request).
#pragma once

#include "core/runtime.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace peld::http {

// What a response body may hold unless the request says otherwise: room for any JSON reply
// the program reads, and a bound on what a hostile or broken server can make it hold.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{4} << 20;
// A body with no bound of its own: only for a stream whose on_data keeps a bound on what it
// holds (each piece is handed on and dropped).
inline constexpr std::size_t kNoBodyBound = static_cast<std::size_t>(-1);
// What all header lines of one response (and of any 1xx responses before it) may hold.
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{128} << 10;

// The error of a body past its bound: "Response body too large (over 4 MiB)".
std::string body_too_large(std::size_t max_body_bytes);
// The error of a response head past kMaxHeaderBytes (or of a header line past libcurl's own
// limit).
inline constexpr const char kHeadersTooLarge[] = "Too large response headers";

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  long connect_timeout_ms = 10'000;  // 0 for none
  long timeout_ms = 30'000;  // whole transfer; 0 for none (streams: use idle_timeout_ms)
  long idle_timeout_ms = 0;  // abort when no byte moves either way for this long; 0 for none
  // Abort as soon as this turns true (looked at several times a second while the transfer
  // waits, so a silent peer cannot hold it).
  const std::atomic<bool>* cancel = nullptr;
  // The most body bytes the transfer takes, streamed or kept, each redirect's own body
  // included. Past it the transfer stops at once with the error body_too_large(bound), and a
  // Content-Length above it is refused before any of the body is read.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // The callbacks below run on the network thread, which serves every transfer: they must
  // not wait for anything.
  //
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
  // Redirects (301, 302, 303, 307, 308; at most five) are followed. A hop to a scheme this
  // request may not use is not taken: the redirect itself is the answer. A POST answered with
  // 301, 302 or 303, and anything answered with 303, goes on as a GET without its body and
  // without the Content-* headers that described it; a hop to another scheme, host or port
  // than the first request's drops Authorization and Cookie.
  bool follow_redirects = true;
};

struct Response {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
};

struct Result {
  std::optional<Response> response;  // set when an HTTP reply arrived whole (any status)
  std::string error;                 // the transport failure's text otherwise
  // A whole response head arrived before the failure: the body broke off or timed out.
  bool head = false;
  bool timed_out = false;
  bool cancelled = false;
  bool no_handle = false;  // the client itself could not be set up
  explicit operator bool() const { return response.has_value(); }
};

// One transfer, awaited. A task cancelled while it waits stops the transfer (no callback of
// the request runs after that) and then ends with operation_aborted.
Task<Result> fetch(Request req);

// The same transfer for a plain thread, which blocks until it ends. Never call it on a
// runtime thread: await fetch there.
Result request(const Request& req);

// The standard reason phrase of a status code, if it has one ("Not Found" for 404).
std::optional<std::string_view> reason_phrase(long status);
// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_line(long status);

// A response body as text, in the character set its Content-Type names (UTF-8 when it names
// none or one this client does not know; a byte-order mark decides over the label), every
// undecodable sequence replaced by U+FFFD. Known: UTF-8, UTF-16LE/BE, and the Latin-1 and
// ASCII labels (read as windows-1252, as browsers do).
std::string decode_text(std::string_view body, std::string_view content_type);
// The value of a header (names lower-cased), or the empty text.
std::string header_value(const Response& response, std::string_view lower_name);

// UTF-8 decoding of a byte stream that arrives in pieces: a character split across two
// pieces comes out whole, invalid bytes as U+FFFD (one per maximal invalid subpart).
class Utf8StreamDecoder {
 public:
  std::string feed(std::string_view bytes);
  // What is left of an unfinished character at the end of the stream, as U+FFFD.
  std::string finish();

 private:
  void push(unsigned char byte, std::string& out);
  std::uint32_t code_point_ = 0;
  int needed_ = 0;
  unsigned char lower_ = 0x80, upper_ = 0xBF;
};

// Percent-encodes everything but RFC 3986 unreserved characters.
std::string url_encode(std::string_view s);
// "a=1&b=2" with both sides encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace peld::http

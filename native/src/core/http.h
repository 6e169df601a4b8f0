// The program's one HTTP client: a blocking libcurl request. Call it from the blocking
// pool (co_await run_blocking(...)) or a thread of its own, never from the GUI thread.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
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
  long connect_timeout_ms = 10'000;  // 0 for none
  long timeout_ms = 30'000;  // whole transfer; 0 for none (streams: use idle_timeout_ms)
  long idle_timeout_ms = 0;  // abort when no byte moves either way for this long; 0 for none
  // Abort as soon as this turns true (looked at several times a second while the transfer
  // waits, so a silent peer cannot hold it).
  const std::atomic<bool>* cancel = nullptr;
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
  bool cancelled = false;
  bool no_handle = false;  // the client itself could not be set up
  explicit operator bool() const { return response.has_value(); }
};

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

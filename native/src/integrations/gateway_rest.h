// What the gateway's REST commands share: where the page's gateway URL may take the user's ID
// token, the time-outs, one request on the program's HTTP client, and reading the reply.
#pragma once

#include "core/commands.h"
#include "core/http.h"
#include "core/runtime.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace peld::integrations {

struct RestTimeouts {
  std::chrono::milliseconds standard{15'000};       // connection, service and Composio commands
  std::chrono::milliseconds whatsapp{35'000};       // the two WhatsApp commands
  std::chrono::milliseconds agent_connect{10'000};  // agent_api_call has no other bound
  std::chrono::milliseconds creator_idle{660'000};  // a creator stream silent this long ends
};

RestTimeouts rest_timeouts();
// Tests only: shorter time-outs (nullopt restores the real ones).
void set_rest_timeouts_for_tests(std::optional<RestTimeouts> timeouts);

// The page's gateway URL checked for carrying the token. The ID token goes only to the
// configured gateway (same scheme, host and port after both went through the transport rule
// of core/gateway_url.h) with the same path, query and fragment (trailing slashes aside),
// and only over https unless the host is exactly loopback. Answers
// the base to build on (the page's URL with its scheme as the rule writes it) or, in
// `error`, the cause for "HTTP request failed: {}".
struct CheckedBase {
  std::string base;
  bool https_only = false;
  std::string error;  // set when refused
};
CheckedBase check_gateway_base(std::string_view page_gateway_url);

// A token with a control character (a line break above all) would forge header lines.
bool token_is_header_safe(std::string_view token);

// One segment of a path, percent-encoded so nothing in it can add a segment, a query or a
// fragment. "." and ".." cannot be made harmless that way: nullopt for them.
std::optional<std::string> path_segment(std::string_view segment);

// Which response bodies a command reads; the others are not waited for.
enum class ReadBody { Always, OnlyOnFailure, OnlyOnSuccess };

// One request of the gateway REST commands.
struct RestRequest {
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  std::string url;
  bool https_only = false;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{0};          // whole call; 0 for none
  std::chrono::milliseconds connect_timeout{0};  // 0 for none
  ReadBody read_body = ReadBody::Always;
};

struct RestReply {
  bool head = false;    // a response head arrived (status and content_type are set)
  long status = 0;
  std::string content_type;
  std::string body;     // the raw bytes read
  std::string error;    // transport failure: before the head (no head) or while reading the body
  bool no_client = false;  // the HTTP client could not be created (error holds why)
  bool body_complete() const { return head && error.empty(); }
  bool success() const { return status >= 200 && status <= 299; }
  // The body as text in the charset its Content-Type names; empty when it was not read whole.
  std::string text() const;
};

// Sends one request; while it is out it holds no thread.
Task<RestReply> send_rest(RestRequest request);

// Reply fields read leniently from a parsed body.
using Json = commands::Json;
Json text_or_null(const nlohmann::json& parsed, const char* key);

// The JSON value of a whole 2xx body (nested no deeper than the program reads), or the
// parse failure's text.
struct Parsed {
  std::optional<nlohmann::json> value;
  std::string error;
};
Parsed parse_body(const RestReply& reply);

}  // namespace peld::integrations

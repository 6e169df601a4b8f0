#include "integrations/gateway_rest.h"

#include "core/config.h"
#include "core/gateway_url.h"
#include "core/json_reader.h"

#include <mutex>

namespace peld::integrations {

namespace {

std::mutex g_timeouts_mutex;
std::optional<RestTimeouts> g_test_timeouts;

}  // namespace

RestTimeouts rest_timeouts() {
  std::lock_guard lk(g_timeouts_mutex);
  return g_test_timeouts.value_or(RestTimeouts{});
}

void set_rest_timeouts_for_tests(std::optional<RestTimeouts> timeouts) {
  std::lock_guard lk(g_timeouts_mutex);
  g_test_timeouts = timeouts;
}

CheckedBase check_gateway_base(std::string_view page_gateway_url) {
  CheckedBase out;
  out.base = gateway_url::normalize(page_gateway_url);
  std::string error;
  auto page = gateway_url::parse_endpoint(out.base, &error);
  if (!page) {
    out.error = error;
    return out;
  }
  auto configured_url = gateway_url::normalize(config::gateway_url());
  auto configured = gateway_url::parse_endpoint(configured_url, nullptr);
  if (!configured || !page->same_origin(*configured)) {
    out.error = "the gateway " + page->target + " is not the configured gateway; the ID token is not sent there";
    return out;
  }
  // The commands append their own paths to this base: a path, query or fragment of the page's
  // own (dot segments, an encoded slash, a "#" that hides what follows) could lead the token
  // past them, so the base must be the configured one, trailing slashes aside.
  auto without_slashes = [](std::string_view t) {
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    return t;
  };
  if (without_slashes(gateway_url::tail(out.base)) != without_slashes(gateway_url::tail(configured_url))) {
    out.error = "the gateway URL " + std::string(page_gateway_url) +
                " has a path, query or fragment that the configured gateway does not have";
    return out;
  }
  out.https_only = page->tls;
  return out;
}

bool token_is_header_safe(std::string_view token) {
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> path_segment(std::string_view segment) {
  if (segment == "." || segment == "..") return std::nullopt;
  return http::url_encode(segment);
}

std::string RestReply::text() const {
  if (!body_complete()) return {};
  return http::decode_text(body, content_type);
}

namespace {

// The request on the HTTP client, filling `reply` as it goes. (Not in the coroutine: GCC 12
// mishandles lambda captures made inside a coroutine body.)
http::Request to_http(const RestRequest& r, RestReply& reply) {
  http::Request req;
  req.method = r.method;
  req.url = r.url;
  req.headers = r.headers;
  req.body = r.body;
  req.https_only = r.https_only;
  req.timeout_ms = static_cast<long>(r.timeout.count());
  req.connect_timeout_ms = static_cast<long>(r.connect_timeout.count());
  req.on_response = [&reply](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
    reply.head = true;
    reply.status = status;
    for (auto& [k, v] : headers) {
      if (k == "content-type") reply.content_type = v;
    }
  };
  req.on_data = [&reply, read_body = r.read_body](std::string_view chunk) {
    bool wanted = read_body == ReadBody::Always || (read_body == ReadBody::OnlyOnSuccess) == reply.success();
    if (!wanted) return false;  // ends the transfer: the command answers without the body
    reply.body.append(chunk);
    return true;
  };
  return req;
}

}  // namespace

Task<RestReply> send_rest(RestRequest request) {
  RestReply reply;
  auto req = to_http(request, reply);
  auto result = co_await http::fetch(std::move(req));
  if (!result) {
    reply.error = result.error.empty() ? "the request failed" : result.error;
    reply.no_client = result.no_handle;
  }
  co_return reply;
}

Json text_or_null(const nlohmann::json& parsed, const char* key) {
  if (!parsed.is_object()) return nullptr;
  auto it = parsed.find(key);
  if (it == parsed.end() || !it->is_string()) return nullptr;
  return it->get<std::string>();
}

Parsed parse_body(const RestReply& reply) {
  Parsed p;
  if (!reply.body_complete()) {
    p.error = reply.error;
    return p;
  }
  auto parsed = json::parse_limited(reply.body);
  p.value = std::move(parsed.value);
  p.error = std::move(parsed.error);
  return p;
}

}  // namespace peld::integrations

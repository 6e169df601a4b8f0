#include "auth/user_stats.h"

#include "auth/auth.h"
#include "core/config.h"
#include "core/http.h"
#include "core/logging.h"

#include <limits>
#include <map>

namespace peld::auth {

namespace {

std::int64_t member_int64(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
  }
  return 0;
}

}  // namespace

UserStats read_user_stats(std::string_view body) {
  auto parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  UserStats stats;
  if (!parsed.is_object()) return stats;
  stats.streak = member_int64(parsed, "streak");
  stats.total_time_saved_ms = member_int64(parsed, "total_time_saved_ms");
  stats.total_words = member_int64(parsed, "total_words");
  return stats;
}

nlohmann::ordered_json user_stats_json(const UserStats& stats) {
  return {{"streak", stats.streak}, {"total_time_saved_ms", stats.total_time_saved_ms}, {"total_words", stats.total_words}};
}

std::string status_text(long status) {
  static const std::map<long, const char*> kReasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = kReasons.find(status);
  return it == kReasons.end() ? std::to_string(status) : std::to_string(status) + " " + it->second;
}

Task<std::optional<UserStats>> fetch_user_stats(AppHandle& app) {
  auto& state = app.auth_state();
  if (!state.user.get()) co_return std::nullopt;
  auto token = co_await get_valid_id_token(state, app);

  http::Request req;
  req.url = config::gateway_url() + "api/subscription/status";
  if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
  req.connect_timeout_ms = 10'000;
  req.timeout_ms = 30'000;
  // Named, not a temporary of the co_await expression: GCC 12 mishandles those.
  auto send = [req = std::move(req)] { return http::request(req); };
  auto result = co_await run_blocking(std::move(send));

  auto& logger = log::target("peld::auth");
  if (!result.response) {
    logger.warn("fetch_user_stats: gateway error: {}", result.error);
    co_return UserStats{};
  }
  if (result.response->status < 200 || result.response->status > 299) {
    logger.warn("fetch_user_stats: gateway failed: {}", status_text(result.response->status));
    co_return UserStats{};
  }
  co_return read_user_stats(result.response->body);
}

}  // namespace peld::auth

/*
 * Fetches the signed-in user's usage counters from the gateway and turns the reply into a small
 * struct, which can be written back out as JSON. The request carries the user's id token when one
 * is available. Transport failures, non-2xx replies and malformed bodies all end as zeros, so an
 * empty optional means only that nobody is signed in.
 */
#include "auth/user_stats.h"

#include "auth/auth.h"
#include "core/config.h"
#include "core/gateway_url.h"
#include "core/http.h"
#include "core/json_reader.h"
#include "core/logging.h"

#include <limits>

namespace peld::auth {

namespace {

std::int64_t member_int64(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return 0;
  // The library counts unsigned values as integers too, so this branch is left with the signed
  // ones, such as -3.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    // 9223372036854775807 still fits; one more would turn negative in the cast, so it reads as 0.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
  }
  return 0;
}

}  // namespace

UserStats read_user_stats(std::string_view body) {
  auto read = json::parse_limited(body);
  UserStats stats;
  if (!read.value || !read.value->is_object()) return stats;
  const auto& parsed = *read.value;
  stats.streak = member_int64(parsed, "streak");
  stats.total_time_saved_ms = member_int64(parsed, "total_time_saved_ms");
  stats.total_words = member_int64(parsed, "total_words");
  return stats;
}

nlohmann::ordered_json user_stats_json(const UserStats& stats) {
  return {{"streak", stats.streak}, {"total_time_saved_ms", stats.total_time_saved_ms}, {"total_words", stats.total_words}};
}

std::string status_text(long status) {
  auto phrase = http::reason_phrase(status);
  return phrase ? std::to_string(status) + " " + std::string(*phrase) : std::to_string(status);
}

// The handle is held by reference across suspensions, so it must outlive the task.
Task<std::optional<UserStats>> fetch_user_stats(AppHandle& app) {
  auto& state = app.auth_state();
  if (!state.user.get()) co_return std::nullopt;
  auto token = co_await get_valid_id_token(state, app);

  http::Request req;
  // Plain http only to an exact loopback host, as for the gateway's stream: elsewhere the
  // token goes over TLS, redirects included.
  req.url = gateway_url::join(gateway_url::normalize(config::gateway_url()), "api/subscription/status");
  // Derived from the final URL: an https address forbids any fall back to plain http, while an
  // http one must leave the flag off to work at all.
  req.https_only = req.url.rfind("https://", 0) == 0;
  if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
  req.connect_timeout_ms = 10'000;
  req.timeout_ms = 30'000;
  auto result = co_await http::fetch(std::move(req));

  auto& logger = log::target("peld::auth");
  if (!result.response) {
    logger.warn("fetch_user_stats: gateway error: {}", result.error);
    co_return UserStats{};
  }
  // A reply outside 200 to 299 is dropped unread, so an error body is never taken for statistics.
  if (result.response->status < 200 || result.response->status > 299) {
    logger.warn("fetch_user_stats: gateway failed: {}", status_text(result.response->status));
    co_return UserStats{};
  }
  co_return read_user_stats(result.response->body);
}

}  // namespace peld::auth

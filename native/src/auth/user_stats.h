// The signed-in user's usage statistics from the gateway's REST interface.
#pragma once

#include "core/app_handle.h"
#include "core/runtime.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace peld::auth {

struct UserStats {
  std::int64_t streak = 0;
  std::int64_t total_time_saved_ms = 0;
  std::int64_t total_words = 0;
};

// The three members of a 2xx reply body; each that is missing or not a signed 64-bit
// integer reads as 0, as does every member of a body that is not a JSON object.
UserStats read_user_stats(std::string_view body);
// {"streak", "total_time_saved_ms", "total_words"}.
nlohmann::ordered_json user_stats_json(const UserStats& stats);

// "404 Not Found": the status with its standard reason phrase (the number alone when it has none).
std::string status_text(long status);

// Asks the gateway for the statistics. Answers none when nobody is signed in; every
// failure of the request gives zeros (and a WARN line).
Task<std::optional<UserStats>> fetch_user_stats(AppHandle& app);

}  // namespace peld::auth

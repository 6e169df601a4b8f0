/*
 * Supplies the clock, the lifetime arithmetic and the page form of a user. A reply's lifetime text
 * passes through parse_expires_in, and expiry_after adds the result to utc_now. The clock override
 * is shared by the whole process behind one mutex.
 */
#include "auth/auth_state.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

namespace peld::auth {

namespace {

struct ClockSlot {
  std::mutex m;
  std::function<std::chrono::system_clock::time_point()> clock;
};

ClockSlot& clock_slot() {
  // Created on first use and never deleted, so the clock can still be read while static objects
  // are destroyed at exit.
  static auto* s = new ClockSlot;
  return *s;
}

}  // namespace

std::chrono::system_clock::time_point utc_now() {
  auto& s = clock_slot();
  std::function<std::chrono::system_clock::time_point()> clock;
  {
    std::lock_guard lk(s.m);
    // Copied under the lock but called after its release, so a clock function may itself call
    // set_utc_clock without a deadlock.
    clock = s.clock;
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

void set_utc_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  auto& s = clock_slot();
  std::lock_guard lk(s.m);
  s.clock = std::move(clock);
}

std::int64_t parse_expires_in(std::string_view text) {
  constexpr std::int64_t kDefault = 3600;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return kDefault;
  for (char c : digits) {
    // Only one sign was removed, so "+-5" stops here at the minus and gives 3600.
    if (c < '0' || c > '9') return kDefault;
  }
  // Read the magnitude as unsigned so that the most negative value fits too.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefault;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) return magnitude <= kMax ? static_cast<std::int64_t>(magnitude) : kDefault;
  if (magnitude <= kMax) return -static_cast<std::int64_t>(magnitude);
  // The magnitude 9223372036854775808 has no positive signed form to negate, so the minimum is
  // returned directly.
  if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return kDefault;
}

std::chrono::system_clock::time_point expiry_after(std::chrono::system_clock::time_point now, std::int64_t seconds) {
  // system_clock counts nanoseconds in 64 bits (about 292 years either side of 1970), so
  // the lifetime is bounded well inside that before it is added.
  constexpr std::int64_t kCentury = 100LL * 366 * 24 * 3600;
  if (seconds > kCentury) seconds = kCentury;
  if (seconds < -kCentury) seconds = -kCentury;
  return now + std::chrono::seconds(seconds);
}

nlohmann::ordered_json user_json(const AuthUser& user) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["uid"] = user.uid;
  j["email"] = user.email;
  j["display_name"] = user.display_name ? nlohmann::ordered_json(*user.display_name) : nlohmann::ordered_json(nullptr);
  j["provider"] = user.provider;
  return j;
}

}  // namespace peld::auth

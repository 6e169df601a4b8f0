// The process-wide session slots: final and raw text, focus verdicts, processing instant, cancel sender.
#include "session/session_shared.h"

namespace peld::session {

namespace detail {

namespace {

Guarded<std::optional<bool>>& hint_slot() {
  static Guarded<std::optional<bool>> s;
  return s;
}

}  // namespace

TextSlots& text_slots() {
  static TextSlots s;
  return s;
}

Guarded<std::optional<Clock::time_point>>& processing_slot() {
  static Guarded<std::optional<Clock::time_point>> s;
  return s;
}

CancelSlot& cancel_slot() {
  static CancelSlot s;
  return s;
}

// Zero names no session, so while nobody is being forced out, this value bars no real id in owns.
std::atomic<SessionId> FORCED_OUT{0};

// A task asks this before acting for its session. Zero fails, and so does a session being forced
// out even though it is still the active one.
bool owns(SessionId id) { return id != 0 && active_session_id() == id && FORCED_OUT.load() != id; }

}  // namespace detail

using namespace detail;

std::atomic<bool> NO_EDITABLE_FIELD{false};
std::atomic<SessionId> LATEST_START{0};

SessionId take_start_id() {
  SessionId id = new_session_id();
  SessionId cur = LATEST_START.load();
  // The latest start only moves up: with 7 stored, a caller holding 5 leaves it alone. A failed
  // exchange reloads cur, so the comparison is made afresh against whatever another thread stored.
  while (cur < id && !LATEST_START.compare_exchange_weak(cur, id)) {
  }
  return id;
}

std::optional<std::string> take_pending_final_text() {
  std::lock_guard lk(text_slots().m);
  // Reading and emptying happen under one lock, so two callers cannot both receive the same text.
  return std::exchange(text_slots().final_text, std::nullopt);
}
std::optional<std::string> peek_final_text() {
  std::lock_guard lk(text_slots().m);
  return text_slots().final_text;
}
std::optional<std::string> peek_raw_text() {
  std::lock_guard lk(text_slots().m);
  return text_slots().raw_text;
}

void set_terminal_hint(std::optional<bool> hint) {
  hint_slot().set(hint);
}
std::optional<bool> take_terminal_hint() {
  return take(hint_slot());
}
void set_processing_started_at(std::optional<Clock::time_point> at) {
  processing_slot().set(at);
}

}  // namespace peld::session

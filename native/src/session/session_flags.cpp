#include "session/session_flags.h"

#include "core/logging.h"

namespace peld::session {

std::atomic<SessionId> SESSION_ACTIVE{0};
std::atomic<SessionId> DEFERRED_STOP{0};
StopSenderSlot STOP_SENDER;

namespace {
std::atomic<SessionId> next_session_id{1};
}

bool session_active() { return SESSION_ACTIVE.load() != 0; }

SessionId active_session_id() { return SESSION_ACTIVE.load(); }

SessionId new_session_id() { return next_session_id.fetch_add(1); }

bool try_acquire_session_lock(SessionId id) {
  SessionId expected = 0;
  return id != 0 && SESSION_ACTIVE.compare_exchange_strong(expected, id);
}

SessionId try_acquire_session_lock() {
  SessionId id = new_session_id();
  return try_acquire_session_lock(id) ? id : 0;
}

bool release_session_lock(SessionId id) {
  if (id == 0) return false;
  return SESSION_ACTIVE.compare_exchange_strong(id, 0);
}

void force_release_session_lock() { SESSION_ACTIVE.store(0); }

bool take_deferred_stop(SessionId id) {
  SessionId was = DEFERRED_STOP.exchange(0);
  return id != 0 && was == id;
}

void clear_deferred_stop() { DEFERRED_STOP.store(0); }

Task<StopDelivery> deliver_stop(SessionId id) {
  auto guard = co_await STOP_SENDER.mutex.lock();
  if (STOP_SENDER.sender && (id == 0 || STOP_SENDER.sender->session == id)) {
    auto registered = std::exchange(STOP_SENDER.sender, std::nullopt);
    co_return registered->sender->try_send(std::monostate{}) ? StopDelivery::Sent : StopDelivery::Closed;
  }
  if (id == 0) co_return StopDelivery::Dropped;
  // Kept for `id` unless a stop for a later start is already waiting: ids grow with each
  // start, so a late stop of an earlier session never displaces the stop of the next one.
  SessionId current = DEFERRED_STOP.load();
  while (current < id && !DEFERRED_STOP.compare_exchange_weak(current, id)) {
  }
  co_return current < id ? StopDelivery::Deferred : StopDelivery::Dropped;
}

Task<void> request_stop(SessionId id) { co_await deliver_stop(id); }

bool clear_deferred_stop_except(SessionId id) {
  SessionId current = DEFERRED_STOP.load();
  while (current != id && current != 0 && !DEFERRED_STOP.compare_exchange_weak(current, 0)) {
  }
  return current == id && id != 0;
}

Task<bool> register_stop_sender(SessionId id, StopSender sender) {
  // The deferred stop is consumed under the same lock that request_stop holds while it
  // defers, so a stop arriving around the registration is delivered exactly once.
  auto guard = co_await STOP_SENDER.mutex.lock();
  STOP_SENDER.sender = StopSenderSlot::Registered{id, sender};
  if (!take_deferred_stop(id)) co_return false;
  log::target("peld").info("Forwarding deferred stop signal to session");
  sender->try_send(std::monostate{});
  co_return true;
}

Task<void> unregister_stop_sender(SessionId id) {
  auto guard = co_await STOP_SENDER.mutex.lock();
  if (STOP_SENDER.sender && STOP_SENDER.sender->session == id) STOP_SENDER.sender.reset();
}

}  // namespace peld::session

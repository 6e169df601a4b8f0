// Process-wide state of the running voice session that other parts of the program touch:
// the session lock, the running session's stop channel and the deferred stop.
//
// Every session gets a fresh, never reused, non-zero id when it takes the session lock.
// The id travels with each stop request, so a stop that arrives while a session is still
// starting (its stop channel not yet registered) is kept for that session only: a session
// that failed before registering, or one that ended, never passes a stale stop on to a
// later, unrelated session.
//
// How the session controller uses it:
//
//   SessionId id = try_acquire_session_lock();       // 0: another session holds it
//   ...prepare the session...
//   auto stop = std::make_shared<StopChannel>();
//   co_await register_stop_sender(id, stop);           // forwards a stop deferred for `id`
//   ...listen until stop->receive() answers...
//   co_await unregister_stop_sender(id);               // at clean-up
//   release_session_lock(id);
//
// and every stop request (key release, `stop_session`, the tray) runs
//
//   co_await request_stop(id_of_the_session_to_stop);  // active_session_id() when unsure
#pragma once

#include "core/runtime.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace peld::session {

// 0 means "no session".
using SessionId = std::uint64_t;

// The stop channel of one session: a unit value asks it to stop listening.
using StopChannel = Channel<std::monostate>;
using StopSender = std::shared_ptr<StopChannel>;

// The session lock: the id of the session that holds it, 0 while no session runs. All
// operations are sequentially consistent.
extern std::atomic<SessionId> SESSION_ACTIVE;

// True while a session holds the session lock.
bool session_active();
// The id of the session holding the lock, 0 when none.
SessionId active_session_id();
// A fresh id. A start that may have to wait for the lock takes its id first, so that a stop
// arriving meanwhile (a key released early) can be deferred for exactly that start.
SessionId new_session_id();
// Takes the lock for session `id`; false when another session holds it.
bool try_acquire_session_lock(SessionId id);
// Takes the lock for a new session and answers its fresh id; 0 when another session holds it.
SessionId try_acquire_session_lock();
// Frees the lock when `id` still holds it; answers whether it did.
bool release_session_lock(SessionId id);
// Frees the lock whoever holds it (a previous session that did not clear in time).
void force_release_session_lock();

// The stop sender of the running session, registered by the session launch. Touch `sender`
// only while holding `mutex`.
struct StopSenderSlot {
  struct Registered {
    SessionId session = 0;
    StopSender sender;
  };
  AsyncMutex mutex;
  std::optional<Registered> sender;
};
extern StopSenderSlot STOP_SENDER;

// A stop requested while no stop channel was registered: the id of the session it is meant
// for (a session that was starting), 0 when none.
extern std::atomic<SessionId> DEFERRED_STOP;

// Consumes the deferred stop (whoever it was for): true when it was meant for `id`.
bool take_deferred_stop(SessionId id);
// Drops any deferred stop.
void clear_deferred_stop();

// What became of one stop request.
enum class StopDelivery {
  Sent,      // the registered session got it
  Closed,    // the registered session had already ended (its channel was closed)
  Deferred,  // kept for session `id`, which has not registered yet
  Dropped,   // nothing to stop (id 0 with nothing registered, or a later stop already waits)
};

// A stop request for session `id` (0: whichever session is registered). When that session's
// sender is registered it is taken out of STOP_SENDER (leaving it empty) and one unit value
// is sent on it. A sender registered for another session is left alone: the stop is then
// deferred for `id` (a start still waiting for the lock or preparing), as it is when no
// sender is registered. A deferred stop never replaces one kept for a later session.
// Logs nothing.
Task<StopDelivery> deliver_stop(SessionId id);
Task<void> request_stop(SessionId id);

// Drops a deferred stop unless it is meant for `id`; answers whether one for `id` is kept.
bool clear_deferred_stop_except(SessionId id);

// The session launch: puts the session's stop sender into STOP_SENDER and, when a stop was
// deferred for this session, logs "Forwarding deferred stop signal to session" and sends
// one unit value on it at once. A deferred stop for another session is dropped. Answers
// whether a deferred stop was forwarded.
Task<bool> register_stop_sender(SessionId id, StopSender sender);

// The session clean-up: empties STOP_SENDER when it still holds the sender of session `id`.
Task<void> unregister_stop_sender(SessionId id);

}  // namespace peld::session

// The session lock, the stop request and the clean-up that returns the desktop to idle.
#include "session/session_shared.h"

#include "gateway/client.h"

namespace peld::session {

using namespace detail;

Task<std::optional<std::string>> acquire_session_lock(AppHandle& app, SessionId id) {
  auto& sv = session_services();
  close_popup_at_start(app);
  if (session_active()) {
    logger().info("Session already active - cancelling");
    {
      auto guard = co_await cancel_slot().mutex.lock();
      if (auto sender = std::exchange(cancel_slot().sender, nullptr)) {
        sender->try_send(gateway::LlmCancelSignal{});
        sender->close();
      }
    }
    bool cleared = false;
    for (int i = 0; i < sv.lock_polls; ++i) {
      co_await sleep_for(sv.lock_poll);
      if (!session_active()) {
        cleared = true;
        break;
      }
    }
    if (!cleared) {
      logger().warn("Force-cleaning stale session");
      co_await cleanup_session(app, active_session_id(), true);
    }
  }
  if (try_acquire_session_lock(id)) co_return std::nullopt;
  logger().warn("Failed to acquire session lock after cleanup");
  co_return std::string("Session lock unavailable");
}

Task<void> request_stop_session(SessionId id) {
  logger().info("Stop session requested");
  auto delivery = co_await deliver_stop(id);
  if (delivery == StopDelivery::Closed) logger().debug("Stop channel closed (session already ended), ignoring");
}

Task<void> cleanup_session(AppHandle& app, SessionId id, bool forced) {
  if (forced) {
    FORCED_OUT.store(id);
    // The stale session loses its microphone now, even while its task still waits for the
    // gateway, and is told to stop listening; it notices it lost the lock and leaves without
    // touching what the new session is about to own.
    end_capture_of(id);
    co_await deliver_stop(id);
  } else if (!owns(id)) {
    co_return;  // already cleaned up by force; a newer session owns the desktop
  }
  // Held keys are released only when no later start is on its way: that start's key is held
  // by the user right now, and a release sent for it would stop the new session.
  if (!forced && LATEST_START.load() <= id) {
    if (session_services().reset_pressed_keys) session_services().reset_pressed_keys();
    log::target("peld::hotkey").info("Reset all pressed key state after config change");
  }
  hide_bubble(app);
  emit(app, "state-changed", "idle");
  // Freed last, so a start waiting for the lock announces itself after this "idle".
  if (forced) {
    SessionId expected = id;
    SESSION_ACTIVE.compare_exchange_strong(expected, 0);
  } else {
    release_session_lock(id);
  }
  logger().info("Session cleaned up");
}

}  // namespace peld::session

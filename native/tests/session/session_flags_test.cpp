/*
 * Tests the process-wide session lock and the way a stop request finds its session. A session
 * takes the lock, registers a channel as its stop sender and later frees the lock with its id.
 * request_stop uses the registered sender if there is one and otherwise leaves the id in
 * DEFERRED_STOP, where the registration looks for it. This state is global, so the fixture clears
 * the lock, the deferred id and the sender around every test. run_task runs a coroutine to its
 * end, which keeps the steps in order except in the racing test, where one is spawned.
 */
#include "session/session_flags.h"

#include "support/log_capture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace peld::session;
using peld::testing::run_task;

class SessionFlags : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    force_release_session_lock();
    clear_deferred_stop();
    // The sender slot is guarded by a mutex that has to be awaited, so even this small reset needs
    // a coroutine. The guard g holds the mutex until the coroutine ends.
    run_task([]() -> peld::Task<void> {
      auto g = co_await STOP_SENDER.mutex.lock();
      STOP_SENDER.sender.reset();
    }());
  }
  static std::shared_ptr<StopChannel> channel() { return std::make_shared<StopChannel>(); }
  static bool slot_empty() {
    return run_task([]() -> peld::Task<bool> {
      auto g = co_await STOP_SENDER.mutex.lock();
      co_return !STOP_SENDER.sender.has_value();
    }());
  }
};

TEST_F(SessionFlags, TheSessionLockAdmitsOneSessionWithAFreshId) {
  EXPECT_FALSE(session_active());
  std::set<SessionId> ids;
  for (int i = 0; i < 3; ++i) {
    SessionId id = try_acquire_session_lock();
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(session_active());
    EXPECT_EQ(active_session_id(), id);
    EXPECT_EQ(try_acquire_session_lock(), 0u) << "held";
    // An id that does not hold the lock is refused, and the check of session_active() below shows
    // that the refused attempts left the lock alone.
    EXPECT_FALSE(release_session_lock(id + 1000)) << "only its holder frees it";
    EXPECT_FALSE(release_session_lock(0));
    EXPECT_TRUE(session_active());
    EXPECT_TRUE(release_session_lock(id));
    EXPECT_FALSE(session_active());
    // Releasing twice fails the second time, so a late clean-up cannot pass for the holder of a
    // lock that is already free.
    EXPECT_FALSE(release_session_lock(id));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u) << "ids are never reused";
  try_acquire_session_lock();
  force_release_session_lock();
  EXPECT_FALSE(session_active());
}

TEST_F(SessionFlags, AStopReachesTheRegisteredSenderOnce) {
  SessionId id = try_acquire_session_lock();
  auto stop = channel();
  EXPECT_FALSE(run_task(register_stop_sender(id, stop)));
  run_task(request_stop(id));
  // The first receive takes the stop and the second finds nothing, which shows that exactly one
  // was sent.
  EXPECT_TRUE(stop->try_receive().has_value());
  EXPECT_FALSE(stop->try_receive().has_value());
  EXPECT_TRUE(slot_empty()) << "the sender was taken out";

  // A second stop for the same session finds no sender and is kept for it; the session
  // already stopping never registers again, and the next session drops it.
  run_task(request_stop(id));
  EXPECT_EQ(DEFERRED_STOP.load(), id);
  release_session_lock(id);
  SessionId next = try_acquire_session_lock();
  auto next_stop = channel();
  // The result is false because the kept stop names the earlier session and not this one. The
  // registration still clears it, so DEFERRED_STOP is back at 0 below.
  EXPECT_FALSE(run_task(register_stop_sender(next, next_stop)));
  EXPECT_FALSE(next_stop->try_receive().has_value());
  EXPECT_EQ(DEFERRED_STOP.load(), 0u);
}

TEST_F(SessionFlags, AStopForAStartingSessionIsForwardedWhenItRegisters) {
  peld::testing::LogCapture logs;
  SessionId id = try_acquire_session_lock();
  run_task(request_stop(id));
  EXPECT_EQ(DEFERRED_STOP.load(), id);
  auto stop = channel();
  // A true result means that a kept stop was found for this id and has already been sent into the
  // channel.
  EXPECT_TRUE(run_task(register_stop_sender(id, stop)));
  EXPECT_TRUE(stop->try_receive().has_value());
  EXPECT_EQ(DEFERRED_STOP.load(), 0u);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"Forwarding deferred stop signal to session"});
  EXPECT_TRUE(logs.has("INFO", "peld", "Forwarding deferred stop signal to session"));
}

TEST_F(SessionFlags, AStopForAStartStillWaitingForTheLockIsKeptForIt) {
  SessionId previous = try_acquire_session_lock();
  // The id exists before the lock is held, so a stop can name a session that is still waiting to
  // start. The overload that takes an id returns a bool, while the one without returns the new id,
  // or 0 on failure.
  SessionId starting = new_session_id();
  EXPECT_FALSE(try_acquire_session_lock(starting)) << "the previous session still holds the lock";
  run_task(request_stop(starting));  // the key is released before the start got the lock
  release_session_lock(previous);
  ASSERT_TRUE(try_acquire_session_lock(starting));
  auto stop = channel();
  EXPECT_TRUE(run_task(register_stop_sender(starting, stop)));
  EXPECT_TRUE(stop->try_receive().has_value());
  release_session_lock(starting);
  EXPECT_FALSE(try_acquire_session_lock(SessionId{0})) << "0 names no session";
  EXPECT_FALSE(session_active());
}

TEST_F(SessionFlags, StopsWithoutATargetSessionAreNotKept) {
  // 0 is also the value DEFERRED_STOP has when nothing is kept, so a stop for session 0 cannot be
  // stored there and is dropped.
  run_task(request_stop(0));
  EXPECT_EQ(DEFERRED_STOP.load(), 0u);
  SessionId id = try_acquire_session_lock();
  auto stop = channel();
  EXPECT_FALSE(run_task(register_stop_sender(id, stop)));
  EXPECT_FALSE(stop->try_receive().has_value());
}

TEST_F(SessionFlags, ASendToAnEndedSessionIsHarmless) {
  SessionId id = try_acquire_session_lock();
  auto stop = channel();
  run_task(register_stop_sender(id, stop));
  stop->close();
  // The sender is still registered but its channel is closed. The request takes the sender out and
  // the stop is lost, without being kept as a deferred one for an ended session.
  EXPECT_NO_THROW(run_task(request_stop(id)));
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(DEFERRED_STOP.load(), 0u);
}

TEST_F(SessionFlags, CleanUpRemovesOnlyItsOwnSender) {
  SessionId a = try_acquire_session_lock();
  auto stop = channel();
  run_task(register_stop_sender(a, stop));
  // The id of another session must leave the slot as it is; otherwise the clean-up of one session
  // could remove the sender of another.
  run_task(unregister_stop_sender(a + 1));
  EXPECT_FALSE(slot_empty());
  run_task(unregister_stop_sender(a));
  EXPECT_TRUE(slot_empty());
}

TEST_F(SessionFlags, StopsRacingTheRegistrationAreNeverLost) {
  peld::testing::LogCapture logs;
  for (int round = 0; round < 200; ++round) {
    SessionId id = try_acquire_session_lock();
    auto stop = channel();
    // Both orders are allowed. If the stop runs first, it is kept and the registration forwards
    // it; if the registration runs first, the stop goes straight into the channel. The test asks
    // only that it arrives.
    peld::spawn(request_stop(id));
    run_task(register_stop_sender(id, stop));
    EXPECT_TRUE(stop->receive_blocking_for(std::chrono::seconds(10)).has_value()) << "round " << round;
    release_session_lock(id);
    // Clears what either order may have left in the sender slot or in DEFERRED_STOP, so that the
    // next round starts from nothing.
    reset();
  }
}

}  // namespace

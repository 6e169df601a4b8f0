/*
 * Checks how a session waits for its final answer on an open stream, without any connection. The
 * tests build a bare stream, then act as the receive loop (set llm_complete, then notify) or as
 * the next session (signal or close the cancel channel). The wait must end as Completed, TimedOut
 * or Cancelled accordingly. Where an event has to arrive during the wait, a second thread sleeps
 * 20 ms before raising it.
 */
#include "gateway/client.h"

#include "support/log_capture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <thread>

namespace peld::gateway {
namespace {

using namespace std::chrono_literals;
using peld::testing::LogCapture;
using peld::testing::run_task;

// A stream handle as the receive loop leaves it; no connection is needed to wait on it.
std::shared_ptr<GatewayStream> bare_stream() {
  auto s = std::make_shared<GatewayStream>();
  s->sender = std::make_shared<SenderSlot>();
  s->completion_notifier = std::make_shared<Notifier>();
  s->llm_complete = std::make_shared<std::atomic<bool>>(false);
  s->final_text = std::make_shared<TextSlot>();
  s->raw_text = std::make_shared<TextSlot>();
  s->loop_end = std::make_shared<LoopEnd>();
  return s;
}

// What the receive loop does on LlmComplete.
void complete(GatewayStream& s) {
  // The flag goes first: a waiter woken by the signal must already find it set.
  s.llm_complete->store(true);
  s.completion_notifier->notify_one();
}

// The three values differ, so a kind that waited for a shorter one than its own fails the lower
// bound in TimesOutWithTheKindsTimeOut.
const FinalAnswerTimeouts kShort{100ms, 300ms, 200ms};

TEST(FinalAnswerWait, CompletesWhenLlmCompleteCameBeforeTheWait) {
  for (auto kind : {SessionKind::Dictation, SessionKind::Agent, SessionKind::Wand}) {
    auto s = bare_stream();
    LlmCancelChannel cancel;
    complete(*s);
    auto start = Clock::now();
    // The real time-outs: a completed stream never waits for them.
    EXPECT_EQ(run_task(wait_for_final_answer(*s, kind, cancel)), LlmWaitOutcome::Completed);
    // 5 s is below the shortest default of 10 s, so a wait that ran into its time-out cannot pass.
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

TEST(FinalAnswerWait, CompletesWhenLlmCompleteArrivesDuringTheWait) {
  auto s = bare_stream();
  LlmCancelChannel cancel;
  std::thread loop([&] {
    std::this_thread::sleep_for(20ms);
    complete(*s);
  });
  EXPECT_EQ(run_task(wait_for_final_answer(*s, SessionKind::Agent, cancel, {5s, 5s, 5s})), LlmWaitOutcome::Completed);
  loop.join();
}

TEST(FinalAnswerWait, TheFlagSetWithoutTheSignalStillCompletes) {
  // The loop sets the flag before it signals; a waiter that sees the flag does not wait.
  auto s = bare_stream();
  s->llm_complete->store(true);
  // Nobody notifies here, so a waiter that looked at the signal alone would sit out the 10 s and
  // return false.
  EXPECT_TRUE(run_task(wait_for_llm_response(*s, 10s)));
}

TEST(FinalAnswerWait, TimesOutWithTheKindsTimeOut) {
  for (auto kind : {SessionKind::Dictation, SessionKind::Agent, SessionKind::Wand}) {
    SCOPED_TRACE(session_kind_name(kind));
    auto s = bare_stream();
    LlmCancelChannel cancel;
    LogCapture log;
    auto start = Clock::now();
    EXPECT_EQ(run_task(wait_for_final_answer(*s, kind, cancel, kShort)), LlmWaitOutcome::TimedOut);
    EXPECT_GE(Clock::now() - start, kShort.of(kind));
    EXPECT_TRUE(log.has("WARN", "peld::gateway::client", "Timed out waiting for LLM response"));
  }
}

TEST(FinalAnswerWait, LogsTheKindsTimeOutInSeconds) {
  const std::pair<SessionKind, const char*> cases[] = {
      {SessionKind::Dictation, "Waiting for LLM response (timeout: 10s)..."},
      {SessionKind::Agent, "Waiting for LLM response (timeout: 120s)..."},
      {SessionKind::Wand, "Waiting for LLM response (timeout: 20s)..."},
  };
  for (const auto& [kind, line] : cases) {
    auto s = bare_stream();
    // Completing first lets the wait return at once, so the 120 s line is tested without waiting
    // 120 s.
    complete(*s);
    LlmCancelChannel cancel;
    LogCapture log;
    run_task(wait_for_final_answer(*s, kind, cancel));
    EXPECT_TRUE(log.has("INFO", "peld", line)) << line;
  }
}

TEST(FinalAnswerWait, IsCancelledByASignalOrByTheSenderGoing) {
  // Closing the channel counts the same as sending a signal: both give Cancelled and the same log
  // line.
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close);
    auto s = bare_stream();
    LlmCancelChannel cancel;
    LogCapture log;
    std::thread next_session([&] {
      std::this_thread::sleep_for(20ms);
      if (by_close) {
        cancel.close();
      } else {
        cancel.send(LlmCancelSignal{});
      }
    });
    EXPECT_EQ(run_task(wait_for_final_answer(*s, SessionKind::Agent, cancel, {5s, 5s, 5s})), LlmWaitOutcome::Cancelled);
    // The thread holds a reference to cancel, and destroying a joinable std::thread ends the
    // process, so it is joined before the iteration ends.
    next_session.join();
    EXPECT_TRUE(log.has("INFO", "peld", "LLM wait cancelled by new session request"));
    EXPECT_EQ(log.text().find("Timed out"), std::string::npos);
  }
}

TEST(FinalAnswerWait, ACancelChannelAlreadyClosedCancelsAtOnce) {
  auto s = bare_stream();
  LlmCancelChannel cancel;
  cancel.close();
  // The default Agent time-out of 120 s applies, so a prompt return can come only from the closed
  // channel.
  EXPECT_EQ(run_task(wait_for_final_answer(*s, SessionKind::Agent, cancel)), LlmWaitOutcome::Cancelled);
}

TEST(FinalAnswerWait, TimeOutsAndNamesOfTheKinds) {
  FinalAnswerTimeouts t;
  EXPECT_EQ(t.of(SessionKind::Dictation), 10s);
  EXPECT_EQ(t.of(SessionKind::Agent), 120s);
  EXPECT_EQ(t.of(SessionKind::Wand), 20s);
  EXPECT_EQ(session_kind_name(SessionKind::Dictation), "dictation");
  EXPECT_EQ(session_kind_name(SessionKind::Agent), "agent");
  // The name differs from the enumerator here: Wand is called "command".
  EXPECT_EQ(session_kind_name(SessionKind::Wand), "command");
}

}  // namespace
}  // namespace peld::gateway

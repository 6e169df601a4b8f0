/*
 * Exercises the coroutine runtime: channels, notifier, mutex, blocking jobs, joined tasks and
 * shutdown. Most tests drive a coroutine to its end with run_task and use plain threads as the
 * other side, so values and wake-ups cross between threads. The shutdown test builds its own
 * Runtime, parks tasks in different kinds of wait, and then checks from a shared event list how
 * each one ended.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "support/run_task.h"

using namespace std::chrono_literals;
using peld::Channel;
using peld::Task;
using peld::testing::run_task;

TEST(Channel, ReceiveForTimesOutThenStillGetsLaterValues) {
  // A timed-out receive must not break later sends: a value sent afterwards still arrives.
  Channel<int> ch;
  auto r = run_task([&]() -> Task<std::vector<int>> {
    std::vector<int> seen;
    auto first = co_await ch.receive_for(20ms);
    // -1 stands for the expected time-out and -2 below for a missing value, so a wrong outcome
    // shows up in the compared vector.
    seen.push_back(first.timed_out ? -1 : *first.value);
    EXPECT_TRUE(ch.try_send(7));
    auto second = co_await ch.receive_for(1s);
    seen.push_back(second.value.value_or(-2));
    co_return seen;
  }());
  EXPECT_EQ(r, (std::vector<int>{-1, 7}));
}

// Each round sends one value at about the moment a 1 ms timer fires, so either side may win. A
// receive cancelled by the timer must leave the value in the channel, not swallow it.
TEST(Channel, RacingReceiveAgainstTimerLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  Channel<int> ch;
  auto got = run_task([&]() -> Task<std::vector<int>> {
    std::vector<int> seen;
    for (int round = 0; round < 50; ++round) {
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      std::thread sender([&ch, round] { ch.send(round); });
      auto r = co_await (ch.receive() || t.async_wait(asio::use_awaitable));
      // After the join this round's value has been sent, so it is either in r or still queued for
      // a later receive or the final drain.
      sender.join();
      if (r.index() == 0) seen.push_back(*std::get<0>(r));
    }
    while (auto v = ch.try_receive()) seen.push_back(*v);
    co_return seen;
  }());
  // Only the set of values matters here, not their order. A lost or repeated value still shows, as
  // the result must be exactly 0 to 49.
  std::sort(got.begin(), got.end());
  std::vector<int> want(50);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
}

TEST(Channel, CloseKeepsBufferedValues) {
  Channel<std::string> ch;
  ch.send("a");
  ch.send("b");
  ch.close();
  // Closing refuses new values at once, but the loop below still gets both buffered ones before
  // receive returns an empty optional and ends it.
  EXPECT_FALSE(ch.send("late"));
  auto got = run_task([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto v = co_await ch.receive()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(Channel, ManyProducersOneConsumerLoseNothing) {
  Channel<int> ch;
  constexpr int kThreads = 4, kEach = 2000;
  auto consumer = std::async(std::launch::async, [&] {
    return run_task([&]() -> Task<long> {
      long sum = 0;
      // Counts receives instead of waiting for a close, so the channel must deliver all 8000
      // values for the loop to finish.
      for (int i = 0; i < kThreads * kEach; ++i) sum += *co_await ch.receive();
      co_return sum;
    }());
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kEach; ++i) ch.send(i);
    });
  }
  for (auto& p : producers) p.join();
  // Each producer sends 1 to 2000, which sums to 2,001,000; four of them make 8,004,000.
  EXPECT_EQ(consumer.get(), static_cast<long>(kThreads) * kEach * (kEach + 1) / 2);
}

TEST(Channel, BoundedSendWaitsForRoomAndGivesUp) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));
  auto results = run_task([&]() -> Task<std::pair<bool, bool>> {
    bool timed = co_await ch.send_for(3, 20ms);  // full: gives up
    // Takes value 1 after about 10 ms, while the send below is already waiting, which makes room
    // for 4.
    std::thread drain([&] {
      std::this_thread::sleep_for(10ms);
      ch.receive_blocking_for(1s);
    });
    bool later = co_await ch.send_for(4, 2s);  // room appears
    drain.join();
    co_return std::pair{timed, later};
  }());
  EXPECT_FALSE(results.first);
  EXPECT_TRUE(results.second);
  // 2 followed directly by 4 shows that the timed-out send of 3 left nothing behind in the queue.
  EXPECT_EQ(ch.try_receive(), 2);
  EXPECT_EQ(ch.try_receive(), 4);
}

TEST(Channel, BlockingReceiveFromThread) {
  Channel<int> ch;
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    ch.send(42);
  });
  EXPECT_EQ(ch.receive_blocking_for(2s), 42);
  t.join();
  EXPECT_EQ(ch.receive_blocking_for(5ms), std::nullopt);
}

TEST(Notifier, PermitIsStoredAndWaitersWake) {
  peld::Notifier n;
  // Nobody is waiting yet, so the permit is kept. The first wait uses it up, which is why the
  // second times out.
  n.notify_one();
  auto r = run_task([&]() -> Task<std::vector<bool>> {
    std::vector<bool> out;
    out.push_back(co_await n.notified_for(1s));   // stored permit
    out.push_back(co_await n.notified_for(10ms)); // nothing: time-out
    std::thread t([&] {
      std::this_thread::sleep_for(10ms);
      n.notify_one();
    });
    out.push_back(co_await n.notified_for(2s));
    t.join();
    co_return out;
  }());
  EXPECT_EQ(r, (std::vector<bool>{true, false, true}));
}

// Eight tasks on separate threads compete for the lock. The counters mutex only protects the
// integers; it is max_inside staying at 1 that shows the AsyncMutex keeps the tasks apart.
TEST(AsyncMutex, SerialisesTasks) {
  peld::AsyncMutex m;
  int inside = 0, max_inside = 0, done = 0;
  std::mutex counters;
  std::vector<std::future<void>> all;
  for (int i = 0; i < 8; ++i) {
    all.push_back(std::async(std::launch::async, [&] {
      run_task([&]() -> Task<void> {
        auto g = co_await m.lock();
        {
          // This guard is released before the sleep below, since a std::mutex must not be held
          // across a suspension: the other threads would block on it and hide any overlap.
          std::lock_guard lk(counters);
          max_inside = std::max(max_inside, ++inside);
        }
        // Suspends while still holding g, giving the other tasks time to enter if the lock let
        // them.
        co_await peld::sleep_for(2ms);
        // Declared after g and so destroyed before it: the counters are settled before the next
        // task can take the lock.
        std::lock_guard lk(counters);
        --inside;
        ++done;
      }());
    }));
  }
  for (auto& f : all) f.get();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(max_inside, 1);
}

TEST(RunBlocking, ResultAndExceptionComeBack) {
  auto v = run_task([]() -> Task<int> { co_return co_await peld::run_blocking([] { return 6 * 7; }); }());
  EXPECT_EQ(v, 42);
  // The exception crosses two borders, from the blocking job into the awaiting coroutine and from
  // there out of run_task.
  EXPECT_THROW(run_task([]() -> Task<int> {
                 co_return co_await peld::run_blocking([]() -> int { throw std::runtime_error("boom"); });
               }()),
               std::runtime_error);
}

TEST(SpawnAndJoin, ResultComesBack) {
  auto v = run_task([]() -> Task<int> {
    co_return co_await peld::spawn_and_join([]() -> Task<int> {
      co_await peld::sleep_for(1ms);
      co_return 5;
    }());
  }());
  EXPECT_EQ(v, 5);
}

// Quitting: every task ends, whatever it waits for, and nothing waits for a blocking job
// that watches the quit signal.
TEST(RuntimeShutdown, EveryTaskEndsAndBlockingWaitsSeeTheQuit) {
  peld::Runtime rt(2, 2);
  std::mutex m;
  std::vector<std::string> events;
  auto record = [&](std::string e) {
    std::lock_guard lk(m);
    events.push_back(std::move(e));
  };
  // Ends its task when destroyed, whichever way the task ends.
  struct Ended {
    // Runs on normal return and on unwinding alike, so an "ended" event without its "woke" or
    // "resumed" partner means the wait was cut short.
    std::function<void()> f;
    ~Ended() { f(); }
  };
  std::atomic<int> started{0};
  // Nothing is ever sent to it and it is never closed, so only the shutdown can end the receiver.
  Channel<int> never;
  // State is passed as parameters, which the coroutine frame keeps. Captures would live in the
  // lambda object, which is gone once this statement ends while the task runs on.
  rt.spawn([](std::atomic<int>& started, std::function<void(std::string)> record) -> Task<void> {
    Ended e{[record] { record("sleeper ended"); }};
    ++started;
    co_await peld::sleep_for(std::chrono::hours(1));
    record("sleeper woke");
  }(started, record));
  rt.spawn([](std::atomic<int>& started, Channel<int>& ch, std::function<void(std::string)> record) -> Task<void> {
    Ended e{[record] { record("receiver ended"); }};
    ++started;
    co_await ch.receive();
    record("receiver got a value");
  }(started, never, record));
  // A task whose blocking job uses the task's own frame: the task must outlive the job.
  rt.spawn([](std::atomic<int>& started, std::function<void(std::string)> record) -> Task<void> {
    Ended e{[record] { record("blocking waiter ended"); }};
    int local = 0;
    ++started;
    // Writes to local inside the coroutine's frame, so that frame must stay alive until the job
    // returns.
    auto job = [&local, record] {
      std::this_thread::sleep_for(300ms);
      local = 1;
      record("blocking job done");
    };
    co_await peld::run_blocking(std::move(job));
    record("blocking waiter resumed");
  }(started, record));
  std::promise<bool> saw_quit;
  rt.post_blocking([&rt, &saw_quit] {
    // poll returns 1 once the quit descriptor becomes readable and 0 after 60 seconds, so the
    // promise holds true only if the quit was seen.
    pollfd p{rt.quit_fd(), POLLIN, 0};
    saw_quit.set_value(::poll(&p, 1, 60'000) == 1);
  });
  while (started < 3) std::this_thread::sleep_for(1ms);
  // Short against the blocking job's 300 ms, so that job is normally still running when shutdown
  // begins.
  std::this_thread::sleep_for(20ms);  // every task is parked in its wait

  rt.shutdown(std::chrono::seconds(10));
  EXPECT_TRUE(rt.stopping());
  auto quit = saw_quit.get_future();
  // A zero wait only looks at the state, so the job must have finished before shutdown returned.
  ASSERT_EQ(quit.wait_for(0s), std::future_status::ready) << "shutdown returned before the job saw the quit";
  EXPECT_TRUE(quit.get());
  {
    std::lock_guard lk(m);
    // Sorts a copy because the tasks may end in any order; the original keeps the real order for
    // the check of job against waiter.
    std::vector<std::string> sorted = events;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"blocking job done", "blocking waiter ended", "receiver ended",
                                                "sleeper ended"}));
    auto job = std::find(events.begin(), events.end(), "blocking job done");
    auto waiter = std::find(events.begin(), events.end(), "blocking waiter ended");
    EXPECT_LT(job, waiter) << "the task ended while its blocking job still used its frame";
  }
  // A task started after the quit never runs.
  std::atomic<bool> ran{false};
  rt.spawn([](std::atomic<bool>& ran) -> Task<void> {
    ran = true;
    co_return;
  }(ran));
  // Leaves time for a wrongly started task to set the flag before it is read.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran);
}

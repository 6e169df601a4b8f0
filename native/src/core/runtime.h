// The program's one async runtime: asio with C++20 coroutines.
//
//   peld::spawn(task)              start a detached task on a strand of its own
//   peld::runtime().shutdown()     quit: cancel every task, drain, stop the threads (bounded)
//   co_await peld::run_blocking(f) run f on the blocking pool, resume on the task's strand
//   co_await peld::sleep_for(d)    timer
//   peld::Channel<T>               unbounded or bounded MPMC channel, usable from tasks and threads
//   peld::Notifier                 wake-up with one stored permit
//   peld::AsyncMutex               mutex whose lock is awaited, not blocked on
//
// Every wait here is cancellation-safe: racing one with a timer (for example through
// asio's awaitable operators) never loses a value, and values sent before close() are
// still delivered. Prefer the *_for variants to building such races by hand.
//
// Include this header only in files that really run coroutines: asio is heavy to compile.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <system_error>
#include <thread>

namespace peld {

template <class T = void>
using Task = asio::awaitable<T>;

using Clock = std::chrono::steady_clock;

// ---- the process-wide runtime --------------------------------------------------------

class Runtime {
 public:
  Runtime(unsigned worker_threads, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  // A fresh strand: a task's steps never run on two threads at once.
  asio::any_io_executor new_strand();
  // Run f on the blocking pool (clipboard, files, accessibility; never a network request:
  // core/http awaits those without a thread).
  void post_blocking(std::function<void()> f);
  asio::thread_pool::executor_type blocking_executor();

  // Start a detached task. Exceptions that escape it are logged, never rethrown. Once the
  // runtime is stopping, new tasks are dropped without running.
  void spawn(Task<void> task);

  // A task the runtime can cancel on quit: its strand and the signal bound to it. Empty
  // once the runtime is stopping. Every begin_task is matched by one end_task.
  struct TaskTicket {
    std::uint64_t id = 0;
    asio::any_io_executor strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  std::optional<TaskTicket> begin_task();
  void end_task(std::uint64_t id);

  // Quit. Every running task is cancelled (its current wait throws operation_aborted, so
  // it unwinds and ends), the tasks get until `limit` to finish, then the threads stop. A
  // blocking job still running then is left behind: the caller is about to end the process.
  // Idempotent; called at process exit and by tests.
  void shutdown(std::chrono::milliseconds limit = std::chrono::milliseconds(1500));
  bool stopping() const;
  // Runs f at the end of shutdown, once the tasks are drained and the threads stopped (a
  // helper with a thread of its own stops it there). Runs at once when already stopped.
  void at_shutdown(std::function<void()> f);
  // Becomes readable when shutdown begins. Blocking jobs that wait on file descriptors
  // (a socket accept, a child process) poll it too, so quitting never waits for them.
  int quit_fd() const;

 private:
  struct Impl;
  asio::io_context io_;
  std::unique_ptr<Impl> impl_;
};

// Created on first use with two worker threads and a blocking pool of eight.
Runtime& runtime();
// The process's runtime once runtime() has created it; null before (a helper program that
// never runs tasks never starts one).
Runtime* started_runtime();

// Report of a task that ended with an exception (logged at ERROR under target `peld`).
void report_task_failure(const char* what);

// Start a detached task on the process's runtime.
inline void spawn(Task<void> task) { runtime().spawn(std::move(task)); }

inline Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// ---- waiting primitives ----------------------------------------------------------------

namespace detail {

struct Waiter {
  std::shared_ptr<asio::steady_timer> timer;
  asio::any_io_executor executor;
};

// The tasks parked on one condition. Always used under the owner's mutex.
class WaitList {
 public:
  std::shared_ptr<Waiter> add(const asio::any_io_executor& ex, std::optional<Clock::time_point> deadline);
  // Removes w; false when a waker already took it out (it was woken).
  bool remove(const std::shared_ptr<Waiter>& w);
  bool wake_one();
  void wake_all();
  bool empty() const { return waiters_.empty(); }

 private:
  std::list<std::shared_ptr<Waiter>> waiters_;
};

enum class WaitOutcome { Ready, TimedOut };

// Parks the calling task until try_take() (called with m held) returns true, or the
// deadline passes. A task cancelled while parked takes nothing and hands on any wake-up
// it had been given, so a race against a timer or another wait loses nothing.
template <class TryTake>
Task<WaitOutcome> park_until(std::mutex& m, WaitList& wl, TryTake try_take,
                             std::optional<Clock::time_point> deadline) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(m);
      if (try_take()) co_return WaitOutcome::Ready;
      if (deadline && Clock::now() >= *deadline) co_return WaitOutcome::TimedOut;
      w = wl.add(ex, deadline);
    }
    co_await w->timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      std::lock_guard lk(m);
      if (!wl.remove(w)) wl.wake_one();
      throw std::system_error(asio::error::operation_aborted);
    }
    std::lock_guard lk(m);
    wl.remove(w);
  }
}

}  // namespace detail

template <class T>
struct Received {
  std::optional<T> value;  // set when a value arrived
  bool timed_out = false;  // no value before the deadline
  bool closed = false;     // closed and drained
};

// Multi-producer, multi-consumer channel. Unbounded unless a capacity is given.
// send/try_send never block; a full bounded channel is waited on with send_for or
// send_blocking_for. close() ends the channel for senders; receivers still get every
// value sent before it, then "closed".
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}

  // False when closed or (bounded) full.
  bool try_send(T v) {
    {
      std::lock_guard lk(m_);
      if (closed_ || (capacity_ && q_.size() >= capacity_)) return false;
      q_.push_back(std::move(v));
      receivers_.wake_one();
    }
    cv_.notify_all();
    return true;
  }
  bool send(T v) { return try_send(std::move(v)); }

  // Waits for room in a bounded channel; false when closed or still full at the deadline.
  Task<bool> send_for(T v, Clock::duration timeout) {
    bool ok = false;
    auto outcome = co_await detail::park_until(
        m_, senders_,
        [&] {
          if (closed_) return true;
          if (capacity_ && q_.size() >= capacity_) return false;
          q_.push_back(std::move(v));
          receivers_.wake_one();
          ok = true;
          return true;
        },
        Clock::now() + timeout);
    (void)outcome;
    if (ok) cv_.notify_all();
    co_return ok;
  }

  bool send_blocking_for(T v, Clock::duration timeout) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, timeout, [&] { return closed_ || !capacity_ || q_.size() < capacity_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(v));
    receivers_.wake_one();
    lk.unlock();
    cv_.notify_all();
    return true;
  }

  std::optional<T> try_receive() {
    std::lock_guard lk(m_);
    return pop_locked();
  }

  // Next value, or nullopt once the channel is closed and drained.
  Task<std::optional<T>> receive() {
    auto r = co_await receive_until(std::nullopt);
    co_return std::move(r.value);
  }

  Task<Received<T>> receive_for(Clock::duration timeout) { return receive_until(Clock::now() + timeout); }

  Task<Received<T>> receive_until(std::optional<Clock::time_point> deadline) {
    Received<T> r;
    auto outcome = co_await detail::park_until(
        m_, receivers_,
        [&] {
          r.value = pop_locked();
          if (r.value) return true;
          if (closed_) {
            r.closed = true;
            return true;
          }
          return false;
        },
        deadline);
    r.timed_out = outcome == detail::WaitOutcome::TimedOut;
    co_return r;
  }

  // For plain threads. nullopt on close (drained) or time-out.
  std::optional<T> receive_blocking_for(Clock::duration timeout) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, timeout, [&] { return closed_ || !q_.empty(); });
    return pop_locked();
  }
  std::optional<T> receive_blocking() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return pop_locked();
  }

  void close() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
      receivers_.wake_all();
      senders_.wake_all();
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(m_);
    return q_.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    if (capacity_) {
      senders_.wake_one();
      cv_.notify_all();
    }
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
  detail::WaitList receivers_;
  detail::WaitList senders_;
};

// One stored permit, like a binary semaphore: notify_one() wakes one waiter or, with none
// waiting, lets the next wait return at once. notify_waiters() wakes everyone waiting now.
class Notifier {
 public:
  void notify_one();
  void notify_waiters();
  Task<void> notified();
  // True when notified, false on time-out.
  Task<bool> notified_for(Clock::duration timeout);

 private:
  Task<bool> wait_until(std::optional<Clock::time_point> deadline);
  std::mutex m_;
  bool permit_ = false;
  std::uint64_t generation_ = 0;
  detail::WaitList waiters_;
};

// Run a blocking function on the blocking pool; its result (or exception) comes back to
// the awaiting task. The function may refer to the task's locals: a task cancelled while
// it runs still waits for it to return, and only then ends with operation_aborted.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  struct State {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
    Notifier done;
  };
  auto state = std::make_shared<State>();
  runtime().post_blocking([state, f = std::make_shared<F>(std::move(f))]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        (*f)();
      } else {
        state->value.emplace((*f)());
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done.notify_one();
  });
  bool cancelled = false;
  for (;;) {
    bool aborted = false;
    try {
      co_await state->done.notified();
      break;
    } catch (const std::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
      aborted = true;
    }
    // Cancelled while f runs: keep waiting for it (f may use the caller's frame), then end.
    if (aborted) {
      cancelled = true;
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
  if (cancelled) throw std::system_error(asio::error::operation_aborted);
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
}

// Starts a task on its own strand and waits for its result (a join handle). The task is
// cancelled with the others on quit.
template <class T>
Task<T> spawn_and_join(Task<T> task) {
  struct State {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    Notifier done;
  };
  auto ticket = runtime().begin_task();
  if (!ticket) throw std::system_error(asio::error::operation_aborted);
  auto state = std::make_shared<State>();
  asio::co_spawn(ticket->strand, std::move(task),
                 asio::bind_cancellation_slot(ticket->signal->slot(),
                                              [state, id = ticket->id, signal = ticket->signal](std::exception_ptr ep,
                                                                                                auto... v) {
                                                state->error = ep;
                                                if constexpr (sizeof...(v) > 0) {
                                                  if (!ep) state->value.emplace(std::move(v)...);
                                                }
                                                state->done.notify_one();
                                                runtime().end_task(id);
                                              }));
  co_await state->done.notified();
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
}

// Mutex for tasks: lock() is awaited and never blocks a runtime thread.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void release();
  std::mutex m_;
  bool locked_ = false;
  detail::WaitList waiters_;
};

}  // namespace peld

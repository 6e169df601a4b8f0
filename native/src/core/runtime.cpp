/*
 * Runs coroutine tasks on a few worker threads and blocking jobs on a separate pool, and gives
 * tasks a notifier and a mutex that wait without holding a thread. spawn() registers each task
 * under a ticket with its own strand and cancellation signal, and the task's completion removes
 * it. shutdown() relies on that register: it refuses new tasks, cancels the live ones, waits for
 * them, then stops the workers and the pool and runs the hooks. Waiting tasks park on a timer, and
 * waking one means cancelling its timer.
 */
#include "core/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/thread_pool.hpp>
#include "core/logging.h"
#include "core/quit_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace peld {

struct Runtime::Impl {
  explicit Impl(unsigned blocking_threads) : blocking(blocking_threads) {}
  asio::thread_pool blocking;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::once_flag stopped;
  int quit_fd = -1;

  // Live tasks, so that quitting can cancel each one on its own strand.
  mutable std::mutex m;
  // Signalled when the task map empties and when a worker ends, the two things shutdown() waits
  // for.
  std::condition_variable changed;
  std::map<std::uint64_t, TaskTicket> tasks;
  std::uint64_t next_task = 1;
  // stopping is set first and refuses new tasks; shut_down is set only when the hooks are taken,
  // so at_shutdown() can still queue a hook in between.
  bool stopping = false;
  bool shut_down = false;
  unsigned workers_done = 0;
  std::vector<std::function<void()>> at_shutdown;
};

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(blocking_threads)) {
  impl_->quit_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Keeps io_.run() from returning while there is nothing to do; shutdown() drops it.
  impl_->work.emplace(io_.get_executor());
  for (unsigned i = 0; i < worker_threads; ++i) {
    impl_->workers.emplace_back([this] {
      io_.run();
      std::lock_guard lk(impl_->m);
      ++impl_->workers_done;
      impl_->changed.notify_all();
    });
  }
}

Runtime::~Runtime() {
  shutdown();
  // Destroying a std::thread that is still joinable would terminate the program.
  for (auto& t : impl_->workers) {
    if (t.joinable()) t.detach();  // only a worker stuck past the limit is still joinable
  }
  if (impl_->quit_fd >= 0) ::close(impl_->quit_fd);
}

asio::any_io_executor Runtime::new_strand() { return asio::make_strand(io_); }

void Runtime::post_blocking(std::function<void()> f) { asio::post(impl_->blocking, std::move(f)); }

asio::thread_pool::executor_type Runtime::blocking_executor() { return impl_->blocking.get_executor(); }

// The check and the insertion happen under one lock, the same one shutdown() holds to set the flag
// and copy the tickets. So a task is either refused or among those cancelled.
std::optional<Runtime::TaskTicket> Runtime::begin_task() {
  std::lock_guard lk(impl_->m);
  if (impl_->stopping) return std::nullopt;
  TaskTicket t{impl_->next_task++, new_strand(), std::make_shared<asio::cancellation_signal>()};
  impl_->tasks.emplace(t.id, t);
  return t;
}

void Runtime::end_task(std::uint64_t id) {
  std::lock_guard lk(impl_->m);
  impl_->tasks.erase(id);
  if (impl_->tasks.empty()) impl_->changed.notify_all();
}

// Once quitting has begun the task is dropped without being run. The completion handler holds the
// signal, so its slot stays valid as long as the task uses it.
void Runtime::spawn(Task<void> task) {
  auto ticket = begin_task();
  if (!ticket) return;
  asio::co_spawn(ticket->strand, std::move(task),
                 asio::bind_cancellation_slot(ticket->signal->slot(),
                                              [this, id = ticket->id, signal = ticket->signal](std::exception_ptr ep) {
                                                end_task(id);
                                                if (!ep || stopping()) return;  // a cancelled task at quit is no failure
                                                try {
                                                  std::rethrow_exception(ep);
                                                } catch (const std::exception& e) {
                                                  report_task_failure(e.what());
                                                } catch (...) {
                                                  report_task_failure("unknown exception");
                                                }
                                              }));
}

bool Runtime::stopping() const {
  std::lock_guard lk(impl_->m);
  return impl_->stopping;
}

int Runtime::quit_fd() const { return impl_->quit_fd; }

// Before the hooks are taken, f is queued; afterwards it runs at once on the caller's thread,
// outside the lock.
void Runtime::at_shutdown(std::function<void()> f) {
  {
    std::lock_guard lk(impl_->m);
    if (!impl_->shut_down) {
      impl_->at_shutdown.push_back(std::move(f));
      return;
    }
  }
  f();
}

// The work is done once; later calls, the destructor's among them, find it finished. One deadline
// covers all the waits: with a limit of 3 s, tasks that take 2 s to end leave 1 s for the workers
// and the pool.
void Runtime::shutdown(std::chrono::milliseconds limit) {
  std::call_once(impl_->stopped, [this, limit] {
    auto deadline = Clock::now() + limit;
    std::vector<TaskTicket> tasks;
    {
      std::lock_guard lk(impl_->m);
      impl_->stopping = true;
      // Copied so that the signals can be posted without the lock, which end_task() needs; each
      // copy also keeps its signal alive if the task ends meanwhile.
      for (auto& [id, t] : impl_->tasks) tasks.push_back(t);
    }
    if (impl_->quit_fd >= 0) {
      std::uint64_t one = 1;
      // Nothing here reads the counter back, so the descriptor stays readable for every poller.
      [[maybe_unused]] auto n = ::write(impl_->quit_fd, &one, sizeof one);
    }
    // A signal is emitted on its task's strand: never concurrently with the task's own steps.
    for (auto& t : tasks) {
      asio::post(t.strand, [signal = t.signal] { signal->emit(asio::cancellation_type::all); });
    }
    {
      std::unique_lock lk(impl_->m);
      impl_->changed.wait_until(lk, deadline, [&] { return impl_->tasks.empty(); });
    }
    impl_->work.reset();
    // Makes run() return even if some tasks did not end in time.
    io_.stop();
    {
      std::unique_lock lk(impl_->m);
      impl_->changed.wait_until(lk, deadline, [&] { return impl_->workers_done == impl_->workers.size(); });
      if (impl_->workers_done == impl_->workers.size()) {
        for (auto& t : impl_->workers) t.join();
      }
    }
    // The blocking pool: running jobs finish their current call; wait for them only as long
    // as the limit allows.
    impl_->blocking.stop();
    // Shared with the detached thread, which may set it after this wait has given up.
    auto joined = std::make_shared<std::promise<void>>();
    auto done = joined->get_future();
    std::thread([this, joined] {
      impl_->blocking.join();
      joined->set_value();
    }).detach();
    done.wait_until(std::max(deadline, Clock::now() + std::chrono::milliseconds(1)));
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lk(impl_->m);
      impl_->shut_down = true;
      hooks.swap(impl_->at_shutdown);
    }
    // Run without the lock, so a hook may itself call at_shutdown(). It must not call shutdown(),
    // which would wait on itself inside call_once.
    for (auto& f : hooks) f();
  });
}

namespace {
std::atomic<Runtime*> g_started{nullptr};
}  // namespace

Runtime& runtime() {
  // Never destroyed (detached tasks may still hold its executors), but stopped and joined
  // at exit before the statics that running tasks might touch go away.
  static Runtime* rt = [] {
    auto* r = new Runtime(2, 8);
    std::atexit([] { runtime().shutdown(); });
    g_started.store(r);
    return r;
  }();
  return *rt;
}

// Null until runtime() has been called, so a caller can ask without starting the threads;
// quit_fd() and quitting() below do start them.
Runtime* started_runtime() { return g_started.load(); }

int quit_fd() { return runtime().quit_fd(); }

bool quitting() { return runtime().stopping(); }

void report_task_failure(const char* what) {
  log::target("peld").error("Task failed: {}", what);
}

namespace detail {

std::shared_ptr<Waiter> WaitList::add(const asio::any_io_executor& ex, std::optional<Clock::time_point> deadline) {
  auto w = std::make_shared<Waiter>();
  w->executor = ex;
  w->timer = std::make_shared<asio::steady_timer>(ex);
  // Without a deadline the timer is set to the end of time, so in practice only a cancel ends the
  // wait.
  w->timer->expires_at(deadline ? *deadline : Clock::time_point::max());
  waiters_.push_back(w);
  return w;
}

// False means the waiter is no longer queued, as after wake_one() has taken it.
bool WaitList::remove(const std::shared_ptr<Waiter>& w) {
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (*it == w) {
      waiters_.erase(it);
      return true;
    }
  }
  return false;
}

// Wakes in order of arrival. The list takes no lock itself; Notifier and AsyncMutex call this with
// their own mutex held.
bool WaitList::wake_one() {
  if (waiters_.empty()) return false;
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  // The waiter's task runs on this executor (a strand); posting there orders the
  // cancel after the task has parked on the timer.
  asio::post(w->executor, [t = w->timer] { t->cancel(); });
  return true;
}

void WaitList::wake_all() {
  while (wake_one()) {
  }
}

}  // namespace detail

// The permit is a flag, not a count: with nobody waiting it is kept for the next waiter, and a
// second call before then adds nothing.
void Notifier::notify_one() {
  std::lock_guard lk(m_);
  // The woken waiter consumes the permit; a waiter cancelled meanwhile hands the wake on.
  permit_ = true;
  waiters_.wake_one();
}

void Notifier::notify_waiters() {
  std::lock_guard lk(m_);
  ++generation_;
  waiters_.wake_all();
}

Task<void> Notifier::notified() { co_await wait_until(std::nullopt); }

// Not a coroutine itself, so the timeout counts from this call and not from the moment the result
// is awaited.
Task<bool> Notifier::notified_for(Clock::duration timeout) { return wait_until(Clock::now() + timeout); }

Task<bool> Notifier::wait_until(std::optional<Clock::time_point> deadline) {
  std::uint64_t gen;
  {
    std::lock_guard lk(m_);
    // Only a later notify_waiters() ends this wait: if 4 is read here, the change to 5 does, while
    // a wait begun after that reads 5 and parks.
    gen = generation_;
  }
  auto outcome = co_await detail::park_until(
      m_, waiters_,
      [&] {
        if (permit_) {
          permit_ = false;
          return true;
        }
        return generation_ != gen;
      },
      deadline);
  co_return outcome == detail::WaitOutcome::Ready;
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await detail::park_until(
      m_, waiters_,
      [&] {
        // Finding the mutex free and taking it are one step, so success leaves it already held for
        // the Guard.
        if (locked_) return false;
        locked_ = true;
        return true;
      },
      std::nullopt);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return std::optional<Guard>(std::in_place, this);
}

// The mutex is freed, not handed to the woken task, so a try_lock() may still take it first.
void AsyncMutex::release() {
  std::lock_guard lk(m_);
  locked_ = false;
  waiters_.wake_one();
}

}  // namespace peld

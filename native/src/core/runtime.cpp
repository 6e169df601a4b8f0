#include "core/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/thread_pool.hpp>
#include "core/logging.h"

#include <cstdlib>
#include <thread>
#include <vector>

namespace peld {

struct Runtime::Impl {
  explicit Impl(unsigned blocking_threads) : blocking(blocking_threads) {}
  asio::thread_pool blocking;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::once_flag stopped;
};

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(blocking_threads)) {
  impl_->work.emplace(io_.get_executor());
  for (unsigned i = 0; i < worker_threads; ++i) {
    impl_->workers.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::new_strand() { return asio::make_strand(io_); }

void Runtime::post_blocking(std::function<void()> f) { asio::post(impl_->blocking, std::move(f)); }

asio::thread_pool::executor_type Runtime::blocking_executor() { return impl_->blocking.get_executor(); }

void Runtime::shutdown() {
  std::call_once(impl_->stopped, [this] {
    impl_->work.reset();
    io_.stop();
    for (auto& t : impl_->workers) {
      if (t.joinable()) t.join();
    }
    impl_->blocking.stop();
    impl_->blocking.join();
  });
}

Runtime& runtime() {
  // Never destroyed (detached tasks may still hold its executors), but stopped and joined
  // at exit before the statics that running tasks might touch go away.
  static Runtime* rt = [] {
    auto* r = new Runtime(2, 8);
    std::atexit([] { runtime().shutdown(); });
    return r;
  }();
  return *rt;
}

void report_task_failure(const char* what) {
  log::target("peld").error("Task failed: {}", what);
}

namespace detail {

std::shared_ptr<Waiter> WaitList::add(const asio::any_io_executor& ex, std::optional<Clock::time_point> deadline) {
  auto w = std::make_shared<Waiter>();
  w->executor = ex;
  w->timer = std::make_shared<asio::steady_timer>(ex);
  w->timer->expires_at(deadline ? *deadline : Clock::time_point::max());
  waiters_.push_back(w);
  return w;
}

bool WaitList::remove(const std::shared_ptr<Waiter>& w) {
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (*it == w) {
      waiters_.erase(it);
      return true;
    }
  }
  return false;
}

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

Task<bool> Notifier::notified_for(Clock::duration timeout) { return wait_until(Clock::now() + timeout); }

Task<bool> Notifier::wait_until(std::optional<Clock::time_point> deadline) {
  std::uint64_t gen;
  {
    std::lock_guard lk(m_);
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

void AsyncMutex::release() {
  std::lock_guard lk(m_);
  locked_ = false;
  waiters_.wake_one();
}

}  // namespace peld

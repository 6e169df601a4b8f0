// Runs a coroutine to completion from a test's plain thread.
#pragma once

#include "core/runtime.h"

#include <chrono>
#include <future>
#include <stdexcept>

namespace peld::testing {

// Spawns the task on the runtime and waits for its result (rethrowing its exception).
// Fails with std::runtime_error when it takes longer than `timeout`.
template <class T>
T run_task(Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(runtime().new_strand(), std::move(task), [promise](std::exception_ptr ep, auto... v) {
    if (ep) {
      promise->set_exception(ep);
    } else if constexpr (sizeof...(v) == 0) {
      promise->set_value();
    } else {
      promise->set_value(std::move(v)...);
    }
  });
  if (future.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("task timed out");
  return future.get();
}

}  // namespace peld::testing

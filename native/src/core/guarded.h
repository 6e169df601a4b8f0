// A value behind a reader-writer lock, for process-wide slots and shared state. Holders
// never wait on anything while they hold it (copies go in and out), so a plain shared
// mutex serves tasks and threads alike.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace peld {

template <class T>
class Guarded {
 public:
  T get() const {
    std::shared_lock lk(m_);
    return value_;
  }
  void set(T v) {
    std::unique_lock lk(m_);
    value_ = std::move(v);
  }
  // Runs f on the value under the read lock and answers f's result. Other readers may run
  // beside it; writers wait until it returns.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lk(m_);
    return f(static_cast<const T&>(value_));
  }
  // Runs f on the value under the write lock and answers f's result.
  template <class F>
  auto update(F&& f) {
    std::unique_lock lk(m_);
    return f(value_);
  }

 private:
  mutable std::shared_mutex m_;
  T value_{};
};

}  // namespace peld

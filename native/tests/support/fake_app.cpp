/*
 * Keeps the application's state in memory behind one mutex, so tests can drive it and read it from
 * any thread. An emitted event is recorded and announced to wait_for_events() under the lock, then
 * passed to its listeners on the emitting thread. Windows and the tray are stored rather than
 * shown, unless a test has set an error text for their creation.
 */
#include "support/fake_app.h"

#include <random>

namespace peld::testing {

FakeApp::FakeApp() : auth_(auth::new_auth_state("test-api-key", "test-client-id", "test-client-secret")) {
  std::random_device rd;
  // Two random numbers in the name keep tests running in parallel apart. The directory is only
  // named here, not created.
  data_dir_ = std::filesystem::temp_directory_path() / ("peld-test-" + std::to_string(rd()) + std::to_string(rd()));
}

FakeApp::~FakeApp() {
  std::error_code ec;
  // The error_code overload reports a failed removal instead of throwing, which a destructor must
  // not let escape.
  std::filesystem::remove_all(data_dir_, ec);
}

void FakeApp::emit(std::string_view event, const nlohmann::json& payload) {
  // Handlers are copied out and run after the lock is released: one that calls back into this app,
  // say to emit() again, would otherwise deadlock on m_.
  std::vector<std::function<void(const nlohmann::json&)>> handlers;
  {
    std::lock_guard lk(m_);
    events_.push_back({std::string(event), payload});
    auto [b, e] = listeners_.equal_range(event);
    for (auto it = b; it != e; ++it) handlers.push_back(it->second);
    // Under the lock: a test that sees the event may end and destroy this app at once.
    cv_.notify_all();
  }
  for (auto& h : handlers) h(payload);
}

void FakeApp::listen(std::string_view event, std::function<void(const nlohmann::json&)> handler) {
  std::lock_guard lk(m_);
  listeners_.emplace(std::string(event), std::move(handler));
}

std::shared_ptr<Window> FakeApp::window(std::string_view label) {
  std::lock_guard lk(m_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Window> FakeApp::create_window(const WindowOptions& options, std::string* error) {
  std::lock_guard lk(m_);
  if (!create_error_.empty()) {
    if (error) *error = create_error_;
    return nullptr;
  }
  auto w = std::make_shared<FakeWindow>(options.label, options.visible);
  w->options = options;
  // A label used before now leads to the new window; whoever holds the old one keeps it alive.
  windows_[options.label] = w;
  return w;
}

bool FakeApp::create_tray(TraySpec spec, std::string* error) {
  std::lock_guard lk(m_);
  if (!tray_error_.empty()) {
    if (error) *error = tray_error_;
    return false;
  }
  tray_ = std::move(spec);
  return true;
}

void FakeApp::exit(int code) {
  // Only records the code: the test process carries on, and a later call overwrites it.
  std::lock_guard lk(m_);
  exit_code_ = code;
}

std::shared_ptr<FakeWindow> FakeApp::add_window(const std::string& label, bool visible) {
  std::lock_guard lk(m_);
  auto w = std::make_shared<FakeWindow>(label, visible);
  windows_[label] = w;
  return w;
}

void FakeApp::remove_window(const std::string& label) {
  std::lock_guard lk(m_);
  windows_.erase(label);
}

std::vector<EmittedEvent> FakeApp::events() const {
  std::lock_guard lk(m_);
  return events_;
}

std::vector<EmittedEvent> FakeApp::events_named(std::string_view name) const {
  std::lock_guard lk(m_);
  std::vector<EmittedEvent> out;
  for (auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

bool FakeApp::wait_for_events(std::string_view name, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  // Counts the whole record since the last clear_events(), so events emitted before the call count
  // too: with two already recorded, waiting for 2 returns at once.
  return cv_.wait_for(lk, timeout, [&] {
    size_t n = 0;
    for (auto& e : events_) n += e.name == name;
    return n >= count;
  });
}

void FakeApp::clear_events() {
  std::lock_guard lk(m_);
  events_.clear();
}

}  // namespace peld::testing

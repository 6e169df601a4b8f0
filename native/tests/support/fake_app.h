// An application handle without a display: records emitted events, keeps windows as plain
// state, and gives each test its own data directory.
#pragma once

#include "auth/auth_state.h"
#include "core/app_handle.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace peld::testing {

// A window reduced to flags under a mutex of its own. Commands change the flags and append their
// name to ops_, so a test can check both the final state and the order of the calls that led to
// it.
class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label, bool visible = false) : label_(std::move(label)), visible_(visible) {}
  std::string label() const override { return label_; }
  bool show() override { return set([&] { visible_ = true; ops_.push_back("show"); }); }
  // Hiding drops the focus as well, while show() does not give it: a window shown again stays
  // unfocused until set_focus() or set_focused(true).
  bool hide() override { return set([&] { visible_ = false; focused_ = false; ops_.push_back("hide"); }); }
  bool set_focus() override { return set([&] { focused_ = true; ops_.push_back("focus"); }); }
  // Closes without asking the close handler; only request_close() asks it.
  bool close() override { return set([&] { closed_ = true; visible_ = false; ops_.push_back("close"); }); }
  std::optional<bool> is_visible() override { std::lock_guard lk(m_); return visible_; }
  std::optional<bool> is_focused() override { std::lock_guard lk(m_); return focused_; }
  bool set_transparent_background() override { return set([&] { transparent_ = true; ops_.push_back("transparent"); }); }
  std::optional<WindowGeometry> geometry() override { std::lock_guard lk(m_); return geometry_; }
  void on_close_requested(std::function<bool()> handler) override { std::lock_guard lk(m_); close_handler_ = std::move(handler); }

  // Simulates the user's close button: true when the window really closed.
  bool request_close() {
    // The handler runs on a copy with m_ released, because it may well call hide() on this same
    // window, which takes m_ again.
    std::function<bool()> h;
    { std::lock_guard lk(m_); h = close_handler_; }
    // A handler returning false keeps the window open. One that hides the window and returns false
    // leaves "hide" as the last entry in ops() and closed() false; with no handler set, the window
    // closes.
    if (h && !h()) return false;
    close();
    return true;
  }

  std::vector<std::string> ops() const { std::lock_guard lk(m_); return ops_; }
  bool visible() const { std::lock_guard lk(m_); return visible_; }
  bool closed() const { std::lock_guard lk(m_); return closed_; }
  // Changes the focus without an entry in ops(), so a focus change made by the test is not
  // mistaken for a set_focus() call.
  void set_focused(bool f) { std::lock_guard lk(m_); focused_ = f; }
  void set_geometry(WindowGeometry g) { std::lock_guard lk(m_); geometry_ = g; }
  // Filled in by FakeApp::create_window(); windows from add_window() keep the defaults. It is not
  // guarded by m_.
  WindowOptions options;

 private:
  // Runs f with m_ held, so the flag and its ops_ entry change together. f must not call this
  // window's locking methods, as the mutex is not recursive.
  template <class F>
  bool set(F f) { std::lock_guard lk(m_); f(); return true; }
  mutable std::mutex m_;
  std::string label_;
  bool visible_ = false, focused_ = false, closed_ = false, transparent_ = false;
  WindowGeometry geometry_{};
  std::vector<std::string> ops_;
  std::function<bool()> close_handler_;
};

// One emit() call as recorded, with its own copy of the payload.
struct EmittedEvent {
  std::string name;
  nlohmann::json payload;
};

// Stands in for the application in tests: the overrides serve the code under test, the rest lets a
// test prepare answers and failures and look at what happened.
class FakeApp : public AppHandle {
 public:
  // A fresh data directory under the system temp folder, removed with the fake.
  FakeApp();
  ~FakeApp() override;

  void emit(std::string_view event, const nlohmann::json& payload) override;
  void listen(std::string_view event, std::function<void(const nlohmann::json&)> handler) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  std::shared_ptr<Window> create_window(const WindowOptions& options, std::string* error) override;
  bool create_tray(TraySpec spec, std::string* error) override;
  std::filesystem::path data_dir() override { return data_dir_; }
  // The reference points into auth_, so it is valid only until set_auth_state() replaces that
  // object or the app is destroyed.
  auth::AuthState& auth_state() override { return *auth_; }
  void exit(int code) override;
  void relaunch() override { std::lock_guard lk(m_); relaunched_ = true; }
  std::vector<MonitorArea> monitors() override { std::lock_guard lk(m_); return monitors_; }

  // Test side.
  std::shared_ptr<FakeWindow> add_window(const std::string& label, bool visible = false);
  void remove_window(const std::string& label);
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view name) const;
  // Waits until `count` events with that name have been emitted; false on time-out.
  bool wait_for_events(std::string_view name, size_t count, std::chrono::milliseconds timeout);
  void clear_events();
  // Empty until exit() has been called, which tells no exit from an exit with code 0.
  std::optional<int> exit_code() const { std::lock_guard lk(m_); return exit_code_; }
  // Makes create_window fail with this text.
  void fail_window_creation(std::string text) { std::lock_guard lk(m_); create_error_ = std::move(text); }
  // Destroys the previous state and takes no lock, so call it before other code holds a reference
  // from auth_state() or other threads use the app.
  void set_auth_state(std::unique_ptr<auth::AuthState> s) { auth_ = std::move(s); }
  // The tray made by create_tray, if any (its callbacks drive the handlers in tests).
  std::optional<TraySpec> tray() const { std::lock_guard lk(m_); return tray_; }
  // An empty text makes create_tray() succeed again.
  void fail_tray_creation(std::string text) { std::lock_guard lk(m_); tray_error_ = std::move(text); }
  void set_monitors(std::vector<MonitorArea> m) { std::lock_guard lk(m_); monitors_ = std::move(m); }

 private:
  // Guards the fields below except data_dir_ and auth_; mutable so that the const readers can lock
  // it.
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::filesystem::path data_dir_;
  std::unique_ptr<auth::AuthState> auth_;
  // std::less<> allows lookup by string_view without building a std::string.
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::vector<EmittedEvent> events_;
  // A multimap, so one event can have several listeners; they are called in the order they were
  // added.
  std::multimap<std::string, std::function<void(const nlohmann::json&)>, std::less<>> listeners_;
  std::optional<int> exit_code_;
  std::string create_error_;
  bool relaunched_ = false;
  std::optional<TraySpec> tray_;
  std::string tray_error_;
  std::vector<MonitorArea> monitors_;
};

}  // namespace peld::testing

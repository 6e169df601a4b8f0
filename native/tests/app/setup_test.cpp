/*
 * Tests application set-up, the ready flash, the main window and the tray against a FakeApp that
 * records window operations and emitted events. The session lock, the stop sender, the deferred
 * stop and the hotkey pipeline hook are process-wide, so ActiveSession and the fixtures put them
 * back for the next test. Order is checked in two ways: by exact operation lists, and by capturing
 * the application's state at the moment the pipeline hook is called. Stops are delivered
 * asynchronously, so tests wait for them with a time limit.
 */
#include "app/setup.h"
#include "app/setup_tasks.h"
#include "core/setup_hooks.h"
#include "session/session_flags.h"

#include "support/fake_app.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using peld::TrayIconEvent;
using peld::testing::FakeApp;
using peld::testing::FakeWindow;
namespace session = peld::session;

// Checks the condition before the deadline, so one that already holds succeeds at once. A timeout
// answers false, which lets the calling test fail instead of hanging.
template <class F>
bool wait_until(F done, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Meant for events whose payload is a JSON string, in the order they were emitted.
std::vector<std::string> payloads(const FakeApp& app, std::string_view event) {
  std::vector<std::string> out;
  for (const auto& e : app.events_named(event)) out.push_back(e.payload.get<std::string>());
  return out;
}

// Holds the session lock for the life of the object, as a running session does.
class ActiveSession {
 public:
  // An id of 0 means the lock was not obtained, for example because another session object is
  // still alive.
  ActiveSession() : id(session::try_acquire_session_lock()) { EXPECT_NE(id, 0u); }
  ~ActiveSession() {
    // The coroutine reaches `this` through the lambda object, a temporary that lives until the end
    // of this statement; run_task has to finish the coroutine within it. The sender is removed
    // while this session still holds the lock.
    peld::testing::run_task([this]() -> peld::Task<void> { co_await session::unregister_stop_sender(id); }());
    session::release_session_lock(id);
    session::clear_deferred_stop();
  }
  // Registers a stop channel for this session, as the session launch does.
  std::shared_ptr<session::StopChannel> register_stop() {
    auto ch = std::make_shared<session::StopChannel>();
    peld::testing::run_task(session::register_stop_sender(id, ch));
    return ch;
  }
  const session::SessionId id;
};

class SetupHook : public ::testing::Test {
 protected:
  // The tests' hooks capture locals by reference, so one left installed would let a later
  // setup_app call use variables that no longer exist.
  void TearDown() override { peld::setup_hooks::start_hotkey_pipeline = nullptr; }
};

// The setup hook's start-up flash outlives a test, so the application it was given must
// outlive the test too.
FakeApp& long_lived_app() {
  // The vector is never destroyed, so a flash still pending at process exit keeps a valid
  // application. Holding pointers keeps earlier applications at their addresses when the vector
  // grows.
  static auto* apps = new std::vector<std::unique_ptr<FakeApp>>;
  apps->push_back(std::make_unique<FakeApp>());
  return *apps->back();
}

TEST_F(SetupHook, RunsItsStepsInOrder) {
  auto& app = long_lived_app();
  auto main = app.add_window("main");
  auto bubble = app.add_window("bubble");

  // Snapshot taken inside the hook. Looking only after setup_app returns could not tell whether
  // the tray was built before or after the pipeline started.
  struct AtPipeline {
    int calls = 0;
    size_t prereq_events = 0;
    bool main_visible = false;
    bool tray_built = false;
  } at;
  peld::setup_hooks::start_hotkey_pipeline = [&](peld::AppHandle& a) {
    EXPECT_EQ(&a, &app);
    ++at.calls;
    at.prereq_events = app.events_named("prereq-status").size();
    at.main_visible = main->visible();
    at.tray_built = app.tray().has_value();
  };

  peld::testing::LogCapture logs;
  EXPECT_EQ(peld::setup_app(app), std::nullopt);

  EXPECT_EQ(at.calls, 1);
  EXPECT_EQ(at.prereq_events, 1u) << "the prerequisite status comes first";
  EXPECT_TRUE(at.main_visible) << "the dashboard is shown before the hotkey pipeline starts";
  EXPECT_FALSE(at.tray_built) << "the tray comes after the hotkey pipeline";
  ASSERT_FALSE(app.events().empty());
  EXPECT_EQ(app.events()[0].name, "prereq-status");
  // Start-up shows the dashboard without focusing it, unlike the toggle further down, which
  // records both "show" and "focus".
  EXPECT_EQ(main->ops(), std::vector<std::string>{"show"});
  EXPECT_EQ(bubble->ops(), std::vector<std::string>{"transparent"});

  auto tray = app.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Peld");
  ASSERT_EQ(tray->items.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> items = {
      {"show_dashboard", "Show Dashboard"}, {"stop_recording", "Stop Recording"}, {"quit", "Quit Peld"}};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(tray->items[i].id, items[i].first);
    EXPECT_EQ(tray->items[i].text, items[i].second);
  }
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "System tray icon created - click to show dashboard, Ctrl+Cmd+Z to toggle",
                                 "Set bubble window background to transparent (Windows WebView2 fix)",
                             }));
  EXPECT_TRUE(logs.has("INFO", "peld", "System tray icon created - click to show dashboard, Ctrl+Cmd+Z to toggle"));

  // Closing the dashboard hides it; the window stays.
  EXPECT_FALSE(main->request_close());
  EXPECT_FALSE(main->visible());
  EXPECT_FALSE(main->closed());

  // "toggle-dashboard" from anywhere toggles it, whatever its payload.
  app.emit("toggle-dashboard", nullptr);
  EXPECT_TRUE(main->visible());
  app.emit("toggle-dashboard", {{"anything", 1}});
  EXPECT_FALSE(main->visible());
  // In order: "show" from set-up, "hide" from the close request, "show" and "focus" from the first
  // toggle, "hide" from the second.
  EXPECT_EQ(main->ops(), (std::vector<std::string>{"show", "hide", "show", "focus", "hide"}));

  // The tray menu drives the handlers.
  tray->on_menu("show_dashboard");
  EXPECT_TRUE(main->visible());
  tray->on_menu("quit");
  EXPECT_EQ(app.exit_code(), 0);

  // 300 ms in, the bubble flashes "ready".
  EXPECT_TRUE(app.wait_for_events("state-changed", 1, 10s));
  EXPECT_EQ(payloads(app, "state-changed").at(0), "ready");
  EXPECT_TRUE(bubble->visible());
}

TEST_F(SetupHook, ATrayFailureEndsTheHookWithItsError) {
  FakeApp app;
  auto main = app.add_window("main");
  auto bubble = app.add_window("bubble");
  app.fail_tray_creation("No tray available");
  bool pipeline = false;
  peld::setup_hooks::start_hotkey_pipeline = [&](peld::AppHandle&) { pipeline = true; };
  peld::testing::LogCapture logs;

  // The tray step comes after the pipeline start, so its failure does not undo the earlier steps:
  // the status event was sent and the dashboard stays visible.
  EXPECT_EQ(peld::setup_app(app), "No tray available");
  EXPECT_TRUE(pipeline);
  EXPECT_EQ(app.events_named("prereq-status").size(), 1u);
  EXPECT_TRUE(main->visible());
  // Nothing after the tray ran.
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_TRUE(bubble->ops().empty());
  EXPECT_TRUE(main->request_close()) << "no close handler was installed";
}

TEST_F(SetupHook, MissingWindowsAreSkippedSilently) {
  auto& app = long_lived_app();
  peld::testing::LogCapture logs;
  EXPECT_EQ(peld::setup_app(app), std::nullopt);  // no pipeline set: nothing to start
  EXPECT_TRUE(app.tray().has_value());
  // Only the tray message is expected, since the transparency message belongs to a bubble window
  // that was never added.
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"System tray icon created - click to show dashboard, Ctrl+Cmd+Z to toggle"});
  // Without a main window these calls have nothing to act on; the test passes if they return
  // quietly.
  app.emit("toggle-dashboard", nullptr);
  peld::show_main_window(app);
  EXPECT_FALSE(peld::is_main_window_focused(app));
}

TEST(ReadyFlash, ShowsReadyThenIdleUnlessASessionOwnsTheBubble) {
  struct Case {
    bool bubble;
    bool session_active;
    std::vector<std::string> events;
    std::vector<std::string> bubble_ops;
  };
  // All four combinations. The bubble decides whether "ready" is sent and shown; a running session
  // suppresses "idle" and the hide. With neither bubble nor session, "idle" is still sent.
  const std::vector<Case> cases = {
      {true, false, {"ready", "idle"}, {"show", "hide"}},
      {true, true, {"ready"}, {"show"}},
      {false, false, {"idle"}, {}},
      {false, true, {}, {}},
  };
  for (const auto& c : cases) {
    FakeApp app;
    std::shared_ptr<FakeWindow> bubble = c.bubble ? app.add_window("bubble") : nullptr;
    // Ends with each pass, which frees the session lock for the next case that needs it. Declared
    // after the application, so it is destroyed first.
    std::optional<ActiveSession> running;
    if (c.session_active) running.emplace();
    peld::testing::run_task(peld::ready_flash_task(app, {10ms, 30ms}));
    EXPECT_EQ(payloads(app, "state-changed"), c.events) << c.bubble << c.session_active;
    if (bubble) {
      EXPECT_EQ(bubble->ops(), c.bubble_ops);
    }
  }
}

TEST(MainWindow, ShowFocusToggleAndSecondInstance) {
  FakeApp app;
  auto main = app.add_window("main");

  EXPECT_FALSE(peld::is_main_window_focused(app)) << "hidden";
  peld::show_main_window(app);
  EXPECT_EQ(main->ops(), (std::vector<std::string>{"show", "focus"}));
  EXPECT_TRUE(peld::is_main_window_focused(app));
  // Asked from a runtime thread, as the session does.
  EXPECT_TRUE(peld::testing::run_task([&]() -> peld::Task<bool> { co_return peld::is_main_window_focused(app); }()));
  main->set_focused(false);  // another application took the focus
  // launch::async forces a separate thread; a deferred call would run on this one inside get().
  // The window is visible here, so false comes from the lost focus alone.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return peld::is_main_window_focused(app); }).get());

  // The window is visible but unfocused at this point and still gets hidden, so the toggle goes by
  // visibility, not by focus.
  peld::toggle_main_window(app, nullptr);
  EXPECT_FALSE(main->visible());
  EXPECT_FALSE(peld::is_main_window_focused(app));
  peld::toggle_main_window(app, "ignored");
  EXPECT_TRUE(main->visible());
  EXPECT_EQ(main->ops(), (std::vector<std::string>{"show", "focus", "hide", "show", "focus"}));

  main->hide();
  peld::testing::LogCapture logs;
  peld::on_second_instance(app);
  EXPECT_TRUE(main->visible());
  EXPECT_TRUE(peld::is_main_window_focused(app));
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"Second instance detected — focusing existing window"});
  EXPECT_TRUE(logs.has("INFO", "peld", "Second instance detected — focusing existing window"));

  // From here on the window is gone, and the focus query, the toggle and the second instance must
  // all cope with that.
  app.remove_window("main");
  EXPECT_FALSE(peld::is_main_window_focused(app));
  peld::toggle_main_window(app, nullptr);
  peld::on_second_instance(app);
}

// ---- tray ---------------------------------------------------------------------------------------

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    main = app.add_window("main");
    // A stop left over from an earlier test would otherwise be visible to the checks on
    // DEFERRED_STOP.
    session::clear_deferred_stop();
  }
  FakeApp app;
  std::shared_ptr<FakeWindow> main;
};

TEST_F(Tray, MenuItemsWithoutASession) {
  // With no session running, a stop request and an unknown item id must both leave the window and
  // the exit code untouched.
  peld::on_tray_menu_event(app, "stop_recording");
  peld::on_tray_menu_event(app, "something_else");
  EXPECT_TRUE(main->ops().empty());
  EXPECT_EQ(app.exit_code(), std::nullopt);

  peld::on_tray_menu_event(app, "show_dashboard");
  EXPECT_EQ(main->ops(), (std::vector<std::string>{"show", "focus"}));

  peld::on_tray_menu_event(app, "quit");
  EXPECT_EQ(app.exit_code(), 0);
  // No deferred stop was left for a later session.
  EXPECT_EQ(session::DEFERRED_STOP.load(), 0u);
}

TEST_F(Tray, StopRecordingStopsTheRunningSession) {
  ActiveSession running;
  // Has to be registered before the menu event; without a channel the stop would be deferred,
  // which is the case the next test covers.
  auto stop = running.register_stop();
  peld::on_tray_menu_event(app, "stop_recording");
  EXPECT_TRUE(stop->receive_blocking_for(10s).has_value());
  EXPECT_TRUE(main->ops().empty());

  // Quit works while a session runs.
  peld::on_tray_menu_event(app, "quit");
  EXPECT_EQ(app.exit_code(), 0);
}

TEST_F(Tray, StopRecordingWhileTheSessionStartsReachesThatSessionOnly) {
  peld::testing::LogCapture logs;
  {
    std::optional<ActiveSession> starting(std::in_place);
    auto id = starting->id;
    peld::on_tray_menu_event(app, "stop_recording");
    // No channel exists yet, so the request is parked under the session's id. It is parked by a
    // task, hence the polling before registering.
    ASSERT_TRUE(wait_until([&] { return session::DEFERRED_STOP.load() == id; }));
    auto stop = starting->register_stop();
    // A non-blocking read is enough, because register_stop returns only after the registration
    // that forwards the parked stop has finished.
    EXPECT_TRUE(stop->try_receive().has_value()) << "stopped as soon as it registers";
    EXPECT_TRUE(logs.has("INFO", "peld", "Forwarding deferred stop signal to session"));
  }
  {
    // The stop was meant for a session that then failed before registering.
    std::optional<ActiveSession> failing(std::in_place);
    peld::on_tray_menu_event(app, "stop_recording");
    auto id = failing->id;
    ASSERT_TRUE(wait_until([&] { return session::DEFERRED_STOP.load() == id; }));
    // Frees the lock by hand so that `later` can take it while `failing` is still in scope.
    // `later` is destroyed first, and only then does the destructor of `failing` release its old
    // id again.
    session::release_session_lock(id);
    // A later, unrelated session is not stopped by it.
    ActiveSession later;
    auto stop = later.register_stop();
    // The parked stop carried the id of `failing`, so `later` receives nothing and the slot is
    // back to 0.
    EXPECT_FALSE(stop->try_receive().has_value());
    EXPECT_EQ(session::DEFERRED_STOP.load(), 0u);
  }
}

TEST_F(Tray, OnlyALeftButtonReleaseActs) {
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  // The third field is true for a release. The list holds the left press, other buttons, a double
  // click and pointer movement; acting on the press as well would handle one click twice.
  const std::vector<TrayIconEvent> ignored = {
      {K::Click, B::Left, false},   {K::Click, B::Right, true},  {K::Click, B::Right, false},
      {K::Click, B::Middle, true},  {K::DoubleClick, B::Left, true}, {K::Enter, B::Left, true},
      {K::Move, B::Left, true},     {K::Leave, B::Left, true},
  };
  const TrayIconEvent left_click{K::Click, B::Left, true};

  // Without a session a left click shows and focuses the dashboard.
  for (const auto& e : ignored) peld::on_tray_icon_event(app, e);
  // Checked before the real click, so an operation caused by an ignored event cannot be mistaken
  // for the click's own.
  EXPECT_TRUE(main->ops().empty());
  peld::on_tray_icon_event(app, left_click);
  EXPECT_EQ(main->ops(), (std::vector<std::string>{"show", "focus"}));

  // With a session it stops the session instead.
  main->hide();
  ActiveSession running;
  auto stop = running.register_stop();
  for (const auto& e : ignored) peld::on_tray_icon_event(app, e);
  peld::on_tray_icon_event(app, left_click);
  // Takes the one expected value out of the channel, so anything found there afterwards must come
  // from a second stop.
  EXPECT_TRUE(stop->receive_blocking_for(10s).has_value());
  // Any stop task started by an ignored event would have found the slot empty by now or
  // taken the sender first; in both cases a deferred stop or a second value would show.
  peld::testing::run_task([]() -> peld::Task<void> { auto g = co_await session::STOP_SENDER.mutex.lock(); }());
  EXPECT_FALSE(stop->try_receive().has_value());
  EXPECT_EQ(session::DEFERRED_STOP.load(), 0u);
  // The dashboard was hidden before the session began, so this shows that the click only stopped
  // the session and did not open the window too.
  EXPECT_FALSE(main->visible());
  EXPECT_EQ(main->ops(), (std::vector<std::string>{"show", "focus", "hide"}));
}

}  // namespace

/*
 * Brings the application up in one pass, then answers the tray, the toggle event and a second
 * launch. Setup wires callbacks that hold the application handle by reference, so the handle must
 * outlive them. The handlers look their window up by name at each call and do nothing when it is
 * missing. Stopping a session and the bubble's flash are spawned as tasks, so no handler waits for
 * them.
 */
#include "app/setup.h"

#include "app/setup_tasks.h"
#include "core/logging.h"
#include "core/prereq.h"
#include "core/setup_hooks.h"

#include <nlohmann/json.hpp>

namespace peld {

namespace {

constexpr char kMain[] = "main";
constexpr char kBubble[] = "bubble";

// Swallows standard exceptions from the emit, so a failed event doesn't end the flash task before
// it has hidden the bubble.
void emit_quietly(AppHandle& app, std::string_view event, const nlohmann::json& payload) {
  try {
    app.emit(event, payload);
  } catch (const std::exception&) {
  }
}

}  // namespace

// With the default times the bubble shows at 300 ms and hides at about 4300 ms. The window is
// looked up again after the second wait rather than kept across it.
Task<void> ready_flash_task(AppHandle& app, ReadyFlashTimes times) {
  co_await sleep_for(times.show_after);
  if (auto bubble = app.window(kBubble)) {
    bubble->show();
    emit_quietly(app, "state-changed", "ready");
  }
  co_await sleep_for(times.hide_after);
  // Leaving here skips the "idle" event too, so the pages are not told "idle" during a running
  // session.
  if (session::session_active()) co_return;
  if (auto bubble = app.window(kBubble)) bubble->hide();
  emit_quietly(app, "state-changed", "idle");
}

Task<void> tray_stop_session_task(session::SessionId session) { co_await session::request_stop(session); }

Task<void> tray_click_stop_session_task(session::SessionId session) { co_await session::request_stop(session); }

// A tray failure is the only error returned; by then the main window is shown and the hotkey
// pipeline, if its hook is set, has been started.
std::optional<std::string> setup_app(AppHandle& app) {
  auto& log = log::target("peld");

  init_prereq_status(app);

  auto main_window = app.window(kMain);
  if (main_window) main_window->show();

  if (setup_hooks::start_hotkey_pipeline) setup_hooks::start_hotkey_pipeline(app);

  TraySpec tray;
  tray.tooltip = "Peld";
  // The first string of each pair is the id that on_tray_menu_event compares against, so the two
  // must change together.
  tray.items = {{"show_dashboard", "Show Dashboard"}, {"stop_recording", "Stop Recording"}, {"quit", "Quit Peld"}};
  tray.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  tray.on_icon = [&app](const TrayIconEvent& event) { on_tray_icon_event(app, event); };
  std::string error;
  if (!app.create_tray(std::move(tray), &error)) return error;
  log.info("System tray icon created - click to show dashboard, Ctrl+Cmd+Z to toggle");

  app.listen("toggle-dashboard", [&app](const nlohmann::json& payload) { toggle_main_window(app, payload); });

  if (main_window) {
    // The dashboard lives as long as the program: closing it only hides it.
    main_window->on_close_requested([main_window] {
      main_window->hide();
      return false;
    });
  }

  if (auto bubble = app.window(kBubble)) {
    bubble->set_transparent_background();
    log.info("Set bubble window background to transparent (Windows WebView2 fix)");
  }

  spawn(ready_flash_task(app));
  return std::nullopt;
}

void show_main_window(AppHandle& app) {
  if (auto w = app.window(kMain)) {
    w->show();
    w->set_focus();
  }
}

// A focus state that can't be determined counts as not focused.
bool is_main_window_focused(AppHandle& app) {
  auto w = app.window(kMain);
  return w && w->is_focused().value_or(false);
}

void toggle_main_window(AppHandle& app, const nlohmann::json&) {
  auto w = app.window(kMain);
  if (!w) return;
  // An unknown visibility counts as hidden, so the toggle then shows the window.
  if (w->is_visible().value_or(false)) {
    w->hide();
  } else {
    w->show();
    w->set_focus();
  }
}

void on_second_instance(AppHandle& app) {
  log::target("peld").info("Second instance detected — focusing existing window");
  show_main_window(app);
}

void on_tray_menu_event(AppHandle& app, const std::string& item_id) {
  if (item_id == "quit") {
    app.exit(0);
  } else if (item_id == "show_dashboard") {
    show_main_window(app);
  } else if (item_id == "stop_recording") {
    // The id is taken now and handed to the task, so a session that starts later is not the one
    // asked to stop.
    if (auto session = session::active_session_id()) spawn(tray_stop_session_task(session));
  }
}

void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event) {
  // Acting only on the release of the left button makes one press and release count once.
  if (event.kind != TrayIconEvent::Kind::Click || event.button != TrayIconEvent::Button::Left || !event.released) {
    return;
  }
  if (auto session = session::active_session_id()) {
    spawn(tray_click_stop_session_task(session));
  } else {
    show_main_window(app);
  }
}

}  // namespace peld

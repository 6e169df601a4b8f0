// The one-time setup inside the running application, the tray, and the handlers that keep
// the dashboard window reachable.
#pragma once

#include "core/app_handle.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace peld {

// The setup hook: the shell calls it once, on the main thread, after creating the windows
// "main" and "bubble". Answers the error that stopped it (building the tray), if any.
std::optional<std::string> setup_app(AppHandle& app);

// Shows window "main", then focuses it; failures are ignored.
void show_main_window(AppHandle& app);
// True only when window "main" exists and has the keyboard focus. Safe from any thread.
bool is_main_window_focused(AppHandle& app);
// Handler of the "toggle-dashboard" event: hides a visible dashboard, else shows and focuses it.
void toggle_main_window(AppHandle& app, const nlohmann::json& payload);
// The running instance's answer to a second launch (whose arguments and working directory
// are of no interest): brings the dashboard forward.
void on_second_instance(AppHandle& app);

// Tray handlers (main thread).
void on_tray_menu_event(AppHandle& app, const std::string& item_id);
void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event);

// Timing of the bubble's start-up flash (ready_flash_task in app/setup_tasks.h).
struct ReadyFlashTimes {
  std::chrono::milliseconds show_after{300};
  std::chrono::milliseconds hide_after{4000};
};

}  // namespace peld

// The window shell on Qt WebEngine: windows by label showing pages from the embedded
// asset table, the page bridge, events broadcast to every window, the tray, and the
// application handle the rest of the program talks to.
#pragma once

#include "core/app_handle.h"
#include "manifest/app_description.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace peld::shell {

inline constexpr char kScheme[] = "peld";
inline constexpr char kHost[] = "localhost";

// Registers the embedded scheme; run() does it before the QApplication exists.
void register_scheme();

// The URL of a page of the asset table ("welcome.html", "response.html?mode=agent").
std::string page_url(const std::string& path);

struct ShellOptions {
  manifest::AppDescription description;
  std::filesystem::path data_dir;
  auth::AuthState* auth = nullptr;
  // Runs once on the main thread when the event loop is ready, after the windows of the
  // description exist. A returned text is a fatal setup error.
  std::function<std::optional<std::string>(AppHandle&)> setup;
  // Runs on the main thread when another launch handed over to this instance.
  std::function<void(AppHandle&)> on_second_instance;
  // Starts serving hand-overs; the callback may arrive on any thread.
  std::function<void(std::function<void()> on_second_launch)> serve_instance;
  // Stops serving hand-overs and releases the single-instance lock (before a relaunch).
  std::function<void()> release_instance;
  // Runs once the event loop has returned with `code`, on a thread of its own while the
  // GUI thread still answers the requests made before: stops the program's background work
  // (its tasks use the application). The windows and the application object go after it.
  std::function<void(int code)> on_quit;
};

// The per-user data directory: $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>.
std::filesystem::path data_dir_for(const std::string& identifier);

// Test and benchmark seam (main thread): runs JavaScript in the page of a window; `done`
// gets the result as JSON text ("null" when the window is missing or the result is not
// JSON-representable).
void run_javascript(const std::string& label, const std::string& script, std::function<void(std::string)> done);

// Builds the application (the QApplication must exist), creates the windows, runs the
// setup hook and the event loop. Answers the exit code.
int run(int argc, char** argv, ShellOptions options);


}  // namespace peld::shell

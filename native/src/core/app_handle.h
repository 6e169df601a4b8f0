// What everything beyond the window shell sees of the running application. The Qt shell
// implements it; tests use a fake (native/tests/support/fake_app.h), so the core runs
// without a display.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peld {

namespace auth {
struct AuthState;
}

// Window options of the application description (sizes and positions in logical pixels).
struct WindowOptions {
  std::string label;
  std::string url;  // page path in the asset table, query allowed ("response.html?mode=agent")
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height;
  std::optional<int> x, y;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
};

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// A monitor's area on the virtual screen, in the window system's logical pixels (the units
// of window positions and sizes).
struct MonitorArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// A window by label. Every operation may be called from any thread; failures answer
// false or nullopt and are never thrown.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool set_focus() = 0;
  virtual bool close() = 0;  // destroys the window (the dashboard's own close button only hides it)
  virtual std::optional<bool> is_visible() = 0;
  virtual std::optional<bool> is_focused() = 0;
  virtual bool set_transparent_background() = 0;
  virtual std::optional<WindowGeometry> geometry() = 0;  // outer position, inner size
  // Called on the main thread when the user asks to close the window; answer false to
  // refuse the close (the handler may hide the window instead).
  virtual void on_close_requested(std::function<bool()> handler) = 0;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  bool released = true;  // for clicks: the button went up
};

struct TraySpec {
  std::string tooltip;
  std::vector<TrayMenuItem> items;  // in menu order
  std::function<void(const std::string& item_id)> on_menu;   // main thread
  std::function<void(const TrayIconEvent& event)> on_icon;   // main thread
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Broadcasts a page event to every window. Thread-safe; never fails visibly.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Broadcasts like emit; the window with that label also keeps the payload, and its page
  // gets it when it starts listening to the event later (a page still loading when the
  // event went out). The window's next page starts without it.
  virtual void emit_and_keep_for(std::string_view label, std::string_view event, const nlohmann::json& payload) {
    (void)label;
    emit(event, payload);
  }
  // Application-level event listeners (events emitted by pages reach them too).
  virtual void listen(std::string_view event, std::function<void(const nlohmann::json&)> handler) = 0;

  // The window with that label, or nullptr.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Creates a window at run time; on failure answers nullptr and sets *error.
  virtual std::shared_ptr<Window> create_window(const WindowOptions& options, std::string* error) = 0;

  // Creates the tray icon (the default window icon) with its menu. On failure answers false
  // and sets *error.
  virtual bool create_tray(TraySpec spec, std::string* error) = 0;

  // The monitors, the primary first; empty when unknown.
  virtual std::vector<MonitorArea> monitors() { return {}; }

  // The per-user application data directory (may not exist yet: create it on demand).
  virtual std::filesystem::path data_dir() = 0;

  // The shared sign-in state, created once at start-up.
  virtual auth::AuthState& auth_state() = 0;

  // Ends the process with this exit code (the event loop stops; nothing can refuse it).
  virtual void exit(int code) = 0;
  // Starts a new instance of the program and ends this one.
  virtual void relaunch() = 0;
};

}  // namespace peld

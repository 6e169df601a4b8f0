/*
 * Answers a page's call by splitting the command name into service and command, then trying one
 * service after the other. Facts come from the application description, Qt's screens and the
 * calling window's widget; events, relaunch and updates are passed on to the application handle,
 * the emit function or the updater. A matching branch replies and returns, and whatever matches
 * none ends in the error at the bottom. Widgets are touched directly, so the work belongs on the
 * main thread.
 */
#include "shell/shell_commands.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <QtGlobal>

#include "core/logging.h"
#include "manifest/app_description.h"

namespace peld::shell {

using Json = nlohmann::json;

namespace {

// Qt reports geometry in device-independent pixels, while the page gets physical ones: a 1280 wide
// screen at scale 1.5 is reported as 1920. A missing screen becomes JSON null.
Json monitor_json(QScreen* s) {
  if (!s) return nullptr;
  auto g = s->geometry();
  double scale = s->devicePixelRatio();
  return {{"name", s->name().toStdString()},
          {"size", {{"width", static_cast<int>(g.width() * scale)}, {"height", static_cast<int>(g.height() * scale)}}},
          {"position", {{"x", static_cast<int>(g.x() * scale)}, {"y", static_cast<int>(g.y() * scale)}}},
          {"scaleFactor", scale}};
}

// The calling window's facts; nullopt when the command is not a window fact.
std::optional<Json> window_fact(const std::string& cmd, QWidget* w) {
  double scale = w->devicePixelRatioF();
  auto phys = [scale](int v) { return static_cast<int>(v * scale); };
  if (cmd == "title") return Json(w->windowTitle().toStdString());
  if (cmd == "scale_factor") return Json(scale);
  if (cmd == "inner_position") {
    auto p = w->mapToGlobal(QPoint(0, 0));
    return Json{{"x", phys(p.x())}, {"y", phys(p.y())}};
  }
  if (cmd == "outer_position") {
    auto g = w->frameGeometry();
    return Json{{"x", phys(g.x())}, {"y", phys(g.y())}};
  }
  if (cmd == "inner_size") return Json{{"width", phys(w->width())}, {"height", phys(w->height())}};
  if (cmd == "outer_size") {
    auto g = w->frameGeometry();
    return Json{{"width", phys(g.width())}, {"height", phys(g.height())}};
  }
  auto flags = w->windowFlags();
  if (cmd == "is_visible") return Json(w->isVisible());
  if (cmd == "is_focused") return Json(w->isVisible() && w->isActiveWindow());
  if (cmd == "is_maximized") return Json(w->isMaximized());
  if (cmd == "is_minimized") return Json(w->isMinimized());
  if (cmd == "is_fullscreen") return Json(w->isFullScreen());
  if (cmd == "is_decorated") return Json(!(flags & Qt::FramelessWindowHint));
  // A window counts as fixed when its minimum and maximum size are equal; internal_toggle_maximize
  // uses the same test.
  if (cmd == "is_resizable") return Json(w->minimumSize() != w->maximumSize());
  if (cmd == "is_always_on_top") return Json(bool(flags & Qt::WindowStaysOnTopHint));
  if (cmd == "is_enabled") return Json(w->isEnabled());
  if (cmd == "is_closable" || cmd == "is_minimizable" || cmd == "is_maximizable") return Json(true);
  if (cmd == "theme") return Json("light");
  if (cmd == "current_monitor") return monitor_json(w->screen());
  // Differs from a JSON null, which current_monitor may give as a real answer: nullopt sends the
  // caller on to its error reply.
  return std::nullopt;
}

}  // namespace

void run_shell_command(AppHandle& app, const ShellCall& call, EmitToFn emit_to, ShellReplyFn reply) {
  const std::string& full = call.command;
  // For "plugin:window|title" the bar is at 13, so the service is the 6 characters from index 7,
  // "window", and the command is "title". Without a bar the rest is the service and the command is
  // empty. The name must have at least the 7 characters of the prefix, or substr throws.
  auto bar = full.find('|');
  std::string service = full.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
  std::string cmd = bar == std::string::npos ? "" : full.substr(bar + 1);
  const manifest::AppDescription* desc = shell_description();

  if (service == "app") {
    if (cmd == "version") return reply(true, desc ? desc->package.version : "");
    if (cmd == "name") return reply(true, desc ? desc->package.name : "");
    if (cmd == "identifier") return reply(true, desc ? desc->identifier : "");
    if (cmd == "shell_version") return reply(true, std::string(qVersion()));
    if (cmd == "bundle_type") return reply(true, nullptr);
    if (cmd == "register_listener" || cmd == "remove_listener") return reply(true, nullptr);
  }
  if (service == "event") {
    if (cmd == "listen") return reply(true, nullptr);
    if (cmd == "unlisten") return reply(true, nullptr);
    if (cmd == "emit") {
      app.emit(call.args.value("event", std::string{}), call.args.value("payload", Json(nullptr)));
      return reply(true, nullptr);
    }
    if (cmd == "emit_to") {
      const Json& target = call.args.value("target", Json(nullptr));
      // The target may be a plain label or an object with a "label" key; other kinds of value give
      // an empty label.
      std::string label = target.is_string() ? target.get<std::string>()
                                             : (target.is_object() ? target.value("label", std::string{}) : "");
      emit_to(label, call.args.value("event", std::string{}), call.args.value("payload", Json(nullptr)));
      return reply(true, nullptr);
    }
  }
  if (service == "window") {
    if (cmd == "get_all_windows") return reply(true, shell_window_labels());
    if (cmd == "primary_monitor") return reply(true, monitor_json(QGuiApplication::primaryScreen()));
    if (cmd == "available_monitors") {
      Json list = Json::array();
      for (auto* s : QGuiApplication::screens()) list.push_back(monitor_json(s));
      return reply(true, list);
    }
    if (cmd == "cursor_position") {
      auto p = QCursor::pos();
      return reply(true, Json{{"x", p.x()}, {"y", p.y()}});
    }
    // The commands above need no calling window, so they still work when its label no longer finds
    // one.
    QWidget* w = shell_window_widget(call.window_label);
    if (!w) return reply(false, "window not found");
    if (cmd == "start_dragging") {
      if (auto* h = w->windowHandle()) h->startSystemMove();
      return reply(true, nullptr);
    }
    if (cmd == "internal_toggle_maximize") {
      // A fixed-size window is left as it is, and the page still gets a success.
      if (w->minimumSize() != w->maximumSize()) w->isMaximized() ? w->showNormal() : w->showMaximized();
      return reply(true, nullptr);
    }
    if (auto fact = window_fact(cmd, w)) return reply(true, *fact);
  }
  if (service == "process" && cmd == "restart") {
    app.relaunch();
    return reply(true, nullptr);
  }
  // Both callbacks are moved away here, so this branch must return.
  if (service == "updater") {
    // Check and install go through the updater service; see updater_bridge.
    return run_updater_command(app, cmd, call.args, std::move(emit_to), call.window_label, std::move(reply));
  }
  reply(false, "Command " + full + " is not supported");
}

}  // namespace peld::shell

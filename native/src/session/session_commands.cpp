// The response popup window, the hotkey action consumer with the agent-key hold, and the page
// commands of the session controller.
#include "core/app_handle.h"
#include "core/commands.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/setup_hooks.h"
#include "core/guarded.h"
#include "focus/focused_element.h"
#include "hotkey/hotkeys.h"
#include "session/session.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <mutex>

namespace peld::session {

namespace {

spdlog::logger& logger() { return log::target("peld"); }

// ---- popup -----------------------------------------------------------------------------

constexpr std::string_view kPopupLabel = "response-popup";

Guarded<std::optional<PopupGeometry>>& popup_slot() {
  static Guarded<std::optional<PopupGeometry>> s;
  return s;
}

// Counts the popups opened; a delayed close closes only the popup it was asked for.
std::atomic<std::uint64_t> POPUP_GENERATION{0};

// Counts the popups created, each once the window shell has answered; and how many of them
// had been created when a start last made sure none is open. Only this module creates the
// popup, so while the two agree there is none, and a start need not ask the window shell
// (the key press waits for nothing on the way to the microphone).
std::atomic<std::uint64_t> POPUPS_CREATED{0};
std::atomic<std::uint64_t> POPUPS_CLOSED_AT_START{0};

// A place where no part of the window is on any monitor would open the next popup out of
// reach: such a place is not kept.
bool on_some_monitor(AppHandle& app, const PopupGeometry& p) {
  auto monitors = app.monitors();
  if (monitors.empty()) return true;  // unknown: nothing to judge by
  for (const auto& m : monitors) {
    bool apart = p.x >= m.x + m.width || p.x + p.width <= m.x || p.y >= m.y + m.height || p.y + p.height <= m.y;
    if (!apart) return true;
  }
  return false;
}

void save_popup_geometry(AppHandle& app, Window& w) {
  auto g = w.geometry();
  if (!g) return;
  // The shell reports logical pixels (its scale factor is already applied).
  PopupGeometry p{double(g->x), double(g->y), double(g->width), double(g->height)};
  if (!on_some_monitor(app, p)) return;
  logger().debug("Saving popup geometry: ({}, {}, {}x{})", std::lround(p.x), std::lround(p.y), std::lround(p.width),
                 std::lround(p.height));
  popup_slot().set(p);
}

Task<void> close_popup_later(AppHandle& app, std::uint64_t generation) {
  co_await sleep_for(session_services().popup_close_delay);
  if (POPUP_GENERATION.load() != generation) co_return;  // a newer popup is not ours to close
  if (auto w = app.window(kPopupLabel)) w->close();
}

// ---- hotkey actions --------------------------------------------------------------------

// The id of the last start each key made, so its release stops exactly that session.
std::array<std::atomic<SessionId>, 3> LAST_START_BY_KEY{};

std::atomic<SessionId>& last_start(hotkey::HotkeyRole role) { return LAST_START_BY_KEY[static_cast<int>(role)]; }

struct AgentHold {
  std::shared_ptr<Channel<std::monostate>> release;  // the pending press's release signal
  SessionId id = 0;
};
struct AgentHoldSlot {
  AsyncMutex mutex;
  std::optional<AgentHold> hold;
};
AgentHoldSlot& agent_hold() {
  static AgentHoldSlot s;
  return s;
}

Task<void> await_agent_hold(AppHandle& app, std::shared_ptr<Channel<std::monostate>> release, SessionId id) {
  auto r = co_await release->receive_for(session_services().agent_hold);
  if (!r.timed_out) {
    logger().debug("CapsLock released before 500ms — agent cancelled");
    co_return;
  }
  logger().info("CapsLock held 500ms — starting agent session");
  bool released_late = false;
  {
    auto guard = co_await agent_hold().mutex.lock();
    if (agent_hold().hold && agent_hold().hold->release == release) {
      agent_hold().hold.reset();
    } else {
      // The release came after the 500 ms but before the slot was emptied: its signal can no
      // longer be received, so it becomes a stop for the session about to start.
      released_late = true;
    }
  }
  if (released_late) co_await deliver_stop(id);
  auto err = co_await begin_agent_session(app, id);
  if (err) logger().error("Failed to start agent session: {}", *err);
}

Task<void> start_task(AppHandle& app, hotkey::HotkeyAction action, SessionId id) {
  using hotkey::HotkeyAction;
  std::optional<std::string> err;
  if (action == HotkeyAction::DictationStart) {
    err = co_await begin_voice_session(app, id);
    if (err) logger().error("Failed to start session: {}", *err);
  } else {
    err = co_await begin_wand_session(app, id);
    if (err) logger().error("Failed to start wand session: {}", *err);
  }
}

}  // namespace

std::optional<PopupGeometry> saved_popup_geometry() {
  return popup_slot().get();
}

void forget_popup_geometry() {
  popup_slot().set(std::nullopt);
}

void show_response_popup(AppHandle& app, std::string_view kind) {
  if (auto old = app.window(kPopupLabel)) old->close();
  POPUP_GENERATION.fetch_add(1);
  auto saved = saved_popup_geometry();
  WindowOptions o;
  o.label = std::string(kPopupLabel);
  o.url = fmt::format("response.html?mode={}", kind);
  o.title = "Peld Response";
  o.width = saved ? int(std::lround(saved->width)) : 420;
  o.height = saved ? int(std::lround(saved->height)) : (kind == "agent" ? 360 : 380);
  o.min_width = 320;
  o.min_height = 200;
  o.resizable = true;
  o.visible = true;
  o.decorations = false;
  o.always_on_top = true;
  o.focusable = true;
  o.focus = true;
  o.skip_taskbar = true;
  o.shadow = false;
  o.transparent = false;
  o.center = false;
  std::optional<MonitorArea> monitor;
  if (saved) {
    o.x = int(std::lround(saved->x));
    o.y = int(std::lround(saved->y));
  } else if (auto& f = session_services().popup_monitor; f && (monitor = f(app))) {
    // Top right of that monitor, in the window system's logical pixels.
    o.x = monitor->x + monitor->width - o.width - 16;
    o.y = monitor->y + 40;
  }
  std::string error;
  auto w = app.create_window(o, &error);
  POPUPS_CREATED.fetch_add(1);
  if (!w) {
    logger().error("Failed to create response popup: {}", error);
    return;
  }
  w->set_transparent_background();
  if (saved) {
    logger().info("Response popup restored at ({}, {}) size {}x{}", saved->x, saved->y, saved->width, saved->height);
  } else {
    logger().info("Response popup created (default top-right)");
  }
  w->show();
  w->set_focus();
}

void close_popup_at_start(AppHandle& app) {
  const std::uint64_t created = POPUPS_CREATED.load();
  if (created == POPUPS_CLOSED_AT_START.load()) return;
  if (auto popup = app.window(kPopupLabel)) popup->close();
  POPUPS_CLOSED_AT_START.store(created);
}

Task<void> close_response_popup(AppHandle& app) {
  stop_speaking_sync();
  if (auto w = app.window(kPopupLabel)) {
    save_popup_geometry(app, *w);
    w->hide();
  }
  spawn(close_popup_later(app, POPUP_GENERATION.load()));
  co_return;
}

Task<void> response_popup_inject(AppHandle& app, std::string text) {
  if (auto w = app.window(kPopupLabel)) {
    save_popup_geometry(app, *w);
    w->close();
  }
  co_await sleep_for(session_services().popup_inject_delay);
  co_await perform_injection(app, std::move(text));
  app.emit("state-changed", "idle");
}

Task<void> consume_hotkey_actions(AppHandle& app, hotkey::HotkeyActionReceiver actions) {
  using hotkey::HotkeyAction;
  using hotkey::HotkeyRole;
  for (;;) {
    auto action = co_await actions.receive();
    if (!action) co_return;
    logger().debug("Hotkey action (direct channel): {}", hotkey::hotkey_action_name(*action));
    switch (*action) {
      case HotkeyAction::DictationStart:
      case HotkeyAction::WandStart: {
        SessionId id = take_start_id();
        last_start(*action == HotkeyAction::DictationStart ? HotkeyRole::Dictation : HotkeyRole::Wand).store(id);
        spawn(start_task(app, *action, id));
        break;
      }
      case HotkeyAction::DictationStop:
      case HotkeyAction::WandStop: {
        SessionId id =
            last_start(*action == HotkeyAction::DictationStop ? HotkeyRole::Dictation : HotkeyRole::Wand).load();
        spawn(request_stop_session(id));
        break;
      }
      case HotkeyAction::AgentStart: {
        SessionId id = take_start_id();
        last_start(HotkeyRole::Agent).store(id);
        auto release = std::make_shared<Channel<std::monostate>>();
        {
          auto guard = co_await agent_hold().mutex.lock();
          if (agent_hold().hold) agent_hold().hold->release->close();  // the earlier hold ends as released
          agent_hold().hold = AgentHold{release, id};
        }
        spawn(await_agent_hold(app, release, id));
        break;
      }
      case HotkeyAction::AgentStop: {
        std::optional<AgentHold> pending;
        {
          auto guard = co_await agent_hold().mutex.lock();
          pending = std::exchange(agent_hold().hold, std::nullopt);
        }
        if (pending) {
          pending->release->try_send(std::monostate{});
          logger().debug("Agent hold cancelled (quick tap)");
        } else {
          spawn(request_stop_session(last_start(HotkeyRole::Agent).load()));
        }
        break;
      }
    }
  }
}

void register_session_commands() {
  using commands::Args;
  using commands::Outcome;
  commands::set_task_body("start_session", [](AppHandle& app, Args) -> Task<Outcome> {
    auto err = co_await begin_voice_session(app);
    co_return err ? Outcome::fail(*err) : Outcome::null();
  });
  commands::set_task_body("start_wand_session", [](AppHandle& app, Args) -> Task<Outcome> {
    auto err = co_await begin_wand_session(app);
    co_return err ? Outcome::fail(*err) : Outcome::null();
  });
  commands::set_task_body("start_agent_session", [](AppHandle& app, Args) -> Task<Outcome> {
    auto err = co_await begin_agent_session(app);
    co_return err ? Outcome::fail(*err) : Outcome::null();
  });
  commands::set_task_body("stop_session", [](AppHandle&, Args) -> Task<Outcome> {
    co_await request_stop_session(active_session_id());
    co_return Outcome::null();
  });
  commands::set_task_body("inject_text", [](AppHandle& app, Args args) -> Task<Outcome> {
    std::string text = args.text("text");
    co_await perform_injection(app, std::move(text));
    app.emit("state-changed", "idle");
    co_return Outcome::null();
  });
  commands::set_task_body("stop_speaking", [](AppHandle&, Args) -> Task<Outcome> {
    stop_speaking_sync();
    co_return Outcome::null();
  });
  commands::set_main_body("get_final_text", [](AppHandle&, const Args&) -> Outcome {
    auto text = take_pending_final_text();
    return text ? Outcome::reply(*text) : Outcome::null();
  });
  commands::set_task_body("close_response_popup", [](AppHandle& app, Args) -> Task<Outcome> {
    co_await close_response_popup(app);
    co_return Outcome::null();
  });
  commands::set_task_body("response_popup_inject", [](AppHandle& app, Args args) -> Task<Outcome> {
    std::string text = args.text("text");
    co_await response_popup_inject(app, std::move(text));
    co_return Outcome::null();
  });

  setup_hooks::start_hotkey_pipeline = [](AppHandle& app) {
    focus::watch_focus();
    hotkey::start_hotkey_pipeline(app, [](AppHandle& a, hotkey::HotkeyActionReceiver rx) -> Task<void> {
      co_await consume_hotkey_actions(a, std::move(rx));
    });
  };
}

void reset_session_state_for_tests() {
  force_release_session_lock();
  clear_deferred_stop();
  NO_EDITABLE_FIELD.store(false);
  take_pending_final_text();
  take_terminal_hint();
  set_processing_started_at(std::nullopt);
  forget_popup_geometry();
  POPUPS_CLOSED_AT_START.store(POPUPS_CREATED.load());  // a test's fresh application has no popup
  for (auto& s : LAST_START_BY_KEY) s.store(0);
}

}  // namespace peld::session

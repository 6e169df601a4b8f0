// The desktop steps and outside services a session uses (tests replace them), and the kinds' names.
#include "session/session_shared.h"

#include "audio/capture.h"
#include "auth/auth.h"
#include "core/config.h"
#include "core/settings.h"
#include "focus/focused_element.h"
#include "hotkey/hotkeys.h"
#include "inject/injector.h"
#include "platform/clipboard.h"

namespace peld::session {

using namespace detail;

// Fills a table of callables that forward to the audio, focus, clipboard, sign-in and window code,
// and keeps one table for the process. Session steps call through session_services(), so a member
// replaced there takes effect at the next lookup. Fields not assigned here, such as the timeouts,
// keep their SessionServices defaults.
SessionServices default_session_services() {
  SessionServices s;
  s.capture_audio = [](std::shared_ptr<Channel<Chunk>> chunks, std::shared_ptr<Channel<std::string>> errors) {
    return audio::capture_audio(std::move(chunks), std::move(errors));
  };
  s.is_text_field = [] { return focus::is_text_field(); };
  s.paste = [](const std::string& text, std::optional<bool> hint) { return inject::inject_via_clipboard(text, hint); };
  s.get_clipboard_text = [] { return inject::get_clipboard_text(); };
  s.save_clipboard = [] { return platform::system_clipboard().save(platform::Selection::Clipboard); };
  s.restore_clipboard = [](const platform::SelectionContent& c) {
    return platform::system_clipboard().restore(platform::Selection::Clipboard, c);
  };
  s.clear_clipboard = [] { return inject::clear_clipboard(); };
  s.send_copy_keystroke = [] { return inject::send_copy_keystroke(); };
  s.capture_screenshot = [] { return inject::capture_screenshot_jpeg(); };
  s.wand_screenshot_enabled = [] { return peld::wand_screenshot_enabled(); };
  // Captures nothing, so the suspended coroutine needs no closure kept alive; `app` is a reference
  // and must outlive the await.
  s.id_token = [](AppHandle& app) -> Task<std::optional<std::string>> {
    co_return co_await auth::get_valid_id_token(app.auth_state(), app);
  };
  s.gateway_url = [] { return config::gateway_url(); };
  s.main_window_focused = [](AppHandle& app) {
    auto w = app.window("main");
    // A missing window or a focus query without a value counts as unfocused, so the result is
    // pasted or shown in the popup.
    return w && w->is_focused().value_or(false);
  };
  s.popup_monitor = [](AppHandle& app) -> std::optional<MonitorArea> {
    auto monitors = app.monitors();
    if (monitors.empty()) return std::nullopt;
    return monitors.front();
  };
  s.reset_pressed_keys = [] { hotkey::reset_pressed_keys(); };
  return s;
}

SessionServices& session_services() {
  // Built on the first call; later calls return the same object.
  static SessionServices s = default_session_services();
  return s;
}

// run_session_task branches on the names "agent" and "command", so renaming a kind changes its
// behaviour.
std::string_view kind_name(SessionKind kind) { return gateway::session_kind_name(kind); }

}  // namespace peld::session

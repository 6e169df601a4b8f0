// The focus check at a session's start, and the paste of its text into the focused field.
#include "session/session_shared.h"

#include "core/text.h"
#include "focus/focused_element.h"

namespace peld::session {

namespace detail {

namespace {

// Keeps the three states apart in the log: "None" is a probe that could not tell, which is not the
// same as "Some(false)".
std::string optional_bool(std::optional<bool> v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}

}  // namespace

// Returns at once while the probe runs in a spawned task. The findings travel through
// NO_EDITABLE_FIELD and the terminal hint; the returned Pending only tells that they are in place,
// so run_session_task waits on it before it reads the flag.
std::shared_ptr<Pending<bool>> spawn_focus_check(bool wand) {
  NO_EDITABLE_FIELD.store(false);
  set_terminal_hint(std::nullopt);
  auto p = std::make_shared<Pending<bool>>();
  // The lambda captures nothing and takes its state as parameters: those are copied into the
  // coroutine frame, while captures would die with the temporary lambda at the first suspension.
  spawn([](std::shared_ptr<Pending<bool>> p, bool wand) -> Task<void> {
    auto probe = session_services().is_text_field;
    auto classify = [probe] { return probe(); };
    const focus::FocusInfo info =
        (co_await run_blocking_caught<focus::FocusInfo>(std::move(classify))).value.value_or(focus::FocusInfo{});
    const std::string_view check = wand ? "Wand" : "Async";
    // An unknown (empty) editable compares unequal to false, so only a definite "no" rules out the
    // paste.
    if (info.editable == false) {
      logger().info("{} focus check: no editable field (editable={}) — will show popup + TTS", check,
                    optional_bool(info.editable));
      NO_EDITABLE_FIELD.store(true);
    }
    const bool terminal = info.role && text::lower_ascii(*info.role) == "terminal";
    set_terminal_hint(terminal);
    logger().debug("{} focus check complete: editable={}, is_terminal={}", check, optional_bool(info.editable),
                   terminal);
    p->value = true;
    p->done.notify_one();
  }(p, wand));
  return p;
}

}  // namespace detail

using namespace detail;

// False means the paste step threw or reported an error; run_session_task then shows the text in
// the popup instead.
Task<bool> perform_injection(AppHandle& app, std::string text) {
  auto& sv = session_services();
  logger().info("Injecting text: {}", text);
  emit(app, "state-changed", "injecting");
  // The hook itself is paused by the paste step for exactly as long as its keys take, not for
  // the wait that follows for the target to read the clipboard: a press meanwhile counts.
  logger().debug("Injection mode enabled - evdev listener paused");
  std::optional<Clock::time_point> at = take(processing_slot());
  // Time since processing began counts towards the 5 ms: after 2 ms it sleeps 3 more, after 800 ms
  // none. With no start recorded, elapsed is zero, so the bubble is hidden here and the full 5 ms
  // follow.
  Clock::duration elapsed = at ? Clock::now() - *at : Clock::duration::zero();
  if (elapsed == Clock::duration::zero()) hide_bubble(app);
  constexpr auto focus_delay = std::chrono::milliseconds(5);
  if (elapsed < focus_delay) {
    auto remaining = focus_delay - elapsed;
    logger().debug("Focus delay: {}ms elapsed, sleeping {}ms more",
                   std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count());
    co_await sleep_for(remaining);
  } else {
    logger().debug("Focus delay: {}ms already elapsed, no additional sleep needed",
                   std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  auto hint = take_terminal_hint();
  auto paste = sv.paste;
  auto paste_step = [paste, text, hint] { return paste(text, hint); };
  auto pasted = co_await run_blocking_caught<std::optional<std::string>>(std::move(paste_step));
  // A step that threw also ends up as an empty paste_error, so the failure text has to be checked
  // before success is reported.
  const std::optional<std::string> paste_error = pasted.value.value_or(std::nullopt);
  logger().debug("Injection mode disabled - evdev listener resumed");
  if (!pasted.failure.empty()) {
    logger().error("Injection thread panicked: {}", pasted.failure);
    emit(app, "injection-error", "Internal error");
    co_return false;
  }
  if (paste_error) {
    logger().error("Failed to inject text: {}", *paste_error);
    emit(app, "injection-error", *paste_error);
    co_return false;
  }
  logger().info("Text injection complete");
  emit(app, "injection-success", nullptr);
  co_return true;
}

}  // namespace peld::session

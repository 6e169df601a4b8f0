// What the session controller's files share: slots, page and bubble signs, blocking steps, hand-overs.
#pragma once

#include "core/app_handle.h"
#include "core/guarded.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "session/session.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace peld::session::detail {

inline spdlog::logger& logger() { return log::target("peld"); }

using Chunk = audio::PcmChunk;

// ---- slots (slots.cpp) -----------------------------------------------------------------

// Small process-wide slots, each behind its own mutex.
struct TextSlots {
  std::mutex m;
  std::optional<std::string> final_text;
  std::optional<std::string> raw_text;
};
TextSlots& text_slots();

Guarded<std::optional<Clock::time_point>>& processing_slot();

// The running session's language-model cancel sender.
struct CancelSlot {
  AsyncMutex mutex;
  std::shared_ptr<gateway::LlmCancelChannel> sender;
};
CancelSlot& cancel_slot();

// The session a newer start is cleaning up by force. It owns nothing from the moment that
// clean-up begins, although it holds the lock until the clean-up has announced "idle": a
// stale task woken by its stop must not take the first step of processing in between.
extern std::atomic<SessionId> FORCED_OUT;

bool owns(SessionId id);

// Empties a slot, answering what it held.
template <class T>
std::optional<T> take(Guarded<std::optional<T>>& slot) {
  return slot.update([](std::optional<T>& v) { return std::exchange(v, std::nullopt); });
}

// ---- signs to the pages and the bubble ---------------------------------------------------

inline void emit(AppHandle& app, std::string_view event, const nlohmann::json& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
  }
}

// For the popup's page as well, which may still be loading when the answer goes out.
inline void emit_for_popup(AppHandle& app, std::string_view event, const nlohmann::json& payload) {
  try {
    app.emit_and_keep_for("response-popup", event, payload);
  } catch (...) {
  }
}

inline void show_bubble(AppHandle& app) {
  if (auto w = app.window("bubble")) w->show();
}
inline void hide_bubble(AppHandle& app) {
  if (auto w = app.window("bubble")) w->hide();
}

// What a blocking step answered, or what it threw.
template <class T>
struct Caught {
  std::optional<T> value;
  std::string failure;  // the step threw: its description
};

template <class T, class F>
Task<Caught<T>> run_blocking_caught(F f) {
  Caught<T> c;
  try {
    c.value.emplace(co_await run_blocking(std::move(f)));
  } catch (const std::exception& e) {
    c.failure = e.what();
  } catch (...) {
    c.failure = "unknown panic";
  }
  co_return c;
}

// A blocking step started now and awaited later (a join handle).
template <class T>
struct Pending : Caught<T> {
  Notifier done;
};

template <class T, class F>
std::shared_ptr<Pending<T>> start_blocking(F f) {
  auto p = std::make_shared<Pending<T>>();
  spawn([](std::shared_ptr<Pending<T>> p, F f) -> Task<void> {
    static_cast<Caught<T>&>(*p) = co_await run_blocking_caught<T>(std::move(f));
    p->done.notify_one();
  }(p, std::move(f)));
  return p;
}

// ---- capture (capture.cpp) ---------------------------------------------------------------

void end_capture_of(SessionId id);
CaptureChannels start_capture_thread(SessionId id);
void stop_capture(SessionId id);

// ---- the run loop (run_loop.cpp) ---------------------------------------------------------

struct StreamResult {
  std::optional<std::string> error;
  bool superseded = false;  // a newer session cleaned this one up by force
  bool gateway_error = false;  // the gateway sent an error on the session's stream
};

struct SessionInputs {
  SessionId id = 0;
  SessionKind kind = SessionKind::Dictation;
  WandContext wand;
  std::optional<CaptureChannels> capture;
  std::shared_ptr<StopChannel> stop;
  std::shared_ptr<Pending<bool>> focus_check;
};

Task<StreamResult> stream_session(AppHandle& app, SessionInputs& in);

// ---- the focus check (focus_and_injection.cpp) -------------------------------------------

// Forgets the last session's verdicts, then finds them for the field that has the focus now.
std::shared_ptr<Pending<bool>> spawn_focus_check(bool wand);

// ---- the session task (outcome.cpp) ------------------------------------------------------

Task<void> run_session_task(AppHandle& app, SessionInputs in);

}  // namespace peld::session::detail

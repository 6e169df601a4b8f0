// The tasks the setup hook and the tray handlers start on the async runtime.
#pragma once

#include "app/setup.h"
#include "core/runtime.h"
#include "session/session_flags.h"

namespace peld {

// The bubble's start-up flash: after `show_after` the bubble is shown and the pages get
// "state-changed" "ready"; after `hide_after` more, unless a session is running by then (it
// owns the bubble), the bubble is hidden and the pages get "idle".
Task<void> ready_flash_task(AppHandle& app, ReadyFlashTimes times = {});

// Stop requests of the tray's "Stop Recording" item and of a click on the tray icon, for the
// session that was running when the user chose them.
Task<void> tray_stop_session_task(session::SessionId session);
Task<void> tray_click_stop_session_task(session::SessionId session);

}  // namespace peld

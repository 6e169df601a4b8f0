// Steps of the setup hook that belong to subsystems built on top of the core. Each is set
// once at start-up, before the setup hook runs (from the module's registration function),
// and does nothing while unset.
#pragma once

#include <functional>

namespace peld {

class AppHandle;

namespace setup_hooks {

// Starts the hotkey pipeline: creates the hotkey action channel, spawns the session
// controller's consumer of hotkey actions with the channel's receiving end, then spawns the
// hotkey start-up task. Runs on the main thread and must not wait for either task.
inline std::function<void(AppHandle&)> start_hotkey_pipeline;

}  // namespace setup_hooks
}  // namespace peld

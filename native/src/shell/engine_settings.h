// The web engine's process-wide settings, shared by the program and the bare-engine floor of
// bench/startup.sh so that both measure the same engine.
#pragma once

namespace peld::shell {

// Sets the engine's defaults in the environment unless the user gave their own. Call before
// the QApplication exists.
void apply_engine_defaults();

}  // namespace peld::shell

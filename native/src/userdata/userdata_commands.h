// The page commands of the history, dictionary and snippet stores.
#pragma once

namespace peld::userdata {

// Registers the bodies of the nine data commands (main thread) with the command bridge.
void register_userdata_commands();

}  // namespace peld::userdata

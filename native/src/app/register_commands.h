#pragma once

namespace peld {

// Puts every subsystem's command bodies into the command table's slots. Called once by the
// start-up before the first page can call a command.
void register_all_commands();

}  // namespace peld

#include "core/register_commands.h"

// Each subsystem's registration function, one include and one call per subsystem.

namespace peld {

void register_all_commands() {
}

}  // namespace peld

#pragma once

namespace peld {

// Puts the bodies of the application core's own page commands (URLs, settings pages,
// permissions, the wand screenshot switch, language settings, prerequisite status) into the
// command table.
void register_core_commands();

}  // namespace peld

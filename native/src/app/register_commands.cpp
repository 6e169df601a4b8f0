/*
 * Runs the registration functions of the subsystems one after another on the calling thread; they
 * are called without arguments and no result is checked, so a subsystem left out of this list gets
 * no commands through this path.
 */
#include "app/register_commands.h"

#include "core/core_commands.h"

#include "userdata/userdata_commands.h"

#include "hotkey/hotkey_commands.h"

#include "auth/auth.h"

#include "focus/focused_element.h"

#include "session/session.h"

#include "integrations/integrations.h"

#include "agents/agents.h"

// Each subsystem's registration function, one include and one call per subsystem.

namespace peld {

void register_all_commands() {
  focus::register_focus_commands();
  register_core_commands();
  userdata::register_userdata_commands();
  hotkey::register_hotkey_commands();
  auth::register_auth_commands();
  session::register_session_commands();
  integrations::register_integrations_commands();
  agents::register_agents_commands();
}

}  // namespace peld

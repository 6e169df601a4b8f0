/*
 * Connects the page's commands for reading and changing the hotkeys to the one detector. A change
 * passes through validation, the file, the detector's key codes and its stored copy, in that
 * order, and stops at the first failure.
 */
#include "hotkey/hotkey_commands.h"

#include "core/commands.h"
#include "core/logging.h"
#include "core/setup_hooks.h"
#include "hotkey/detector.h"
#include "hotkey/hotkeys.h"

namespace peld::hotkey {

// The first call loads the configuration and stores it, so later calls skip the load. It does not
// touch the key codes the hook compares with.
HotkeyConfig current_hotkey_config(AppHandle& app, HotkeyDetector& detector) {
  if (auto stored = detector.stored_config()) return *stored;
  HotkeyConfig loaded = load_hotkey_config(app);
  detector.store_config(loaded);
  return loaded;
}

std::optional<std::string> update_hotkey_config(AppHandle& app, HotkeyDetector& detector, const HotkeyConfig& config) {
  if (auto invalid = validate_config(config)) return invalid;
  // The file first: when it cannot be written the old keys stay in force everywhere.
  if (auto failed = save_hotkey_config(app, config)) return failed;
  // Must come before the new codes are applied: a key held under the old mapping would no longer
  // match when let go.
  detector.reset_pressed_keys();
  peld::log::target("peld::hotkey").info("Reset all pressed key state after config change");
  detector.apply_hotkey_config(config);
  detector.store_config(config);
  return std::nullopt;
}

void register_hotkey_commands() {
  // The session controller sets the seam with its consumer; until then the keys still reach
  // the pages.
  if (!setup_hooks::start_hotkey_pipeline) {
    setup_hooks::start_hotkey_pipeline = [](AppHandle& app) { start_hotkey_pipeline(app, nullptr); };
  }
  commands::set_main_body("get_hotkey_config", [](AppHandle& app, const commands::Args&) {
    HotkeyConfig config = current_hotkey_config(app, hotkey_detector());
    return commands::Outcome::reply(commands::Json{
        {"dictation_key", config.dictation_key},
        {"wand_key", config.wand_key},
        {"agent_key", config.agent_key},
    });
  });
  commands::set_main_body("update_hotkey_config", [](AppHandle& app, const commands::Args& args) {
    // The arguments come in camel case, while the reply above uses snake case.
    HotkeyConfig config{args.text("dictationKey"), args.text("wandKey"), args.text("agentKey")};
    if (auto failed = update_hotkey_config(app, hotkey_detector(), config)) return commands::Outcome::fail(*failed);
    return commands::Outcome::null();
  });
}

}  // namespace peld::hotkey

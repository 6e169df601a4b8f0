// The page commands get_hotkey_config and update_hotkey_config.
#pragma once

#include "hotkey/hotkey_config.h"

#include <optional>
#include <string>

namespace peld {
class AppHandle;
}

namespace peld::hotkey {

class HotkeyDetector;

// The configuration in force; loaded from the file (or the defaults) when none is stored yet.
HotkeyConfig current_hotkey_config(AppHandle& app, HotkeyDetector& detector);

// Validates and saves the new keys, then releases every key still held and applies the new
// keys. nullopt on success, else the failure's text; a refused or failed update changes
// nothing (file, keys and stored configuration keep their old values).
std::optional<std::string> update_hotkey_config(AppHandle& app, HotkeyDetector& detector, const HotkeyConfig& config);

// Registers both command bodies (on the program's own detector), and a start-up of the keys
// in the setup hook's seam when nobody has set one.
void register_hotkey_commands();

}  // namespace peld::hotkey

// The three push-to-talk keys: their names, the supported-key table, validation, and the
// file hotkey_config.json in the application data directory.
#pragma once

#include "hotkey/hook_event.h"
#include "platform/keys.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace peld {
class AppHandle;
}

namespace peld::hotkey {

struct HotkeyConfig {
  std::string dictation_key;
  std::string wand_key;
  std::string agent_key;

  const std::string& key(HotkeyRole role) const;
  bool operator==(const HotkeyConfig&) const = default;
};

// A supported key name (spelled as the pages' keyboard-event codes, matched case-sensitively)
// and its logical key id.
struct KeyMapping {
  std::string_view name;
  platform::KeyId vk;
};

extern const std::array<KeyMapping, 9> KEY_MAPPINGS;

HotkeyConfig default_hotkey_config();
std::optional<KeyMapping> lookup_key_code(std::string_view name);

// nullopt when valid, else the text of the first failed rule.
std::optional<std::string> validate_config(const HotkeyConfig& config);

// The file's exact form: a JSON object indented by two spaces, no newline at the end.
std::string hotkey_config_file_text(const HotkeyConfig& config);

// Reads the file's text: the object form (three string fields, each once; other keys
// ignored) or an array of the three strings in field order. On failure *error holds the
// reason and nullopt is answered.
std::optional<HotkeyConfig> parse_hotkey_config(std::string_view text, std::string* error);

// The file's configuration (not yet validated). nullopt with an empty *error when there is
// no file, else with the reason it does not read (a file that cannot be read, not UTF-8, or
// not a HotkeyConfig).
std::optional<HotkeyConfig> read_hotkey_config_file(const std::filesystem::path& path, std::string* error);

// The file's path, its directory created when missing; nullopt with *error on failure.
std::optional<std::filesystem::path> hotkey_config_path(AppHandle& app, std::string* error);

// The saved configuration, or the defaults when there is none usable; never fails.
HotkeyConfig load_hotkey_config(AppHandle& app);

// Replaces the file as a whole (a failed write leaves the old file). nullopt on success.
std::optional<std::string> save_hotkey_config(AppHandle& app, const HotkeyConfig& config);

}  // namespace peld::hotkey

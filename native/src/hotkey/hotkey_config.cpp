/*
 * Turns three key names into a checked configuration and keeps it in a JSON file. Loading finds
 * the path, reads the bytes, checks their encoding, parses them and then validates the names; a
 * failure at any of these steps ends in the full set of defaults, never a mix. Saving reads the
 * present file first, so that one that does not parse is set aside before it is replaced. Saving
 * does not validate, so callers run validate_config beforehand.
 */
#include "hotkey/hotkey_config.h"

#include "core/app_handle.h"
#include "core/atomic_file.h"
#include "core/json_reader.h"
#include "core/logging.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <system_error>

namespace peld::hotkey {

namespace {

auto& log() { return peld::log::target("peld::hotkey::config"); }

// The lead byte tells how many continuation bytes follow and gives the top bits; each continuation
// byte adds six more. The bytes E2 82 AC give 0x2, then 0x82, then 0x20AC. Empty text is valid.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of the
    // text is refused before the loop could read past it.
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point each length may encode, indexed by extra. C0 80 decodes to 0, below
    // 0x80, and is refused as overlong; surrogates and values above 0x10FFFF are refused too.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

const std::array<KeyMapping, 9> KEY_MAPPINGS = {{
    {"ControlLeft", platform::keys::kControlLeft},
    {"ControlRight", platform::keys::kControlRight},
    {"AltLeft", platform::keys::kAltLeft},
    {"AltRight", platform::keys::kAltRight},
    {"ShiftLeft", platform::keys::kShiftLeft},
    {"ShiftRight", platform::keys::kShiftRight},
    {"CapsLock", platform::keys::kCapsLock},
    {"MetaLeft", platform::keys::kMetaLeft},
    {"MetaRight", platform::keys::kMetaRight},
}};

// Any role other than the first two gets the agent key. The reference points into this object and
// must not outlive it.
const std::string& HotkeyConfig::key(HotkeyRole role) const {
  switch (role) {
    case HotkeyRole::Dictation:
      return dictation_key;
    case HotkeyRole::Wand:
      return wand_key;
    default:
      return agent_key;
  }
}

// The values follow the field order: dictation, wand, agent. load_hotkey_config returns them
// without validation, so they must stay distinct and present in KEY_MAPPINGS.
HotkeyConfig default_hotkey_config() { return {"ControlRight", "AltRight", "CapsLock"}; }

std::optional<KeyMapping> lookup_key_code(std::string_view name) {
  for (const auto& m : KEY_MAPPINGS) {
    if (m.name == name) return m;
  }
  return std::nullopt;
}

// Clashes are tested before names, so three empty strings are reported as equal dictation and wand
// keys, not as an unknown key.
std::optional<std::string> validate_config(const HotkeyConfig& config) {
  if (config.dictation_key == config.wand_key) {
    return fmt::format("Dictation and wand keys cannot be the same ('{}')", config.dictation_key);
  }
  if (config.dictation_key == config.agent_key) {
    return fmt::format("Dictation and agent keys cannot be the same ('{}')", config.dictation_key);
  }
  if (config.wand_key == config.agent_key) {
    return fmt::format("Wand and agent keys cannot be the same ('{}')", config.wand_key);
  }
  for (HotkeyRole role : kAllRoles) {
    if (!lookup_key_code(config.key(role))) {
      return fmt::format("Unknown {} key '{}' (not supported on this platform)", role_word(role), config.key(role));
    }
  }
  return std::nullopt;
}

std::string hotkey_config_file_text(const HotkeyConfig& config) {
  // The ordered variant keeps the keys in the order they are inserted here; the plain json type
  // would sort them.
  nlohmann::ordered_json j;
  j["dictation_key"] = config.dictation_key;
  j["wand_key"] = config.wand_key;
  j["agent_key"] = config.agent_key;
  return j.dump(2);
}

// The pointer parameter is unused and only selects the overload for this type.
const json::Record<HotkeyConfig>& json_record(const HotkeyConfig*) {
  static const json::Record<HotkeyConfig> r{
      "HotkeyConfig",
      {json::field("dictation_key", &HotkeyConfig::dictation_key), json::field("wand_key", &HotkeyConfig::wand_key),
       json::field("agent_key", &HotkeyConfig::agent_key)}};
  return r;
}

// The text is read twice: the first pass only checks the syntax and its result is dropped, the
// second fills the fields and refuses a wrong shape. error must not be null, and is left untouched
// on success.
std::optional<HotkeyConfig> parse_hotkey_config(std::string_view text, std::string* error) {
  // Malformed JSON is reported in the JSON library's words, as the log has always shown it.
  try {
    auto parsed = nlohmann::json::parse(text.begin(), text.end());
    (void)parsed;
  } catch (const nlohmann::json::exception& e) {
    *error = e.what();
    return std::nullopt;
  }
  json::ReadOptions options;
  options.positions = false;
  options.long_array = json::LongArray::RecordLength;
  // The JSON library skips a byte-order mark, and a file written with one has always loaded.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  HotkeyConfig out;
  if (auto failed = json::read_json(text, out, options)) {
    *error = *failed;
    return std::nullopt;
  }
  return out;
}

std::optional<std::filesystem::path> hotkey_config_path(AppHandle& app, std::string* error) {
  std::filesystem::path dir = app.data_dir();
  if (dir.empty()) {
    *error = "the application data directory is unknown";
    return std::nullopt;
  }
  std::error_code ec;
  // A directory that already exists is no error here. Loading comes this way too, so it also
  // creates the directory.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *error = fmt::format("Failed to create data dir: {}", ec.message());
    return std::nullopt;
  }
  return dir / "hotkey_config.json";
}

std::optional<HotkeyConfig> read_hotkey_config_file(const std::filesystem::path& path, std::string* error) {
  // Callers tell a missing file from a broken one by an empty error, so text left from an earlier
  // call must not survive.
  error->clear();
  auto found = read_whole_file(path);
  if (found.state == FileState::Missing) return std::nullopt;
  if (found.state == FileState::Unreadable) {
    *error = found.error;
    return std::nullopt;
  }
  if (!is_valid_utf8(found.text)) {
    *error = "stream did not contain valid UTF-8";
    return std::nullopt;
  }
  return parse_hotkey_config(found.text, error);
}

HotkeyConfig load_hotkey_config(AppHandle& app) {
  std::string error;
  auto path = hotkey_config_path(app, &error);
  if (!path) {
    log().warn("Cannot determine config path: {} — using defaults", error);
    return default_hotkey_config();
  }
  auto config = read_hotkey_config_file(*path, &error);
  // No file is an ordinary state, logged as info; this test must precede the next one, which takes
  // any missing configuration as broken.
  if (!config && error.empty()) {
    log().info("No hotkey config file — using platform defaults");
    return default_hotkey_config();
  }
  if (!config) {
    log().warn("Invalid hotkey config: {} — using defaults", error);
    return default_hotkey_config();
  }
  // Parsing checks only the shape, so a file naming one key twice gets this far and is refused
  // here.
  if (auto invalid = validate_config(*config)) {
    log().warn("Hotkey config validation failed: {} — using defaults", *invalid);
    return default_hotkey_config();
  }
  log().info("Loaded hotkey config from {}", path->string());
  return *config;
}

std::optional<std::string> save_hotkey_config(AppHandle& app, const HotkeyConfig& config) {
  std::string error;
  auto path = hotkey_config_path(app, &error);
  if (!path) return error;
  std::string text;
  // dump throws when a string is not valid UTF-8; at this point the old file is still untouched.
  try {
    text = hotkey_config_file_text(config);
  } catch (const nlohmann::json::exception& e) {
    return std::string(e.what());
  }
  // A file that is there but does not read is the user's only copy of it: keep it aside.
  std::string unread;
  // A missing file leaves unread empty and skips this. A file that parses but names unsupported
  // keys is not set aside either, since reading does not validate.
  if (!read_hotkey_config_file(*path, &unread) && !unread.empty()) {
    // If the old file cannot be set aside, the save stops here rather than overwrite it.
    if (auto failed = set_aside_unreadable(*path, "peld::hotkey::config")) {
      return fmt::format("Failed to write config: {}", *failed);
    }
  }
  if (auto failed = write_file_atomic(*path, text)) return fmt::format("Failed to write config: {}", *failed);
  log().info("Saved hotkey config to {}", path->string());
  return std::nullopt;
}

}  // namespace peld::hotkey

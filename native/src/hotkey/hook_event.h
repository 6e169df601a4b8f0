// The one-byte key events of the keyboard side and the hotkey actions they become.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace peld::hotkey {

// Sent by the keyboard hook (and, for releases, by the polling thread and the key reset) to
// the hook event reader.
enum class HookEvent : std::uint8_t {
  HotkeyPressed = 0,
  HotkeyReleased = 1,
  WandHotkeyPressed = 2,
  WandHotkeyReleased = 3,
  AgentHotkeyPressed = 4,
  AgentHotkeyReleased = 5,
};

// Carried on the hotkey action channel to the session controller; one per hook event, same code.
enum class HotkeyAction : std::uint8_t {
  DictationStart = 0,
  DictationStop = 1,
  WandStart = 2,
  WandStop = 3,
  AgentStart = 4,
  AgentStop = 5,
};

// The three push-to-talk keys.
enum class HotkeyRole : std::uint8_t { Dictation = 0, Wand = 1, Agent = 2 };

inline constexpr HotkeyRole kAllRoles[] = {HotkeyRole::Dictation, HotkeyRole::Wand, HotkeyRole::Agent};

inline HookEvent press_event(HotkeyRole role) { return static_cast<HookEvent>(static_cast<std::uint8_t>(role) * 2); }
inline HookEvent release_event(HotkeyRole role) {
  return static_cast<HookEvent>(static_cast<std::uint8_t>(role) * 2 + 1);
}
inline HotkeyAction action_for(HookEvent event) { return static_cast<HotkeyAction>(static_cast<std::uint8_t>(event)); }

// The code's event or action; nullopt for a byte above 5.
std::optional<HookEvent> hook_event_from_code(std::uint8_t code);
std::optional<HotkeyAction> hotkey_action_from_code(std::uint8_t code);

std::string_view hook_event_name(HookEvent event);       // "HotkeyPressed", ...
std::string_view hotkey_action_name(HotkeyAction action);  // "DictationStart", ...
std::string_view page_event_name(HookEvent event);       // "hotkey-pressed", ...
std::string_view role_word(HotkeyRole role);             // "dictation", "wand", "agent"

}  // namespace peld::hotkey

/*
 * Maps event, action and role values to their texts by using each value as an index into a fixed
 * table, and turns raw bytes back into events and actions after a range check.
 */
#include "hotkey/hook_event.h"

#include <array>

namespace peld::hotkey {

namespace {

// Entries follow the codes of HookEvent: WandHotkeyReleased is 3 and so comes fourth. The next two
// tables keep the same order.
constexpr std::array<std::string_view, 6> kHookEventNames = {
    "HotkeyPressed",      "HotkeyReleased",      "WandHotkeyPressed",
    "WandHotkeyReleased", "AgentHotkeyPressed", "AgentHotkeyReleased",
};
constexpr std::array<std::string_view, 6> kActionNames = {
    "DictationStart", "DictationStop", "WandStart", "WandStop", "AgentStart", "AgentStop",
};
constexpr std::array<std::string_view, 6> kPageEvents = {
    "hotkey-pressed",      "hotkey-released",      "wand-hotkey-pressed",
    "wand-hotkey-released", "agent-hotkey-pressed", "agent-hotkey-released",
};
constexpr std::array<std::string_view, 3> kRoleWords = {"dictation", "wand", "agent"};

}  // namespace

std::optional<HookEvent> hook_event_from_code(std::uint8_t code) {
  // The check comes before the cast, so 5 gives AgentHotkeyReleased and 6 gives nullopt.
  if (code > 5) return std::nullopt;
  return static_cast<HookEvent>(code);
}

std::optional<HotkeyAction> hotkey_action_from_code(std::uint8_t code) {
  if (code > 5) return std::nullopt;
  return static_cast<HotkeyAction>(code);
}

// at() throws std::out_of_range for a value outside the enum instead of reading past the table.
std::string_view hook_event_name(HookEvent event) { return kHookEventNames.at(static_cast<size_t>(event)); }
std::string_view hotkey_action_name(HotkeyAction action) { return kActionNames.at(static_cast<size_t>(action)); }
std::string_view page_event_name(HookEvent event) { return kPageEvents.at(static_cast<size_t>(event)); }
std::string_view role_word(HotkeyRole role) { return kRoleWords.at(static_cast<size_t>(role)); }

}  // namespace peld::hotkey

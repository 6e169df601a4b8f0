// The program's page commands: name, thread and payload arguments in reading order.
// Injected arguments (the application handle, the sign-in state) are not read from the
// payload and so are not listed.
#include "core/commands.h"

#include <algorithm>

namespace peld::commands {

namespace {

// Short aliases keep each table row compact; they stand for the Thread and Kind values and add no
// meaning of their own.
constexpr Thread M = Thread::Main;
constexpr Thread T = Thread::Task;
constexpr Thread S = Thread::Serial;
constexpr Kind Text = Kind::Text;
constexpr Kind OptText = Kind::OptText;
constexpr Kind Flag = Kind::Flag;
constexpr Kind OptWhole = Kind::OptWhole;

// Each row gives the name, the thread and the payload arguments, with {} for a command that reads
// none. Argument order matters because it is the reading order: update_language_settings reads
// mode, inputLang, outputLang and then dictationMode. The history, dictionary and snippet commands
// are the ones marked Serial, so a new command on those stores belongs with them. Where gatewayUrl
// appears, token follows it directly.
const CommandSpec kCommands[] = {
    // Application core
    {"open_url", T, {{{"url", Text}}}},
    {"get_location", M, {}},
    {"get_location_status", M, {}},
    {"request_location_permission", M, {}},
    {"open_location_settings", M, {}},
    {"open_microphone_settings", M, {}},
    {"open_accessibility_settings", M, {}},
    {"open_screen_recording_settings", M, {}},
    {"open_mic_settings", T, {}},
    {"check_mic_access", M, {}},
    {"request_mic_access", M, {}},
    {"is_hotkey_active", M, {}},
    {"set_wand_screenshot_enabled", M, {{{"enabled", Flag}}}},
    {"update_language_settings", M,
     {{{"mode", Text}, {"inputLang", Text}, {"outputLang", Text}, {"dictationMode", OptText}}}},
    {"get_prereq_status", M, {}},
    {"recheck_prereq_status", M, {}},
    // Accounts and sign-in
    {"auth_sign_in_email", T, {{{"email", Text}, {"password", Text}}}},
    {"auth_sign_up_email", T, {{{"email", Text}, {"password", Text}}}},
    {"auth_sign_in_google", T, {}},
    {"auth_send_password_reset", T, {{{"email", Text}}}},
    {"auth_check_saved", T, {}},
    {"auth_get_token", T, {}},
    {"auth_get_user", T, {}},
    {"auth_sign_out", T, {}},
    {"fetch_user_stats", T, {}},
    // User data stores
    {"history_get_entries", S, {{{"mode", OptText}, {"limit", OptWhole}, {"offset", OptWhole}}}},
    {"history_delete_entry", S, {{{"id", Text}}}},
    {"history_clear_all", S, {}},
    {"load_dictionary", S, {}},
    {"save_dictionary_entry", S, {{{"id", OptText}, {"word", Text}}}},
    {"delete_dictionary_entry", S, {{{"id", Text}}}},
    {"load_snippets", S, {}},
    {"save_snippet_entry", S, {{{"id", OptText}, {"title", Text}, {"content", Text}}}},
    {"delete_snippet_entry", S, {{{"id", Text}}}},
    // Desktop integration
    {"get_hotkey_config", M, {}},
    {"update_hotkey_config", M, {{{"dictationKey", Text}, {"wandKey", Text}, {"agentKey", Text}}}},
    {"test_focus_detection", T, {}},
    // Voice session controller
    {"start_session", T, {}},
    {"start_wand_session", T, {}},
    {"start_agent_session", T, {}},
    {"stop_session", T, {}},
    {"inject_text", T, {{{"text", Text}}}},
    {"response_popup_inject", T, {{{"text", Text}}}},
    {"close_response_popup", T, {}},
    {"stop_speaking", T, {}},
    {"get_final_text", M, {}},
    // Integrations and agents
    {"integration_start_auth", T, {{{"service", Text}, {"gatewayUrl", Text}, {"token", Text}}}},
    {"integration_check_status", T, {{{"service", Text}, {"gatewayUrl", Text}, {"token", Text}}}},
    {"integration_disconnect", T, {{{"service", Text}, {"gatewayUrl", Text}, {"token", Text}}}},
    {"composio_connect", T, {{{"app", Text}, {"gatewayUrl", Text}, {"token", Text}}}},
    {"composio_disconnect", T, {{{"app", Text}, {"gatewayUrl", Text}, {"token", Text}}}},
    {"composio_list_apps", T, {{{"gatewayUrl", Text}, {"token", Text}}}},
    {"whatsapp_start_qr", T, {{{"gatewayUrl", Text}, {"token", Text}}}},
    {"whatsapp_pair_phone", T, {{{"phone", Text}, {"gatewayUrl", Text}, {"token", Text}}}},
    {"check_imessage_local", T, {}},
    {"agent_api_call", T,
     {{{"gatewayUrl", Text}, {"token", Text}, {"method", Text}, {"path", Text}, {"body", OptText}}}},
    {"creator_stream", T, {{{"gatewayUrl", Text}, {"token", Text}, {"sessionId", Text}}}},
};

}  // namespace

// The span views the static array without copying it, so it stays valid for the life of the
// program and grows with the table by itself.
std::span<const CommandSpec> command_table() { return kCommands; }

// Scans the table from the top and answers a pointer into it, which the caller must not free. The
// comparison is exact and case-sensitive. Names have to be unique: with two equal rows the first
// would win and the second could never be found.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    // Comparing lengths first rejects most rows cheaply: "load_snippets" has 13 characters, so a
    // 12-character name is ruled out without looking at its text.
    if (c.name.size() == name.size() && c.name == name) return &c;
  }
  // An unknown name, the empty one included, gives nullptr, so callers must check the result
  // before using it.
  return nullptr;
}

}  // namespace peld::commands

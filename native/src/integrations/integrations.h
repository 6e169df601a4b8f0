// Connecting outside services through the gateway: Composio apps, services the gateway
// links by OAuth, WhatsApp pairing. Each command sends one request and keeps nothing.
#pragma once

#include "core/commands.h"

#include <nlohmann/json.hpp>

namespace peld::integrations {

// The app list of a 2xx composio_list_apps body: all or nothing, so one unreadable element
// gives an empty list.
commands::Json read_composio_apps(const nlohmann::json& parsed);

// The query value of whatsapp_pair_phone: every byte but ASCII letters, digits and "-._~"
// as "%XX".
std::string encode_phone(std::string_view phone);

void register_integrations_commands();

}  // namespace peld::integrations

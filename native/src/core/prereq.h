// The prerequisite status: platform facts for the onboarding and settings pages, built once
// at setup, sent as "prereq-status" and kept for the commands that ask for it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace peld {

class AppHandle;

// The facts besides `platform` and `gateway_url` name prerequisites of other desktops;
// here every one reads as satisfied and no Wayland session is reported.
struct PrereqStatus {
  std::string platform;
  bool wayland = false;
  bool wl_clipboard = true;
  bool ydotool = true;
  std::string ydotool_version;
  bool ydotool_daemon_ok = true;
  bool input_group = true;
  bool appindicator = true;
  std::string gateway_url;
  std::optional<bool> macos_accessibility;
  std::optional<bool> macos_microphone;
};

// The record of this platform, with the gateway base URL read now.
PrereqStatus build_prereq_status();

// The record as a JSON object, keys in field order, absent optional keys left out.
nlohmann::ordered_json serialize_prereq_status(const PrereqStatus& status);

// Builds the record, emits "prereq-status" with it and stores it. Never fails.
void init_prereq_status(AppHandle& app);

// A copy of the stored record, or nothing before setup stored one.
std::optional<PrereqStatus> stored_prereq_status();

}  // namespace peld

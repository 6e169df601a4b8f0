/*
 * Fills a record of platform facts, sends it to the pages as an event and keeps a copy in one
 * process-wide slot, which answers empty until init_prereq_status() has filled it.
 */
#include "core/prereq.h"

#include "core/app_handle.h"
#include "core/config.h"
#include "core/guarded.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace peld {

namespace {

constexpr char kPlatform[] = "linux";

Guarded<std::optional<PrereqStatus>>& prereq_slot() {
  static Guarded<std::optional<PrereqStatus>> slot;
  return slot;
}

}  // namespace

PrereqStatus build_prereq_status() {
  PrereqStatus s;
  s.platform = kPlatform;
  // Gives "n/a (linux)".
  s.ydotool_version = std::string("n/a (") + kPlatform + ")";
  s.gateway_url = config::gateway_url();
  return s;
}

nlohmann::ordered_json serialize_prereq_status(const PrereqStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["platform"] = s.platform;
  j["wayland"] = s.wayland;
  j["wl_clipboard"] = s.wl_clipboard;
  j["ydotool"] = s.ydotool;
  j["ydotool_version"] = s.ydotool_version;
  j["ydotool_daemon_ok"] = s.ydotool_daemon_ok;
  j["input_group"] = s.input_group;
  j["appindicator"] = s.appindicator;
  j["gateway_url"] = s.gateway_url;
  // An unset optional leaves its key out instead of writing null; build_prereq_status() sets
  // neither, so its records carry no macos_ keys.
  if (s.macos_accessibility) j["macos_accessibility"] = *s.macos_accessibility;
  if (s.macos_microphone) j["macos_microphone"] = *s.macos_microphone;
  return j;
}

void init_prereq_status(AppHandle& app) {
  auto status = build_prereq_status();
  try {
    app.emit("prereq-status", serialize_prereq_status(status));
  } catch (const std::exception&) {
    // The pages ask for the record by command; a lost event changes nothing.
  }
  // Stored last because the move empties the record, which the emit above still reads.
  prereq_slot().set(std::move(status));
}

std::optional<PrereqStatus> stored_prereq_status() {
  return prereq_slot().get();
}

}  // namespace peld

// The built-in application description: package information, the windows created at
// start, the updater settings and the default window icon. Every value is a constant of
// the build.
#pragma once

#include "core/app_handle.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace peld::manifest {

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string module_name;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
};

struct AppDescription {
  PackageInfo package;
  std::string product_name;
  std::string identifier;  // names the per-user data folder
  std::vector<WindowOptions> windows;  // created at start, in this order
  UpdaterSettings updater;
  // 16 x 16 RGBA, rows top to bottom: the icon of every window that sets none, and the tray's.
  std::span<const std::uint8_t> default_icon_rgba;
};

AppDescription generate_context();

// The window options of the response popup, created at run time by the session controller.
inline constexpr const char kResponsePopupLabel[] = "response-popup";

}  // namespace peld::manifest

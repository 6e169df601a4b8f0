// Which of the window shell's own page interfaces ("plugin:<service>|<command>") the pages
// may call. The program's own commands never pass through this table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace peld::manifest {

// The window labels granted the shell's interfaces.
std::span<const std::string_view> granted_windows();

// Every granted shell command, sorted by name.
std::span<const std::string_view> allowed_shell_commands();

// The check for one request: nullopt when allowed, else the refusal text
// "Command {} not allowed by ACL". `local_page` says whether the calling page was served
// from the embedded front-end.
std::optional<std::string> check_shell_command(std::string_view command, std::string_view window_label,
                                               bool local_page);

inline bool is_shell_command(std::string_view name) { return name.substr(0, 7) == "plugin:"; }

}  // namespace peld::manifest

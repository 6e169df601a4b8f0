// What the two local service programs share: the folder they keep their files in, and
// waiting for the signal that ends them.
#pragma once

#include <filesystem>
#include <string>

namespace peld::localsvc {

// <the program's per-user data folder>/local-services
std::filesystem::path default_data_dir();

// Catches SIGINT and SIGTERM from now on, on whichever thread they arrive.
void catch_stop_signals();
// Waits for SIGINT or SIGTERM.
void wait_for_stop_signal();

// Installs the logger on standard error with PELD_LOG's filter.
void install_logging();

}  // namespace peld::localsvc

// The local identity service, for trying the program without outside services:
//
//   local_identity [--port N] [--data-dir DIR] [--log-file FILE]
//   PELD_IDENTITY_URL=http://127.0.0.1:N PELD_SECURE_TOKEN_URL=http://127.0.0.1:N peld
//
// Accounts live in DIR/accounts.json (DIR defaults to the program's data folder's
// "local-services"). The first line printed names the URL. It logs to standard error, or to
// FILE alone. SIGINT or SIGTERM ends it.
#include "account_store.h"
#include "identity_server.h"
#include "service_main.h"

#include "core/logging.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

int main(int argc, char** argv) {
  int port = 0;
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> log_file;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--port") && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--data-dir") && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (!std::strcmp(argv[i], "--log-file") && i + 1 < argc) {
      log_file = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--data-dir DIR] [--log-file FILE]\n", argv[0]);
      return 2;
    }
  }
  peld::localsvc::catch_stop_signals();
  peld::localsvc::install_logging(log_file);
  auto& log = peld::log::target("local_identity");
  if (data_dir.empty()) data_dir = peld::localsvc::default_data_dir();
  try {
    peld::localsvc::AccountStore store(data_dir / "accounts.json");
    peld::localsvc::IdentityServer server(store, port);
    std::cout << "local identity service listening on " << server.url() << std::endl;
    log.info("Accounts in {}", (data_dir / "accounts.json").string());
    peld::localsvc::wait_for_stop_signal();
  } catch (const std::exception& e) {
    log.error("Not started: {}", e.what());
    std::fprintf(stderr, "local_identity: %s\n", e.what());
    return 1;
  }
  return 0;
}

// The local speech gateway, for trying the program without outside services:
//
//   local_gateway [--port N] [--identity-url URL] [--data-dir DIR] [--model-dir DIR] [--log-file FILE]
//   PELD_GATEWAY_URL=http://127.0.0.1:N/ peld
//
// It transcribes each session with PocketSphinx's US English model (DIR defaults to the one
// Debian installs). There is no language model: a dictation's answer is the recognised
// speech itself, and wand and agent sessions are answered with an error. With
// --identity-url, sessions and the statistics endpoint need an ID token of that identity
// service, and each account's usage is kept in DIR/usage.json (DIR defaults to the
// program's data folder's "local-services"). The first line printed names the base URL,
// once the first decoder is loaded. It logs to standard error, or to FILE alone. SIGINT or
// SIGTERM ends it.
#include "service_main.h"
#include "speech_gateway.h"

#include "core/logging.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

int main(int argc, char** argv) {
  peld::localsvc::SpeechGatewayOptions options;
  bool data_dir_given = false;
  std::optional<std::filesystem::path> log_file;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--port") && i + 1 < argc) {
      options.port = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--identity-url") && i + 1 < argc) {
      options.identity_url = argv[++i];
    } else if (!std::strcmp(argv[i], "--data-dir") && i + 1 < argc) {
      options.data_dir = argv[++i];
      data_dir_given = true;
    } else if (!std::strcmp(argv[i], "--model-dir") && i + 1 < argc) {
      options.model_dir = argv[++i];
    } else if (!std::strcmp(argv[i], "--log-file") && i + 1 < argc) {
      log_file = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--identity-url URL] [--data-dir DIR] [--model-dir DIR] [--log-file FILE]\n",
                   argv[0]);
      return 2;
    }
  }
  while (!options.identity_url.empty() && options.identity_url.back() == '/') options.identity_url.pop_back();
  peld::localsvc::catch_stop_signals();
  peld::localsvc::install_logging(log_file);
  auto& log = peld::log::target("local_gateway");
  if (!data_dir_given) options.data_dir = peld::localsvc::default_data_dir();
  try {
    peld::localsvc::SpeechGateway gateway(options);
    std::cout << "local speech gateway listening on " << gateway.url() << std::endl;
    log.info("PocketSphinx model in {}", options.model_dir.string());
    if (options.identity_url.empty()) {
      log.info("No identity service: sessions need no sign-in and no statistics are kept");
    } else {
      log.info("ID tokens checked with {}; usage kept in {}", options.identity_url, (options.data_dir / "usage.json").string());
    }
    peld::localsvc::wait_for_stop_signal();
  } catch (const std::exception& e) {
    log.error("Not started: {}", e.what());
    std::fprintf(stderr, "local_gateway: %s\n", e.what());
    return 1;
  }
  return 0;
}

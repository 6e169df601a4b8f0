#include "service_main.h"

#include "core/config.h"
#include "core/logging.h"
#include "manifest/app_description.h"

#include <csignal>
#include <pthread.h>

namespace peld::localsvc {

std::filesystem::path default_data_dir() {
  return config::user_data_dir(manifest::generate_context().identifier) / "local-services";
}

namespace {
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void block_stop_signals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_stop_signal() {
  sigset_t set = stop_signals();
  int sig = 0;
  sigwait(&set, &sig);
}

void install_logging() {
  auto options = log::options_from_env();
  options.file.reset();
  log::install(options);
}

}  // namespace peld::localsvc

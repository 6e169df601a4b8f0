#include "service_main.h"

#include "core/config.h"
#include "core/logging.h"
#include "manifest/app_description.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace peld::localsvc {

std::filesystem::path default_data_dir() {
  return config::user_data_dir(manifest::generate_context().identifier) / "local-services";
}

namespace {
// Libraries start threads of their own (some before main), so the signal may arrive on any
// thread: its handler only wakes the main thread through this pipe.
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const char c = 1;
  (void)!write(g_stop_pipe[1], &c, 1);
}
}  // namespace

void catch_stop_signals() {
  if (g_stop_pipe[0] < 0 && pipe2(g_stop_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void wait_for_stop_signal() {
  char c = 0;
  while (read(g_stop_pipe[0], &c, 1) < 0 && errno == EINTR) {
  }
}

void install_logging() {
  auto options = log::options_from_env();
  options.file.reset();
  log::install(options);
}

}  // namespace peld::localsvc

// The program's entry: environment file, single-instance decision, log file, the three
// start-up lines, the sign-in state, the application description (built on a thread with
// an 8 MiB stack), then the window shell's event loop for the rest of the process's life.
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "app/register_commands.h"
#include "app/setup.h"
#include "auth/auth_state.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "hotkey/hotkeys.h"
#include "manifest/app_description.h"
#include "shell/qt_shell.h"
#include "shell/single_instance.h"

namespace {

// Builds the application description on a thread with an 8 MiB stack and waits for it.
peld::manifest::AppDescription build_description() {
  struct Job {
    std::optional<peld::manifest::AppDescription> result;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    pthread_setname_np(pthread_self(), "create-context");
    try {
      j->result = peld::manifest::generate_context();
    } catch (...) {
      j->failed = true;
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (job.failed || !job.result) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    std::_Exit(101);
  }
  return std::move(*job.result);
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread that allocates would otherwise get a malloc arena of its own, each keeping
  // freed memory apart; two are plenty for this program's light allocation. A user's own
  // setting wins.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);

  namespace fs = std::filesystem;
  std::error_code ec;

  // 1. Environment file: the process environment wins over it.
  peld::config::load_dotenv(fs::current_path(ec));

  // Qt's GUI thread would otherwise run GLib's default main context, where the accessibility
  // library attaches its connections to GTK applications; the focus probe drives them from a
  // thread of its own, and two threads dispatching one connection deadlock. A QT_NO_GLIB of
  // the user's own stands, and QT_NO_GLIB=0 asks for GLib's loop after all.
  if (const char* no_glib = std::getenv("QT_NO_GLIB")) {
    if (std::string_view(no_glib) == "0") ::unsetenv("QT_NO_GLIB");
  } else {
    ::setenv("QT_NO_GLIB", "1", 0);
  }

  // 2-4. Log file under the home directory. Decide single instance first, so a second
  // launch never truncates the running instance's log.
  auto instance = std::make_unique<peld::shell::SingleInstance>(peld::shell::SingleInstance::default_dir(), "peld");
  fs::path log_dir = peld::config::home_dir() / "Library" / "Logs" / "Peld";
  fs::create_directories(log_dir, ec);

  // 5. Logger.
  auto log_options = peld::log::options_from_env();
  if (instance->primary()) log_options.file = log_dir / "peld.log";
  peld::log::install(log_options);

  // 6. Start-up lines.
  auto& log = peld::log::target("peld");
  log.info("Peld Desktop starting");
  log.info("Platform: {}", "linux");
  if (log.should_log(spdlog::level::info)) log.info("Gateway URL: {}", peld::config::gateway_url());

  if (!instance->primary()) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool handed = instance->hand_over(args, fs::current_path(ec).string());
    if (!handed) {
      std::fprintf(stderr, "Peld is already running but did not answer\n");
      return 1;
    }
    return 0;
  }

  // 7-8. Account configuration and the shared sign-in state.
  std::string api_key = peld::config::firebase_api_key();
  std::string client_id = peld::config::google_client_id();
  std::string client_secret = peld::config::google_client_secret();
  auto auth = peld::auth::new_auth_state(api_key, client_id, client_secret);

  // 9-10. Commands, then the application description.
  peld::register_all_commands();
  auto description = build_description();

  peld::shell::ShellOptions options;
  options.data_dir = peld::shell::data_dir_for(description.identifier);
  options.description = std::move(description);
  options.auth = auth.get();
  options.setup = [](peld::AppHandle& app) { return peld::setup_app(app); };
  options.on_second_instance = [](peld::AppHandle& app) { peld::on_second_instance(app); };
  options.serve_instance = [&instance](std::function<void()> on_second) {
    instance->serve([on_second = std::move(on_second)](std::vector<std::string>, std::string) { on_second(); });
  };
  options.release_instance = [&instance] { instance->release(); };
  options.on_quit = [](int code) {
    // Whatever is still running, the process ends within two seconds of the quit.
    std::thread([code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1800));
      peld::log::target("peld").warn("Quitting took too long; ending the process");
      peld::log::flush();
      std::_Exit(code);
    }).detach();
    peld::hotkey::stop_global_hotkeys();
    peld::runtime().shutdown(std::chrono::milliseconds(1200));
  };

  // 11-12. Build and run; the process ends when the application exits.
  int code = peld::shell::run(argc, argv, std::move(options));
  instance->release();
  peld::runtime().shutdown();
  // Threads that live as long as the process (accessibility, clipboard, audio) may still
  // run: end here rather than let static destructors pull things from under them.
  peld::log::flush();
  std::_Exit(code);
}

#include "core/url_opener.h"

#include "core/quit_signal.h"
#include "core/text.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace peld {

namespace {

constexpr char kOpener[] = "xdg-open";

// The scheme of an absolute URL, lower-cased; empty when the text does not start with one.
std::string url_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    // ASCII by hand: the C library's classes follow the user's locale (a Turkish one does not
    // lower-case I).
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
    scheme.push_back(c);
  }
  return text::lower_ascii(scheme);
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return std::string(kOpener) + " exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string(kOpener) + " was ended by signal " + std::to_string(WTERMSIG(status));
  return std::string(kOpener) + " ended abnormally";
}

}  // namespace

std::optional<std::string> run_url_opener(std::string_view target, std::chrono::milliseconds wait_limit) {
  std::string program(kOpener);
  std::string arg(target);
  std::vector<char*> argv{program.data(), arg.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "cannot start " + program + ": " + std::strerror(rc);

  if (wait_limit == kOpenerWaitForExit) {
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done != pid) return std::nullopt;  // reaped by someone else: the exit status is gone
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return describe_status(status);
  }
  auto deadline = std::chrono::steady_clock::now() + wait_limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
      return describe_status(status);
    }
    if (done < 0 && errno != EINTR) {
      // Someone else reaped it (SIGCHLD ignored): the exit status is gone.
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline || quitting()) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  // Still running: it has started the program that shows the URL. Reap it later.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

std::optional<std::string> open_external_url(std::string_view url) {
  auto scheme = url_scheme(url);
  if (scheme.empty()) return "Failed to open URL: not an absolute URL";
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return "Failed to open URL: unsupported URL scheme \"" + scheme + "\" (only http, https and mailto)";
  }
  if (auto err = run_url_opener(url)) return "Failed to open URL: " + *err;
  return std::nullopt;
}

std::optional<std::string> open_mic_privacy_settings() { return run_url_opener("ms-settings:privacy-microphone"); }

}  // namespace peld

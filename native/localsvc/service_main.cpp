/*
 * Turns SIGINT and SIGTERM into a byte on a pipe that the waiting thread reads, sets up the log's
 * output and makes client text fit for a log line. The pipe is made by catch_stop_signals, so that
 * call has to come before wait_for_stop_signal. A signal arriving between the two is not lost, as
 * its byte stays in the pipe.
 */
#include "service_main.h"

#include "core/config.h"
#include "core/logging.h"
#include "core/text.h"
#include "manifest/app_description.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>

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
  // The handler may interrupt this very read, which then fails with EINTR; the next round finds
  // the byte it wrote.
  while (read(g_stop_pipe[0], &c, 1) < 0 && errno == EINTR) {
  }
}

void install_logging(const std::optional<std::filesystem::path>& file) {
  auto options = log::options_from_env();
  options.file = file;
  if (file) options.stderr_fd = -1;
  log::install(options);
}

std::string loggable(std::string_view bytes, std::size_t max_bytes) {
  std::string out;
  std::size_t i = 0;
  // The limit is checked before each piece, so the last may pass it: at 319 of 320 bytes, a
  // control byte still adds four, giving 323 before any "...".
  while (i < bytes.size() && out.size() < max_bytes) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    char esc[8];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else if (c >= 0x80) {
      std::size_t invalid = 1;
      // A valid sequence is copied whole, so the cut never splits a character.
      if (const auto n = text::utf8_sequence_length(bytes, i, &invalid)) {
        out.append(bytes.substr(i, n));
        i += n;
        continue;
      }
      for (std::size_t k = 0; k < invalid; ++k) {
        std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(bytes[i + k]));
        out += esc;
      }
      i += invalid;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  if (i < bytes.size()) out += "...";
  return out;
}

void OccasionalWarning::note(const std::string& detail) {
  std::lock_guard lk(m_);
  ++count_;
  const auto now = std::chrono::steady_clock::now();
  // Held-back notes are already counted: with notes at 0, 3 and 12 s, the last logs "2 times in
  // the last 12 s".
  if (now < next_) return;
  if (count_ == 1) {
    log::target(target_).warn("{}{}", what_, detail);
  } else {
    log::target(target_).warn("{}{} ({} times in the last {} s)", what_, detail, count_,
                              std::chrono::duration_cast<std::chrono::seconds>(now - last_).count());
  }
  count_ = 0;
  last_ = now;
  next_ = now + std::chrono::seconds(10);
}

}  // namespace peld::localsvc

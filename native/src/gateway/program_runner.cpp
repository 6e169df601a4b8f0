#include "gateway/program_runner.h"

#include "core/text.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace peld::gateway {

namespace {

std::string system_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Reads a pipe into `out` until its end, a failure or cancellation, without holding a thread.
Task<void> read_into(asio::posix::stream_descriptor& pipe, std::string& out) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec) co_return;  // end of file, cancelled, or the pipe failed: what came is what there is
  }
}

// What a pipe holds right now, without waiting for more.
void drain(asio::posix::stream_descriptor& pipe, std::string& out) {
  const int fd = pipe.native_handle();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
}

// Completes once the process behind the pidfd has ended (or the wait is cancelled).
Task<void> ended(asio::posix::stream_descriptor& pidfd) {
  co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int error = 0;  // errno of the failed step
};

Spawned spawn_program(const std::string& program, const std::vector<std::string>& arguments) {
  Spawned s;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    s.error = errno;
    return s;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    s.error = errno;
    close(out[0]);
    close(out[1]);
    return s;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Nothing else of this process (sockets, the log file, other children's pipes) reaches the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The program starts with the default disposition of the signals this process changes
  // and with none blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const int rc = posix_spawnp(&s.pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    s.pid = -1;
    s.error = rc;
    return s;
  }
  s.out = out[0];
  s.err = err[0];
  return s;
}

// Reaps an ended child; answers its status, or nullopt with *error set.
std::optional<siginfo_t> reap(pid_t pid, int* error) {
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    *error = errno;
    return std::nullopt;
  }
  return info;
}

}  // namespace

std::string decode_output(std::string_view bytes) {
  std::string decoded = text::replace_invalid_utf8(bytes);
  // Trim: the text is valid UTF-8 now.
  std::size_t begin = 0, end = decoded.size();
  while (begin < end) {
    const std::size_t n = text::utf8_sequence_length(decoded, begin);
    if (!text::is_white_space(text::decode_utf8(decoded, begin, n))) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(decoded[start]) & 0xC0) == 0x80) --start;
    if (!text::is_white_space(text::decode_utf8(decoded, start, end - start))) break;
    end = start;
  }
  return decoded.substr(begin, end - begin);
}

std::string escape_applescript_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

Task<RunOutcome> run_program(std::string program, std::vector<std::string> arguments) {
  auto start_failure = [&](const std::string& cause) {
    return RunOutcome{false, fmt::format("Failed to run {}: {}", program, cause)};
  };
  // A NUL would silently cut the argument short: refuse rather than run something else.
  bool has_nul = program.find('\0') != std::string::npos;
  for (const auto& a : arguments) has_nul = has_nul || a.find('\0') != std::string::npos;
  if (has_nul) co_return start_failure("an argument contains a NUL byte");

  // Starting a program holds the calling thread until the program has been executed (or
  // failed to be): that happens on the blocking pool, not on a runtime thread. The closure
  // captures by reference only (GCC 12 destroys an owning closure twice inside co_await).
  Spawned child = co_await run_blocking([&program, &arguments] { return spawn_program(program, arguments); });
  if (child.pid < 0) co_return start_failure(system_error_text(child.error));

  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, child.out), err(ex, child.err);
  std::string out_bytes, err_bytes;
  int wait_error = 0;
  std::optional<siginfo_t> info;
  const int pidfd_raw = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
  if (pidfd_raw >= 0) {
    // The pidfd turns readable when the program has ended, so its end is awaited like the
    // pipes. A program can end while something it started (a browser, say) still holds its
    // output open: then what the pipes hold is taken without waiting for their end.
    asio::posix::stream_descriptor pidfd(ex, pidfd_raw);
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await ((read_into(out, out_bytes) && read_into(err, err_bytes)) || ended(pidfd));
    if (first.index() == 0) {
      co_await ended(pidfd);
    } else {
      drain(out, out_bytes);
      drain(err, err_bytes);
    }
    info = reap(child.pid, &wait_error);
  } else {
    // No pidfd (an older kernel): read to the end, then reap on the blocking pool.
    using namespace asio::experimental::awaitable_operators;
    co_await (read_into(out, out_bytes) && read_into(err, err_bytes));
    const pid_t pid = child.pid;
    info = co_await run_blocking([pid, &wait_error] { return reap(pid, &wait_error); });
  }
  if (!info) co_return start_failure(system_error_text(wait_error));
  if (info->si_code != CLD_EXITED || info->si_status != 0) {
    co_return RunOutcome{false, fmt::format("{} error: {}", program, decode_output(err_bytes))};
  }
  co_return RunOutcome{true, decode_output(out_bytes)};
}

}  // namespace

// Plain functions, so the texts are copied before the caller's expression ends.
Task<RunOutcome> run_command(std::string_view program, std::vector<std::string> arguments) {
  return run_program(std::string(program), std::move(arguments));
}

Task<RunOutcome> run_osascript(std::string_view script) {
  return run_program("osascript", {"-e", std::string(script)});
}

}  // namespace peld::gateway

#include "gateway/program_runner.h"

#include "core/text.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace peld::gateway {

namespace {

std::string system_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// "120 seconds", or "250 milliseconds" for a bound that is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
  return fmt::format("{} milliseconds", d.count());
}

std::atomic<std::int64_t> g_time_bound_ms{kRunTimeBound.count()};
std::atomic<bool> g_use_pidfd{true};

// One output stream of the program: its first bytes kept, the rest counted and dropped, so a
// program that prints without end costs no memory.
struct Captured {
  std::string kept;
  std::uint64_t total = 0;
  void add(const char* data, std::size_t n) {
    total += n;
    if (kept.size() < kKeptOutputBytes) kept.append(data, std::min(n, kKeptOutputBytes - kept.size()));
  }
};

// Reads a pipe until its end, a failure or cancellation, without holding a thread.
Task<void> read_into(asio::posix::stream_descriptor& pipe, Captured& out) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    out.add(buf, n);
    if (ec) co_return;  // end of file, cancelled, or the pipe failed: what came is what there is
  }
}

// What a pipe holds right now, without waiting for more: no more than it held on entry, so a
// helper of the program that keeps writing cannot keep this going.
void drain(asio::posix::stream_descriptor& pipe, Captured& out) {
  const int fd = pipe.native_handle();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int held = 0;
  if (::ioctl(fd, FIONREAD, &held) != 0) return;
  char buf[16384];
  for (std::size_t left = static_cast<std::size_t>(std::max(held, 0)); left > 0;) {
    const ssize_t n = ::read(fd, buf, std::min(left, sizeof buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.add(buf, static_cast<std::size_t>(n));
    left -= static_cast<std::size_t>(n);
  }
}

// A stream as text, and what of it was dropped.
std::string output_text(const Captured& c) {
  std::string text = decode_output(c.kept);
  if (c.total > c.kept.size()) {
    text += fmt::format("\n[output cut: the program printed {} bytes, only the first {} are kept]", c.total,
                        c.kept.size());
  }
  return text;
}

// Waits for the deadline without throwing when the wait is cancelled.
Task<void> passed(asio::steady_timer& deadline) {
  co_await deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Completes once the program (the group's leader) has ended, without reaping it, or when the
// wait is cancelled. The pidfd turns readable at its end; without one (an older kernel) the
// child's state is looked at every 25 ms.
Task<void> ended(pid_t pid, asio::posix::stream_descriptor* pidfd) {
  if (pidfd) {
    co_await pidfd->async_wait(asio::posix::descriptor_base::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
    co_return;
  }
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    siginfo_t info{};
    const int rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc != 0 && errno != EINTR) co_return;  // the reaping reports the error
    if (rc == 0 && info.si_pid == pid) co_return;
    tick.expires_after(std::chrono::milliseconds(25));
    auto [ec] = co_await tick.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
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
  // A process group of its own (its id is the program's id), so that a stop reaches
  // whatever the program started as well.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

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

// The program's process group, from its start until the program is reaped. A stop ends every
// process of the group; the group is addressed only while its leader is not reaped, as until
// then no other group can have its id. If the run is abandoned (quitting cancels it while the
// program runs), the group is stopped and the program reaped on the way out.
class Group {
 public:
  explicit Group(pid_t leader) : leader_(leader) {}
  ~Group() {
    if (reaped_) return;
    stop();
    int ignored = 0;
    reap(leader_, &ignored);
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  void stop() {
    if (!reaped_) ::kill(-leader_, SIGKILL);
  }
  // Once the leader has ended (so this does not block for long).
  std::optional<siginfo_t> reap_leader(int* error) {
    reaped_ = true;
    return reap(leader_, error);
  }

 private:
  pid_t leader_;
  bool reaped_ = false;
};

// True when the running task was cancelled (the program is quitting).
Task<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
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
  Spawned child;
  try {
    co_await run_blocking([&child, &program, &arguments] { child = spawn_program(program, arguments); });
  } catch (...) {
    // Quitting while it started: the program started all the same and is stopped again.
    if (child.pid > 0) {
      close(child.out);
      close(child.err);
      Group abandoned(child.pid);
    }
    throw;
  }
  if (child.pid < 0) co_return start_failure(system_error_text(child.error));

  Group group(child.pid);
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, child.out), err(ex, child.err);
  const auto time_bound = std::chrono::milliseconds(g_time_bound_ms.load());
  asio::steady_timer deadline(ex, time_bound);
  Captured out_bytes, err_bytes;
  std::optional<asio::posix::stream_descriptor> pidfd;
  if (const int fd = g_use_pidfd ? static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0)) : -1; fd >= 0) {
    pidfd.emplace(ex, fd);
  }
  asio::posix::stream_descriptor* const pidfd_ptr = pidfd ? &*pidfd : nullptr;
  // Quitting cancels the waits below; the run then ends here, and `group` stops what runs.
  auto abandon = [] { throw std::system_error(asio::error::operation_aborted); };

  // The program's end is awaited beside its output. A program can end while something it
  // started (a browser an opener started, say) still holds its output open: then what the
  // pipes hold is taken without waiting for their end, and what it started is left running,
  // as it was meant to outlive the program. Only a stop ends the whole group.
  using namespace asio::experimental::awaitable_operators;
  bool timed_out = false;
  auto first = co_await ((read_into(out, out_bytes) && read_into(err, err_bytes)) || ended(child.pid, pidfd_ptr) ||
                         passed(deadline));
  if (co_await cancelled()) abandon();
  if (first.index() == 0) {
    // Both streams closed; the program may still run.
    auto second = co_await (ended(child.pid, pidfd_ptr) || passed(deadline));
    if (co_await cancelled()) abandon();
    timed_out = second.index() == 1;
  } else {
    timed_out = first.index() == 2;
  }
  if (timed_out) {
    group.stop();  // the program and everything it started that is still in its group
    co_await ended(child.pid, pidfd_ptr);
    if (co_await cancelled()) abandon();
  }
  drain(out, out_bytes);
  drain(err, err_bytes);
  int wait_error = 0;
  const std::optional<siginfo_t> info = group.reap_leader(&wait_error);
  if (timed_out) {
    co_return start_failure(fmt::format("it did not end within {} and was stopped", duration_text(time_bound)));
  }
  if (!info) co_return start_failure(system_error_text(wait_error));
  if (info->si_code != CLD_EXITED || info->si_status != 0) {
    co_return RunOutcome{false, fmt::format("{} error: {}", program, output_text(err_bytes))};
  }
  co_return RunOutcome{true, output_text(out_bytes)};
}

}  // namespace

void set_run_time_bound_for_tests(std::optional<std::chrono::milliseconds> bound) {
  g_time_bound_ms = bound.value_or(kRunTimeBound).count();
}

void set_use_pidfd_for_tests(bool use) { g_use_pidfd = use; }

// Plain functions, so the texts are copied before the caller's expression ends.
Task<RunOutcome> run_command(std::string_view program, std::vector<std::string> arguments) {
  return run_program(std::string(program), std::move(arguments));
}

Task<RunOutcome> run_osascript(std::string_view script) {
  return run_program("osascript", {"-e", std::string(script)});
}

}  // namespace peld::gateway

#include "core/atomic_file.h"

#include "core/logging.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

namespace peld {

namespace fs = std::filesystem;

namespace {

// No data file of the program comes near this; a larger one is not loaded into memory.
constexpr off_t kMaxFileBytes = 64 << 20;
// No save takes this long; an older temporary file is left over whatever its process.
constexpr auto kStaleTempAge = std::chrono::minutes(10);

constexpr std::string_view kTempMarker = ".tmp-";

// The process id in "<pid>-<n>", or 0.
pid_t temp_file_pid(std::string_view rest) {
  pid_t pid = 0;
  std::size_t i = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    if (pid > 100'000'000) return 0;
    pid = pid * 10 + (rest[i] - '0');
  }
  if (i == 0 || i >= rest.size() || rest[i] != '-') return 0;
  return pid;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

void remove_stale_temp_files(const fs::path& path) {
  const std::string prefix = path.filename().string() + std::string(kTempMarker);
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const pid_t pid = temp_file_pid(std::string_view(name).substr(prefix.size()));
    if (pid <= 0) continue;
    std::error_code tec;
    const auto written = fs::last_write_time(it->path(), tec);
    const bool old = !tec && now - written > kStaleTempAge;
    if (process_gone(pid) || old) {
      fs::remove(it->path(), tec);
    }
  }
}

std::optional<std::string> write_file_atomic(const fs::path& path, std::string_view bytes, fs::perms mode) {
  {
    // Once per file and process: what a killed save left is found on the first write.
    static std::mutex m;
    static auto* cleaned = new std::set<fs::path>;
    std::unique_lock lk(m);
    if (cleaned->insert(path.lexically_normal()).second) {
      lk.unlock();
      remove_stale_temp_files(path);
    }
  }
  std::random_device rd;
  auto tmp = path;
  tmp += std::string(kTempMarker) + std::to_string(::getpid()) + "-" + std::to_string(rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::string(std::strerror(errno));
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable.
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

FileText read_whole_file(const fs::path& path) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer. It has no effect on the
  // reads of a regular file, the only kind read on.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return {FileState::Unreadable, {}, std::strerror(errno)};
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {FileState::Unreadable, {}, std::strerror(errno)};
  if (!S_ISREG(st.st_mode)) return {FileState::Unreadable, {}, "not a regular file"};
  if (st.st_size >= kMaxFileBytes) return {FileState::Unreadable, {}, "file too large"};
  FileText out{FileState::Readable, {}, {}};
  out.text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == out.text.size()) {
      // The file may have grown since fstat; read on in steps until its end.
      if (out.text.size() >= static_cast<std::size_t>(kMaxFileBytes)) {
        return {FileState::Unreadable, {}, "file too large"};
      }
      out.text.resize(got + 4096);
    }
    ssize_t n = ::read(fd, out.text.data() + got, out.text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {FileState::Unreadable, {}, std::strerror(errno)};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.text.resize(got);
  return out;
}

std::optional<std::string> read_file(const fs::path& path) {
  auto f = read_whole_file(path);
  if (f.state != FileState::Readable) return std::nullopt;
  return std::move(f.text);
}

std::optional<std::string> set_aside_unreadable(const fs::path& path, std::string_view log_target) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Pick a name no earlier set-aside copy has; rename would replace it.
  std::error_code ec;
  fs::path aside;
  for (auto n = ms < 0 ? 0 : ms;; ++n) {
    aside = path;
    aside += ".unreadable-" + std::to_string(n);
    if (!fs::exists(fs::symlink_status(aside, ec))) break;
  }
  if (std::rename(path.c_str(), aside.c_str()) != 0) return std::string(std::strerror(errno));
  log::target(log_target).warn("Unreadable data file {} moved aside to {}", path.string(), aside.string());
  return std::nullopt;
}

}  // namespace peld

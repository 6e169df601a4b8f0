/*
 * Lets one process per user, name and directory run as the primary and passes later launches to
 * it. An flock on a file decides who is primary; the holder then listens on a Unix socket from its
 * own thread. A later launch sends one line, "activate " plus JSON, through hand_over and waits
 * for "ok". Launches that arrive before serve() has set a callback wait in waiting_, which
 * launches_m_ guards together with the callback. release() ends the thread first and gives up the
 * lock last.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/json_reader.h"
#include "core/logging.h"

namespace peld::shell {

namespace {

bool fill_address(sockaddr_un& addr, const std::filesystem::path& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Reads one line (without its '\n'), waiting at most timeout_ms overall.
bool read_line(int fd, std::string& out, int timeout_ms) {
  // One deadline covers the whole line, so a peer sending a byte now and then cannot stretch the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char c;
  while (out.size() < 1 << 20) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    out += c;
  }
  return false;
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // send may take only part of the text, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::filesystem::path SingleInstance::default_dir() {
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && *d) return d;
  return std::filesystem::temp_directory_path();
}

SingleInstance::SingleInstance(std::filesystem::path dir, std::string name) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string base = name + "-" + std::to_string(::getuid());
  lock_path_ = dir / (base + ".lock");
  socket_path_ = dir / (base + ".sock");
  int fd = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // LOCK_NB makes a second launch fail here at once instead of waiting. The kernel drops the lock
  // when its holder dies, so a lock file left by a killed process does not block the next start.
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    lock_fd_ = fd;
    listen_for_launches();
  } else if (fd >= 0) {
    ::close(fd);
  }
}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::hand_over(const std::vector<std::string>& args, const std::string& cwd, int timeout_ms) {
  sockaddr_un addr;
  if (!fill_address(addr, socket_path_)) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The running instance may still be starting: retry the connection until the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      nlohmann::json msg = {{"args", args}, {"cwd", cwd}};
      std::string reply;
      // dump() escapes line breaks inside strings, so the message stays one line. The max keeps
      // the timeout positive when the deadline has just passed.
      bool ok = write_all(fd, "activate " + msg.dump() + "\n") &&
                read_line(fd, reply, static_cast<int>(std::max<long>(
                                         1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                deadline - std::chrono::steady_clock::now())
                                                .count()))) &&
                reply == "ok";
      ::close(fd);
      return ok;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void SingleInstance::listen_for_launches() {
  ::unlink(socket_path_.c_str());  // left by an instance that was killed
  sockaddr_un addr;
  if (!fill_address(addr, socket_path_)) return;
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  // bind creates the socket file under this mask, for the owner only. The umask is process-wide,
  // so it is put back at once.
  mode_t old = ::umask(0077);
  bool bound = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::umask(old);
  if (!bound || ::listen(listen_fd_, 8) != 0 || ::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  server_ = std::thread([this] { accept_launches(); });
}

void SingleInstance::accept_launches() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(c);
      continue;
    }
    std::string line;
    if (read_line(c, line, 2000) && line.rfind("activate ", 0) == 0) {
      Launch launch;
      try {
        // 9 is the length of "activate ". Text that cannot be read as expected still counts as a
        // launch, with whatever was not read left empty.
        auto msg = json::parse_limited(std::string_view(line).substr(9));
        if (msg.value && msg.value->is_object()) {
          launch.args = msg.value->value("args", std::vector<std::string>{});
          launch.cwd = msg.value->value("cwd", std::string{});
        }
      } catch (const std::exception&) {
      }
      write_all(c, "ok\n");
      OnSecondLaunch deliver;
      {
        // The callback is copied under the lock and called after it, so a slow callback does not
        // block serve().
        std::lock_guard lk(launches_m_);
        if (on_second_launch_) {
          deliver = on_second_launch_;
        } else {
          waiting_.push_back(std::move(launch));
        }
      }
      if (deliver) deliver(std::move(launch.args), std::move(launch.cwd));
    }
    ::close(c);
  }
}

bool SingleInstance::serve(OnSecondLaunch on_second_launch) {
  if (!primary() || listen_fd_ < 0) return false;
  std::vector<Launch> waiting;
  {
    // Setting the callback and taking the queue under one lock means a launch goes either to the
    // queue or to the callback and is not lost between them.
    std::lock_guard lk(launches_m_);
    on_second_launch_ = on_second_launch;
    waiting.swap(waiting_);
  }
  for (auto& launch : waiting) on_second_launch(std::move(launch.args), std::move(launch.cwd));
  return true;
}

void SingleInstance::release() {
  if (server_.joinable()) {
    char b = 1;
    (void)!::write(wake_fds_[1], &b, 1);
    // Joined before the descriptors it polls are closed. The callback must not call release() on
    // that thread, since a thread cannot join itself.
    server_.join();
  }
  for (int& fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  // Last, because until the lock is gone no other instance becomes primary and binds its own
  // socket at the path unlinked above.
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // drops the flock
    lock_fd_ = -1;
  }
}

}  // namespace peld::shell

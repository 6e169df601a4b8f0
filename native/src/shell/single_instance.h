// One running instance per user. The first launch holds a lock file and serves a Unix
// socket; a later launch finds the lock taken, hands its arguments to the running instance
// over the socket and ends. Decided before any window, and before the log file is opened,
// so a second launch never disturbs the running instance's log.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace peld::shell {

class SingleInstance {
 public:
  // Called on the server thread for each accepted hand-over, with the second launch's
  // arguments and working directory.
  using OnSecondLaunch = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Takes the lock in `dir` (created if missing) under `name`. primary() tells the outcome.
  SingleInstance(std::filesystem::path dir, std::string name);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool primary() const { return lock_fd_ >= 0; }

  // Secondary: hands the launch over; true when the running instance acknowledged it.
  bool hand_over(const std::vector<std::string>& args, const std::string& cwd, int timeout_ms = 3000);

  // Primary: starts serving hand-overs on a thread of its own. Peers of another user are
  // refused.
  bool serve(OnSecondLaunch on_second_launch);

  // Primary: stops serving and releases the lock (before a relaunch).
  void release();

  // The folder for the lock and socket: $XDG_RUNTIME_DIR, else the temp folder.
  static std::filesystem::path default_dir();

 private:
  std::filesystem::path lock_path_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::thread server_;
};

}  // namespace peld::shell

// One running instance per user. The first launch holds a lock file and serves a Unix
// socket; a later launch finds the lock taken, hands its arguments to the running instance
// over the socket and ends. Decided before any window, and before the log file is opened,
// so a second launch never disturbs the running instance's log.
//
// The running instance answers from the moment it holds the lock, however long its own
// start-up takes: a launch that arrives before it is ready to act is acknowledged at once and
// kept until serve().
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peld::shell {

class SingleInstance {
 public:
  // Called for each accepted hand-over, with the second launch's arguments and working
  // directory: on the server thread, or inside serve() for those that arrived before it.
  using OnSecondLaunch = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Takes the lock in `dir` (created if missing) under `name`, and when it got it starts
  // answering hand-overs. primary() tells the outcome.
  SingleInstance(std::filesystem::path dir, std::string name);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool primary() const { return lock_fd_ >= 0; }

  // Secondary: hands the launch over; true when the running instance acknowledged it.
  bool hand_over(const std::vector<std::string>& args, const std::string& cwd, int timeout_ms = 3000);

  // Primary: from now on every hand-over goes to `on_second_launch`, those kept so far
  // first. Peers of another user are refused. False when the socket could not be served.
  bool serve(OnSecondLaunch on_second_launch);

  // Primary: stops serving and releases the lock (before a relaunch).
  void release();

  // The folder for the lock and socket: $XDG_RUNTIME_DIR, else the temp folder.
  static std::filesystem::path default_dir();

 private:
  struct Launch {
    std::vector<std::string> args;
    std::string cwd;
  };
  void listen_for_launches();
  void accept_launches();

  std::filesystem::path lock_path_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::thread server_;
  std::mutex launches_m_;
  OnSecondLaunch on_second_launch_;  // empty until serve()
  std::vector<Launch> waiting_;      // hand-overs that came before serve()
};

}  // namespace peld::shell

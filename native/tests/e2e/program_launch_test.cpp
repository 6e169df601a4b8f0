// The real program under the headless desktop: start-up log lines, and a second launch
// that hands over to the running instance without touching its log.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Gives an empty string when the file can't be opened, so the waits below can poll a log that does
// not exist yet.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The variables are set after the fork, in the child alone, so the test's own environment stays as
// it was. A failed exec ends the child with 127, which wait_exit then returns. The caller has to
// reap the pid.
pid_t launch(const fs::path& home, const fs::path& runtime_dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::unsetenv("PELD_LOG");
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl(PELD_BINARY, PELD_BINARY, nullptr);
    ::_exit(127);
  }
  return pid;
}

// Polls without blocking and reaps the child once it has ended. A child killed by a signal gives
// 128 plus its number, so SIGTERM (15) gives 143; -1 means the time ran out and the child still
// runs.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

TEST(ProgramLaunch, StartLinesAndSecondLaunchHandsOver) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the headless desktop of scripts/test.sh";
  fs::path root = fs::temp_directory_path() / ("peld-launch-" + std::to_string(::getpid()));
  fs::path home = root / "home", rt = root / "run";
  fs::create_directories(home);
  fs::create_directories(rt);
  // The XDG convention wants the runtime directory open to its owner only.
  fs::permissions(rt, fs::perms::owner_all);
  fs::path log = home / "Library/Logs/Peld/peld.log";
  fs::create_directories(log.parent_path());
  { std::ofstream(log) << "left over from an earlier run\n"; }

  pid_t first = launch(home, rt);
  ASSERT_TRUE(wait_for([&] { return slurp(log).find("Gateway URL: ") != std::string::npos; }, 20s)) << slurp(log);
  std::string text = slurp(log);
  // The line written before the launch has to be gone: a first instance starts its log afresh.
  EXPECT_EQ(text.find("earlier run"), std::string::npos);
  std::regex first_line(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  peld\] Peld Desktop starting\n)");
  EXPECT_TRUE(std::regex_search(text, first_line)) << text;
  EXPECT_NE(text.find(" INFO  peld] Platform: linux\n"), std::string::npos);

  // The first instance is still starting: the launch is handed over all the same, and the
  // running instance acts on it once its own start-up is through.
  pid_t second = launch(home, rt);
  // A timeout (-1) or a failed exec (127) fails here too.
  EXPECT_EQ(wait_exit(second, 20s), 0);
  std::string after = slurp(log);
  // rfind from position 0 matches only at the very start, so the log may have grown since the
  // snapshot, but what it held then must still open it.
  EXPECT_EQ(after.rfind(text, 0), 0u) << "the running instance's log was rewritten:\n" << after;
  EXPECT_TRUE(wait_for([&] { return slurp(log).find("Second instance detected — focusing existing window") != std::string::npos; }, 60s))
      << slurp(log);

  ::kill(first, SIGTERM);
  // Reaps the first instance before its home is deleted.
  wait_exit(first, 10s);
  fs::remove_all(root);
}

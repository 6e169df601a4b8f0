/*
 * Exercises the hand-over between a first launch, which holds the lock for a name in a directory,
 * and later launches, which pass it their arguments and working directory. Both sides live in this
 * one process. The handler given to serve may run on another thread, so the tests that record
 * launches guard their data with a mutex and wait on a condition variable. Every test has its own
 * directory with the process id in its name, so that parallel runs do not meet.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

using peld::shell::SingleInstance;

TEST(SingleInstance, SecondHandsOverAndFirstHearsIt) {
  auto dir = std::filesystem::temp_directory_path() / ("peld-si-" + std::to_string(::getpid()));
  SingleInstance first(dir, "peld-test");
  ASSERT_TRUE(first.primary());
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got_args;
  std::string got_cwd;
  ASSERT_TRUE(first.serve([&](std::vector<std::string> args, std::string cwd) {
    std::lock_guard lk(m);
    got_args = std::move(args);
    got_cwd = std::move(cwd);
    cv.notify_all();
  }));

  SingleInstance second(dir, "peld-test");
  EXPECT_FALSE(second.primary());
  EXPECT_TRUE(second.hand_over({"--flag", "x y"}, "/some/where"));
  std::unique_lock lk(m);
  // The predicate also covers a handler that ran before this wait began. The handler sets the
  // directory last and under the same lock, so once it is non-empty the arguments are there too.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return !got_cwd.empty(); }));
  EXPECT_EQ(got_args, (std::vector<std::string>{"--flag", "x y"}));
  EXPECT_EQ(got_cwd, "/some/where");
  // The mutex is let go before release(), because a handler call could otherwise wait for it while
  // this thread waits for the instance to shut down.
  lk.unlock();

  // After the first lets go, a new launch becomes the running instance.
  first.release();
  SingleInstance third(dir, "peld-test");
  EXPECT_TRUE(third.primary());
  third.release();
  std::filesystem::remove_all(dir);
}

// A launch while the running instance is still starting (it holds the lock, but has nothing
// to act with yet) is acknowledged at once and reaches the instance once it serves.
TEST(SingleInstance, ALaunchDuringStartUpIsKeptUntilTheInstanceServes) {
  auto dir = std::filesystem::temp_directory_path() / ("peld-si3-" + std::to_string(::getpid()));
  SingleInstance first(dir, "peld-test");
  ASSERT_TRUE(first.primary());
  SingleInstance second(dir, "peld-test");
  EXPECT_TRUE(second.hand_over({"early"}, "/early"));

  std::vector<std::vector<std::string>> heard;
  std::mutex m;
  std::condition_variable cv;
  ASSERT_TRUE(first.serve([&](std::vector<std::string> args, std::string) {
    std::lock_guard lk(m);
    heard.push_back(std::move(args));
    cv.notify_all();
  }));
  EXPECT_TRUE(second.hand_over({"late"}, "/late"));
  std::unique_lock lk(m);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return heard.size() == 2; }));
  // The order counts: the launch kept from the start-up has to be delivered before the one made
  // while serving.
  EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"early"}, {"late"}}));
  lk.unlock();
  first.release();
  std::filesystem::remove_all(dir);
}

TEST(SingleInstance, HandOverWithNobodyListeningFails) {
  auto dir = std::filesystem::temp_directory_path() / ("peld-si2-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Another program holds the lock and answers nothing.
  const auto lock = dir / ("peld-test-" + std::to_string(::getuid()) + ".lock");
  // A flock lock belongs to the open file and not to the process, so this process can play the
  // other program. The file name has to match the one SingleInstance builds, or the second
  // instance would find its lock free and become primary.
  const int holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  SingleInstance second(dir, "peld-test");
  EXPECT_FALSE(second.primary());
  EXPECT_FALSE(second.hand_over({}, "/", 300));
  ::close(holder);
  std::filesystem::remove_all(dir);
}

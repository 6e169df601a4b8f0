#include "shell/single_instance.h"

#include <gtest/gtest.h>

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
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return !got_cwd.empty(); }));
  EXPECT_EQ(got_args, (std::vector<std::string>{"--flag", "x y"}));
  EXPECT_EQ(got_cwd, "/some/where");
  lk.unlock();

  // After the first lets go, a new launch becomes the running instance.
  first.release();
  SingleInstance third(dir, "peld-test");
  EXPECT_TRUE(third.primary());
  third.release();
  std::filesystem::remove_all(dir);
}

TEST(SingleInstance, HandOverWithNobodyListeningFails) {
  auto dir = std::filesystem::temp_directory_path() / ("peld-si2-" + std::to_string(::getpid()));
  SingleInstance holder(dir, "peld-test");  // holds the lock but never serves
  ASSERT_TRUE(holder.primary());
  SingleInstance second(dir, "peld-test");
  EXPECT_FALSE(second.hand_over({}, "/", 300));
  std::filesystem::remove_all(dir);
}

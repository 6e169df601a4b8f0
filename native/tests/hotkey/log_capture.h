// Collects the program's log lines in a file for the duration of a test.
#pragma once

#include "core/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace peld::testing {

// Installing changes the logger for the whole program, so captures must not overlap: the
// destructor installs fixed settings, not those in force before.
class LogCapture {
 public:
  explicit LogCapture(std::string filter = "trace") {
    std::random_device rd;
    // The random number keeps test processes running side by side out of each other's files.
    path_ = std::filesystem::temp_directory_path() / ("peld-log-" + std::to_string(rd()) + ".log");
    devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    peld::log::install({filter, peld::log::Style::Never, path_, devnull_});
  }
  ~LogCapture() {
    // Must come before the close and remove below, so the logger has moved to standard error (2)
    // when its old outputs go away.
    peld::log::install({"info", peld::log::Style::Never, std::nullopt, 2});
    if (devnull_ >= 0) ::close(devnull_);
    // The error_code form does not throw for a file system error, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  std::string text() const {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Lines holding `piece` (level and target included, e.g. "WARN  peld::hotkey] ...").
  int count(const std::string& piece) const {
    // Counts lines, not occurrences: a line holding the piece twice adds one.
    int n = 0;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      if (line.find(piece) != std::string::npos) ++n;
    }
    return n;
  }
  bool contains(const std::string& piece) const { return count(piece) > 0; }
  // Polls the file every 5 ms. The text is checked before the clock, so a line already present
  // succeeds even with a zero timeout.
  bool wait_for(const std::string& piece, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!contains(piece)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::filesystem::path path_;
  int devnull_ = -1;
};

}  // namespace peld::testing

// Sends the program's log to a temporary file for the life of the object.
#pragma once

#include "core/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace peld::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string filter = "debug") {
    std::random_device rd;
    file_ = std::filesystem::temp_directory_path() / ("peld-log-" + std::to_string(rd()) + std::to_string(rd()) + ".log");
    devnull_ = ::open("/dev/null", O_WRONLY);
    log::install({std::move(filter), log::Style::Never, file_, devnull_});
  }
  ~LogCapture() {
    log::install({"info", log::Style::Never, std::nullopt, 2});
    ::close(devnull_);
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    log::flush();
    std::ifstream f(file_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // True when a line of that level and target carries exactly this message.
  bool has(std::string_view level, std::string_view target, std::string_view message) const {
    std::string padded(level);
    padded.resize(5, ' ');
    return text().find(" " + padded + " " + std::string(target) + "] " + std::string(message) + "\n") !=
           std::string::npos;
  }
  // The messages logged, in order, without their time, level and target.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line)) {
      auto p = line.find("] ");
      if (!line.empty() && line[0] == '[' && p != std::string::npos) out.push_back(line.substr(p + 2));
    }
    return out;
  }

 private:
  std::filesystem::path file_;
  int devnull_ = -1;
};

}  // namespace peld::testing

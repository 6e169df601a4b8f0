// Recording stand-ins for the operating system's programs the local tools run: a folder of
// small shell scripts put first on PATH. Each writes its name and argument vector to a
// shared record, then answers what the test set for it (standard output and error, an exit
// code or a signal).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace peld::testing {

class FakePrograms {
 public:
  // `keep_system_path`: the rest of PATH stays behind the fakes (for sh, cat...); without
  // it, only the fakes can be found.
  explicit FakePrograms(bool keep_system_path = true) {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("peld-programs-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    std::string fresh = dir_.string();
    if (keep_system_path) fresh += ":" + old_path_;
    setenv("PATH", fresh.c_str(), 1);
  }
  ~FakePrograms() {
    setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Installs a recording program of that name.
  void add(const std::string& name) {
    // \036 separates arguments, \035 ends a call; printf '%s' writes each argument as is.
    write(name,
          "#!/bin/sh\n"
          "dir=$(dirname \"$0\"); name=$(basename \"$0\")\n"
          "{ printf '%s' \"$name\"; for a in \"$@\"; do printf '\\036%s' \"$a\"; done; printf '\\035'; } >> \"$dir/calls\"\n"
          "[ -f \"$dir/$name.out\" ] && cat \"$dir/$name.out\"\n"
          "[ -f \"$dir/$name.err\" ] && cat \"$dir/$name.err\" >&2\n"
          "[ -f \"$dir/$name.signal\" ] && kill -s \"$(cat \"$dir/$name.signal\")\" $$\n"
          "[ -f \"$dir/$name.code\" ] && exit \"$(cat \"$dir/$name.code\")\"\n"
          "exit 0\n",
          true);
  }
  void answer(const std::string& name, const std::string& out, const std::string& err = "", int code = 0) {
    write(name + ".out", out, false);
    write(name + ".err", err, false);
    write(name + ".code", std::to_string(code), false);
  }
  void die_by(const std::string& name, const std::string& signal, const std::string& err = "") {
    write(name + ".signal", signal, false);
    write(name + ".err", err, false);
  }
  void write(const std::string& name, const std::string& content, bool executable) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    if (executable) {
      std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    }
  }

  // Every call so far: the program's name, then its arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::ifstream f(dir_ / "calls", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string all = ss.str();
    std::vector<std::vector<std::string>> out;
    std::size_t start = 0;
    for (std::size_t end; (end = all.find('\035', start)) != std::string::npos; start = end + 1) {
      std::vector<std::string> call;
      std::string one = all.substr(start, end - start);
      std::size_t s = 0;
      for (std::size_t e; (e = one.find('\036', s)) != std::string::npos; s = e + 1) call.push_back(one.substr(s, e - s));
      call.push_back(one.substr(s));
      out.push_back(std::move(call));
    }
    return out;
  }
  void clear_calls() {
    std::error_code ec;
    std::filesystem::remove(dir_ / "calls", ec);
  }

 private:
  std::filesystem::path dir_;
  std::string old_path_;
};

}  // namespace peld::testing

// The process's peak resident memory, reset by the kernel on request: how far a piece of work
// made the process grow, whatever it freed again before it ended.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace peld::testing {

// From /proc/self/status, in KiB; -1 when the line is missing.
inline long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// Measures the growth of the peak from the moment it is made. valid() is false where the
// kernel does not let the process reset its peak.
class PeakGrowth {
 public:
  PeakGrowth() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    valid_ = clear.good();
    start_kib_ = status_kib("VmRSS");
  }
  bool valid() const { return valid_ && start_kib_ >= 0; }
  long kib() const { return status_kib("VmHWM") - start_kib_; }

 private:
  bool valid_ = false;
  long start_kib_ = 0;
};

}  // namespace peld::testing

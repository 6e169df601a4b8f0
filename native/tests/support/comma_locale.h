// A comma-decimal locale (German) for tests that read and write numbers under one, as the
// window toolkit switches the C locale from LANG at start-up. The build makes it into its own
// folder with localedef (PELD_TEST_LOCPATH), so no locale needs to be installed; a system that
// has one installed serves as well.
#pragma once

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace peld::testing {

inline constexpr const char* kCommaLocale = "de_DE.UTF-8";

// The C locale switched to kCommaLocale for the scope; `active()` tells whether that worked
// and the locale really writes a decimal comma.
class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
    const char* current = std::setlocale(LC_ALL, nullptr);
    saved_ = current ? current : "C";
    if (!std::setlocale(LC_ALL, kCommaLocale)) {
      const char* locpath = std::getenv("LOCPATH");
      saved_locpath_ = locpath ? locpath : "";
      ::setenv("LOCPATH", PELD_TEST_LOCPATH, 1);
      std::setlocale(LC_ALL, kCommaLocale);
    }
    active_ = std::string(std::localeconv()->decimal_point) == ",";
  }
  ~CommaDecimalLocale() {
    std::setlocale(LC_ALL, saved_.c_str());
    if (saved_locpath_ && saved_locpath_->empty()) {
      ::unsetenv("LOCPATH");
    } else if (saved_locpath_) {
      ::setenv("LOCPATH", saved_locpath_->c_str(), 1);
    }
  }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  bool active() const { return active_; }

  // The environment that starts a program in this locale (for `env`), once `active()`.
  std::vector<std::string> environment() const {
    std::vector<std::string> env = {std::string("LANG=") + kCommaLocale, std::string("LC_ALL=") + kCommaLocale};
    if (saved_locpath_) env.push_back("LOCPATH=" PELD_TEST_LOCPATH);
    return env;
  }

 private:
  std::string saved_;
  std::optional<std::string> saved_locpath_;  // set when LOCPATH was changed ("" for unset)
  bool active_ = false;
};

}  // namespace peld::testing

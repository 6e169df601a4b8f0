// Locales for tests that must come out the same whatever the user's locale, as the window
// toolkit switches the C locale from LANG at start-up. The build makes them into its own folder
// with localedef (PELD_TEST_LOCPATH), so none needs to be installed; a system that has one
// installed serves as well.
#pragma once

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace peld::testing {

inline constexpr const char* kCommaLocale = "de_DE.UTF-8";    // numbers with a decimal comma
inline constexpr const char* kTurkishLocale = "tr_TR.UTF-8";  // i and I are no case pair

// The C locale switched to `name` for the scope; `active()` tells whether that worked.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) : name_(name) {
    const char* current = std::setlocale(LC_ALL, nullptr);
    saved_ = current ? current : "C";
    active_ = std::setlocale(LC_ALL, name) != nullptr;
    if (!active_) {
      const char* locpath = std::getenv("LOCPATH");
      saved_locpath_ = locpath ? locpath : "";
      ::setenv("LOCPATH", PELD_TEST_LOCPATH, 1);
      active_ = std::setlocale(LC_ALL, name) != nullptr;
    }
  }
  ~ScopedLocale() {
    std::setlocale(LC_ALL, saved_.c_str());
    if (saved_locpath_ && saved_locpath_->empty()) {
      ::unsetenv("LOCPATH");
    } else if (saved_locpath_) {
      ::setenv("LOCPATH", saved_locpath_->c_str(), 1);
    }
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

  bool active() const { return active_; }
  std::string skip_reason() const {
    return "the locale " + name_ + " could not be made (needs localedef and the locales package)";
  }

  // The environment that starts a program in this locale (for `env`), once `active()`.
  std::vector<std::string> environment() const {
    std::vector<std::string> env = {"LANG=" + name_, "LC_ALL=" + name_};
    if (saved_locpath_) env.push_back("LOCPATH=" PELD_TEST_LOCPATH);
    return env;
  }

 private:
  std::string name_;
  std::string saved_;
  std::optional<std::string> saved_locpath_;  // set when LOCPATH was changed ("" for unset)
  bool active_ = false;
};

}  // namespace peld::testing

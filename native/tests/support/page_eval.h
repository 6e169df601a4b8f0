// Running JavaScript in a page of a window of the shell, for tests that run the shell in
// their own process.
#pragma once

#include <QEventLoop>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "shell/qt_shell.h"

#include <chrono>
#include <string>

namespace peld::testing {

// Evaluates `expr` in the window's page until it yields something other than null.
inline nlohmann::json eval_until(const std::string& label, const std::string& expr, int timeout_ms = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    QEventLoop loop;
    std::string out = "null";
    peld::shell::run_javascript(label, expr, [&](std::string r) {
      out = std::move(r);
      loop.quit();
    });
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    loop.exec();
    auto v = nlohmann::json::parse(out, nullptr, false);
    if (!v.is_null() && !v.is_discarded()) return v;
    QEventLoop pause;
    QTimer::singleShot(50, &pause, &QEventLoop::quit);
    pause.exec();
  }
  return nullptr;
}

// Starts `js` in the window's page without waiting for it.
inline void start(const std::string& label, const std::string& js) {
  peld::shell::run_javascript(label, js, [](std::string) {});
}

}  // namespace peld::testing

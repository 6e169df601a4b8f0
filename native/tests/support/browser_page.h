// A web page with a text area and a button, served on loopback, that speaks the lines of the
// text field fixtures through the server: "READY" once the text area has the keyboard focus,
// "TEXT:<text>" whenever its text changes, and "FOCUSED field" / "FOCUSED button" after the
// commands "focus field" and "focus button". A real browser opens it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peld::testing {

class BrowserPage {
 public:
  static constexpr const char* kTitle = "Peld test page";

  BrowserPage() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
    server_.Post("/line", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(m_);
        lines_.push_back(req.body);
      }
      cv_.notify_all();
      res.set_content("", "text/plain");
    });
    // The page asks for its next command and waits for it here (at most a few seconds, then
    // it asks again), so a command reaches it as soon as it is sent.
    server_.Get("/command", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lk(m_);
      cv_.wait_for(lk, std::chrono::seconds(5), [&] { return !commands_.empty() || stopping_; });
      std::string command;
      if (!commands_.empty()) {
        command = commands_.front();
        commands_.pop_front();
      }
      res.set_content(command, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~BrowserPage() {
    {
      std::lock_guard lk(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  BrowserPage(const BrowserPage&) = delete;
  BrowserPage& operator=(const BrowserPage&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  void send_line(const std::string& command) {
    {
      std::lock_guard lk(m_);
      commands_.push_back(command);
    }
    cv_.notify_all();
  }
  bool wait_for_line(const std::string& want, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return count(want) >= 1; });
  }
  // One more line equal to `want` than have come so far: the answer to something asked now.
  bool wait_for_new_line(const std::string& want, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(m_);
    const std::size_t seen = count(want);
    return cv_.wait_for(lk, timeout, [&] { return count(want) > seen; });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(m_);
    return lines_;
  }

 private:
  std::size_t count(const std::string& want) const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l == want;
    return n;
  }

  static constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Peld test page</title></head>
<body>
<textarea id="field" aria-label="Message" rows="6" cols="60"></textarea>
<button id="button">Send</button>
<script>
const field = document.getElementById('field');
const button = document.getElementById('button');
function say(line) { return fetch('/line', {method: 'POST', body: line}); }
field.addEventListener('input', () => say('TEXT:' + field.value));
// Reports once `target` really has the focus in a window that has the keyboard.
function report(target, line) {
  const check = () => {
    if (document.activeElement !== target) target.focus();
    if (document.hasFocus() && document.activeElement === target) say(line);
    else setTimeout(check, 20);
  };
  check();
}
async function commands() {
  for (;;) {
    try {
      const command = await (await fetch('/command')).text();
      if (command === 'focus field') report(field, 'FOCUSED field');
      if (command === 'focus button') report(button, 'FOCUSED button');
    } catch (e) {
      await new Promise(r => setTimeout(r, 100));
    }
  }
}
report(field, 'READY');
commands();
</script>
</body></html>
)";

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> commands_;
  std::vector<std::string> lines_;
  bool stopping_ = false;
};

}  // namespace peld::testing

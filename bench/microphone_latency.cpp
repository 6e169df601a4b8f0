// The dictation key to the microphone in the real program with its real windows (run under
// scripts/desktop-up.sh):
//
//   microphone_latency [sessions] [program]     (20 sessions of the program built beside it
//                                                unless given; another build to compare)
//
// Starts the program (not signed in, streaming to the fake gateway) with a small library
// preloaded that notes, on the monotonic clock, when the program begins its connection to the
// audio server, when it asks for its record stream and when it has read the stream's first
// ten milliseconds of audio. Presses the dictation key through XTest and prints, over the
// sessions, key press to each of the three, beside the floor measured in the same run,
// alternating with the sessions: a bare libpulse record stream opened on the default
// source (its connection included), to its first ten-millisecond buffer.
#include "fake_gateway.h"
#include "support/desktop_fixtures.h"

#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros (None, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using peld::testing::read_file;
using peld::testing::wait_until;
namespace gw_step = peld::testing::gw_step;

double ms(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

std::optional<double> median(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_figure(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("  %-46s no samples\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("  %-46s median %6.1f ms   best %6.1f ms   worst %6.1f ms   (n=%zu)\n", what, v[v.size() / 2],
              v.front(), v.back(), v.size());
}

// The floor: a bare libpulse record stream on the default source, opened and read until its
// first ten-millisecond buffer; none when no server answers.
std::optional<double> bare_pulse_first_buffer_ms() {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
  pa_buffer_attr attr;
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = 960;  // 10 ms
  const auto start = Clock::now();
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "peld-bench", PA_STREAM_RECORD, nullptr, "floor", &spec, nullptr, &attr, &error);
  if (!s) return std::nullopt;
  std::uint8_t buffer[960];
  const bool ok = pa_simple_read(s, buffer, sizeof buffer, &error) == 0;
  const auto first = Clock::now();
  pa_simple_free(s);
  if (!ok) return std::nullopt;
  return ms(start, first);
}

// The preloaded library's notes: what and when, in the order written.
struct Mark {
  std::string what;
  Clock::time_point at;
};
std::vector<Mark> read_marks(const fs::path& file) {
  std::vector<Mark> out;
  std::istringstream in(read_file(file));
  std::string what;
  long long ns = 0;
  while (in >> what >> ns) out.push_back({what, Clock::time_point(std::chrono::nanoseconds(ns))});
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

void key(Display* d, const char* name, bool down) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym(name)), down ? True : False, CurrentTime);
  XSync(d, False);
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string program = argc > 2 ? argv[2] : PELD_BINARY;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs the headless desktop (scripts/desktop-up.sh)\n");
    return 2;
  }
  peld::testing::FakeGateway gw(peld::testing::FakeGatewayScript{
      .steps = {gw_step::wait_stop(), gw_step::llm_chunk("Benchmark answer."), gw_step::event(9)}});

  const fs::path root = fs::temp_directory_path() / ("peld-mic-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  const fs::path marks = root / "marks";
  const fs::path log = root / "home/Library/Logs/Peld/peld.log";
  ::setenv("PELD_GATEWAY_URL", gw.url().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("PELD_BENCH_MARKS", marks.c_str(), 1);

  int failed = 0;
  std::vector<double> floor_ms, to_server, to_asked, to_first;
  std::size_t streams_asked = 0;
  {
    using peld::testing::shell_quote;
    peld::testing::ChildProcess running({"sh", "-c",
                                         "HOME=" + shell_quote((root / "home").string()) +
                                             " LD_PRELOAD=" + shell_quote(PELD_PULSE_MARKS_LIBRARY) + " exec " +
                                             shell_quote(program) + " 2>/dev/null"});
    auto log_has = [&](const std::string& line) { return read_file(log).find(line) != std::string::npos; };
    if (!wait_until([&] { return log_has("Keyboard hook installed successfully"); }, 30s) ||
        !wait_until([&] { return log_has("No saved auth found"); }, 20s)) {
      std::fprintf(stderr, "the program did not start:\n%s\n", read_file(log).c_str());
      return 1;
    }
    std::this_thread::sleep_for(3s);  // the start-up's page loads settle
    Display* keyboard = XOpenDisplay(nullptr);
    if (!keyboard) return 1;

    for (int i = 0; i < sessions; ++i) {
      if (auto floor = bare_pulse_first_buffer_ms()) floor_ms.push_back(*floor);
      std::this_thread::sleep_for(300ms);
      const std::size_t marks_before = read_marks(marks).size();
      const std::size_t ended_before = occurrences(read_file(log), "Session cleaned up");
      const auto press = Clock::now();
      key(keyboard, "Control_R", true);
      const bool got_first = wait_until(
          [&] {
            auto m = read_marks(marks);
            return std::any_of(m.begin() + static_cast<std::ptrdiff_t>(std::min(marks_before, m.size())), m.end(),
                               [](const Mark& x) { return x.what == "first"; });
          },
          5s);
      std::this_thread::sleep_until(press + 1s);
      key(keyboard, "Control_R", false);
      const bool ended =
          wait_until([&] { return occurrences(read_file(log), "Session cleaned up") > ended_before; }, 20s);
      if (!got_first || !ended) {
        std::fprintf(stderr, "session %d: %s\n", i, got_first ? "did not end" : "no audio was read");
        ++failed;
        continue;
      }
      const auto m = read_marks(marks);
      auto first_of = [&](const char* what, std::vector<double>& into) {
        for (std::size_t k = marks_before; k < m.size(); ++k) {
          if (m[k].what == what && m[k].at >= press) {
            into.push_back(ms(press, m[k].at));
            return;
          }
        }
      };
      streams_asked += static_cast<std::size_t>(std::count_if(
          m.begin() + static_cast<std::ptrdiff_t>(marks_before), m.end(), [](const Mark& x) { return x.what == "connect"; }));
      first_of("server", to_server);
      first_of("connect", to_asked);
      first_of("first", to_first);
    }
    XCloseDisplay(keyboard);
  }

  std::printf("dictation key to microphone in the real program: %d sessions, %d failed (key held 1 s through XTest,"
              " fake gateway, not signed in)\n",
              sessions, failed);
  print_figure("key press to audio server connection begun", to_server);
  print_figure("key press to record stream asked for", to_asked);
  print_figure("key press to first 10 ms buffer read", to_first);
  print_figure("  floor: bare libpulse open to first buffer", floor_ms);
  if (auto p = median(to_first), f = median(floor_ms); p && f && *f > 0) {
    std::printf("  program / floor (medians): %.2fx\n", *p / *f);
  }
  std::printf("  record streams asked for: %zu in %d sessions\n", streams_asked, sessions - failed);
  std::error_code ec;
  fs::remove_all(root, ec);
  return failed == 0 ? 0 : 1;
}

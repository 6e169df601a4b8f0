// Session latencies through the session controller with the real microphone capture, the
// fake gateway and a real paste into a Qt text field (run under scripts/desktop-up.sh):
//
//   session_latency [sessions]     (20 unless given)
//
// Prints, over the sessions: start to the first captured chunk and to the first chunk on
// the wire; final text received to the paste keystroke and to the clipboard put back;
// samples captured against samples the gateway received.
#include "audio/capture.h"
#include "core/runtime.h"
#include "fake_gateway.h"
#include "inject/injector.h"
#include "platform/key_simulator.h"
#include "session/session.h"
#include "support/desktop_fixtures.h"
#include "support/fake_app.h"
#include "support/run_task.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using peld::testing::FakeGateway;
using peld::testing::FakeGatewayScript;
namespace gw_step = peld::testing::gw_step;

// Instants of one session; all on the steady clock.
struct Marks {
  std::mutex m;
  std::optional<Clock::time_point> first_captured, first_on_wire, final_received, keystroke, restored;
  std::size_t captured_samples = 0;
  std::size_t received_samples = 0;
  void reset() {
    std::lock_guard lk(m);
    first_captured = first_on_wire = final_received = keystroke = restored = std::nullopt;
    captured_samples = received_samples = 0;
  }
};
Marks marks;

void mark(std::optional<Clock::time_point>& slot) {
  std::lock_guard lk(marks.m);
  if (!slot) slot = Clock::now();
}

// Times the paste keystroke of the simulator it wraps.
class TimedKeys : public peld::platform::KeySimulator {
 public:
  explicit TimedKeys(std::unique_ptr<peld::platform::KeySimulator> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> press(peld::platform::ModifierKey k) override { return inner_->press(k); }
  std::optional<std::string> release(peld::platform::ModifierKey k) override { return inner_->release(k); }
  std::optional<std::string> click_char(char c) override {
    if (c == 'v') mark(marks.keystroke);
    return inner_->click_char(c);
  }

 private:
  std::unique_ptr<peld::platform::KeySimulator> inner_;
};

double ms(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

void print_figure(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("  %-44s no samples\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("  %-44s median %7.1f ms   worst %7.1f ms   (n=%zu)\n", what, v[v.size() / 2], v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs the headless desktop (scripts/desktop-up.sh)\n");
    return 2;
  }
  using namespace peld;

  FakeGateway gw(FakeGatewayScript{.steps = {gw_step::wait_stop(), gw_step::llm_chunk("Benchmark answer."),
                                             gw_step::event(9)}});
  gw.on_request([](size_t, const ::gateway::SpeechRequest& r) {
    if (!r.has_audio_chunk()) return;
    mark(marks.first_on_wire);
    std::lock_guard lk(marks.m);
    marks.received_samples += r.audio_chunk().data().size() / 2;
  });

  testing::FakeApp app;
  app.add_window("bubble");
  app.add_window("main");
  std::atomic<int> idles{0};
  app.listen("state-changed", [&](const nlohmann::json& j) {
    if (j == "idle") idles.fetch_add(1);
  });
  app.listen("final-text", [](const nlohmann::json&) { mark(marks.final_received); });

  auto& sv = session::session_services();
  sv.id_token = [](AppHandle&) -> Task<std::optional<std::string>> { co_return std::nullopt; };
  sv.gateway_url = [&gw] { return gw.url(); };
  sv.main_window_focused = [](AppHandle&) { return false; };
  sv.popup_monitor_width = [] { return std::optional<double>(); };
  sv.reset_pressed_keys = [] {};
  sv.pause_hotkeys = nullptr;
  // The real capture, its chunks timed and counted on their way to the session.
  sv.capture_audio = [](std::shared_ptr<Channel<audio::PcmChunk>> out, std::shared_ptr<Channel<std::string>> errors) {
    auto inner = std::make_shared<Channel<audio::PcmChunk>>();
    std::thread forward([inner, out] {
      for (;;) {
        auto chunk = inner->receive_blocking_for(100ms);
        if (chunk) {
          mark(marks.first_captured);
          {
            std::lock_guard lk(marks.m);
            marks.captured_samples += chunk->size() / 2;
          }
          out->send(std::move(*chunk));
          continue;
        }
        if (inner->closed()) break;
      }
    });
    auto err = audio::capture_audio(inner, std::move(errors));
    inner->close();
    forward.join();
    return err;
  };
  sv.paste = [](const std::string& text, std::optional<bool> hint) {
    auto services = inject::system_paste_services();
    services.pause_hotkeys = nullptr;
    services.make_key_simulator = [](std::string* error) -> std::unique_ptr<platform::KeySimulator> {
      auto keys = platform::make_key_simulator(error);
      if (!keys) return nullptr;
      return std::make_unique<TimedKeys>(std::move(keys));
    };
    auto r = inject::inject_via_clipboard(text, hint, services);
    mark(marks.restored);
    return r;
  };

  testing::put_foreign_clipboard("the user's clipboard");
  testing::ChildProcess field({PELD_TEXT_FIELD_FIXTURE});
  if (!field.wait_for_line("READY", 20s)) {
    std::fprintf(stderr, "the text field fixture did not start\n");
    return 1;
  }

  std::vector<double> to_captured, to_wire, to_keystroke, to_restored;
  std::size_t captured = 0, received = 0;
  int failed = 0;
  for (int i = 0; i < sessions; ++i) {
    marks.reset();
    const int idle_before = idles.load();
    const std::size_t calls_before = gw.call_count();
    const auto press = Clock::now();
    auto err = testing::run_task(session::begin_voice_session(app));
    if (err) {
      std::fprintf(stderr, "session %d did not start: %s\n", i, err->c_str());
      ++failed;
      continue;
    }
    std::this_thread::sleep_for(1200ms);  // the key held
    testing::run_task(session::request_stop_session(0));
    if (!testing::wait_until([&] { return idles.load() > idle_before; }, 20s)) {
      std::fprintf(stderr, "session %d did not end\n", i);
      ++failed;
      continue;
    }
    gw.wait_until([&](auto& calls) { return calls.size() > calls_before && calls.back().finished; }, 5s);
    std::lock_guard lk(marks.m);
    if (marks.first_captured) to_captured.push_back(ms(press, *marks.first_captured));
    if (marks.first_on_wire) to_wire.push_back(ms(press, *marks.first_on_wire));
    if (marks.final_received && marks.keystroke) to_keystroke.push_back(ms(*marks.final_received, *marks.keystroke));
    if (marks.final_received && marks.restored) to_restored.push_back(ms(*marks.final_received, *marks.restored));
    captured += marks.captured_samples;
    received += marks.received_samples;
  }

  std::printf("voice sessions: %d run, %d failed (1.2 s held each, real capture, fake gateway, paste into a Qt field)\n",
              sessions, failed);
  print_figure("start to first captured chunk", to_captured);
  print_figure("start to first chunk on the wire", to_wire);
  print_figure("final text received to paste keystroke", to_keystroke);
  print_figure("final text received to clipboard restored", to_restored);
  std::printf("  samples captured %zu, received by the gateway %zu, lost %lld\n", captured, received,
              static_cast<long long>(captured) - static_cast<long long>(received));
  const bool restored = testing::foreign_clipboard_read() == "the user's clipboard";
  std::printf("  clipboard holds the user's text afterwards: %s\n", restored ? "yes" : "NO");
  runtime().shutdown();
  return failed == 0 ? 0 : 1;
}

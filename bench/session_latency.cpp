// Session latencies through the program's keyboard detector and session controller with the
// real microphone capture, the fake gateway and a real paste into a Qt text field (run under
// scripts/desktop-up.sh):
//
//   session_latency [sessions]     (20 unless given)
//
// Prints, over the sessions: the dictation key pressed (XTest) to the first captured chunk
// and to the first chunk on the wire, beside the floor measured in the same run (a bare
// libpulse record stream opened on the default source, to its first ten-millisecond
// buffer); final text received to the paste keystroke (and what of it is not the fixed
// waits), beside its floor (read the old clipboard, take it, one XTest round trip), and to
// the clipboard put back; samples captured against samples the gateway received. The user
// has 500 snippets and the answer is a minute of dictation, so the paste waits for their
// expansion; that expansion alone is timed beside a plain expander with the same results
// (the file read and parsed, the text lower-cased once, one search per title).
#include "audio/capture.h"
#include "core/runtime.h"
#include "fake_gateway.h"
#include "hotkey/hotkeys.h"
#include "inject/injector.h"
#include "platform/clipboard.h"
#include "platform/key_simulator.h"
#include "session/session.h"
#include "support/desktop_fixtures.h"
#include "support/fake_app.h"
#include "support/run_task.h"
#include "userdata/entry_stores.h"
#include "userdata/snippet_expansion.h"

#include <nlohmann/json.hpp>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros (None, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using peld::testing::FakeGateway;
using peld::testing::FakeGatewayScript;
namespace gw_step = peld::testing::gw_step;

// Instants of one session; all on the steady clock.
struct Marks {
  std::mutex m;
  std::optional<Clock::time_point> first_captured, first_on_wire, processing, final_received, keystroke, restored;
  std::size_t captured_samples = 0;
  std::size_t received_samples = 0;
  void reset() {
    std::lock_guard lk(m);
    first_captured = first_on_wire = processing = final_received = keystroke = restored = std::nullopt;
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
  std::optional<std::string> click_key(peld::platform::NamedKey k) override {
    mark(marks.keystroke);
    return inner_->click_key(k);
  }

 private:
  std::unique_ptr<peld::platform::KeySimulator> inner_;
};

// The floor of the paste path, on a connection of its own: read the old clipboard's text
// from its owner, take the clipboard, one XTest round trip. Between rounds the program's
// clipboard takes the selection back (untimed), so every round reads from another client.
std::vector<double> paste_floor(int rounds) {
  std::vector<double> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  const ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom prop = XInternAtom(d, "FLOOR_PROP", False);
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  auto& cb = peld::platform::system_clipboard();
  const auto content = cb.save(peld::platform::Selection::Clipboard);
  for (int i = 0; i < rounds; ++i) {
    cb.restore(peld::platform::Selection::Clipboard, content);
    XSync(d, False);
    const auto t0 = Clock::now();
    XConvertSelection(d, clipboard, utf8, prop, w, CurrentTime);
    XEvent e;
    do {
      XNextEvent(d, &e);
    } while (e.type != SelectionNotify);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data);
    if (data) XFree(data);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, shift, False, CurrentTime);
    XSync(d, False);
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  cb.restore(peld::platform::Selection::Clipboard, content);
  XCloseDisplay(d);
  return out;
}

double ms(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

void print_figure(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("  %-44s no samples\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("  %-44s median %7.1f ms   worst %7.1f ms   (n=%zu)\n", what, v[v.size() / 2], v.back(), v.size());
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

// A user's snippets: short phrases, a few of which the dictation below says.
std::vector<peld::userdata::SnippetEntry> many_snippets() {
  static const char* const kWords[] = {"office", "address", "signature", "meeting", "weekly", "report", "invoice",
                                       "reply", "thanks", "calendar", "phone", "email", "project", "budget"};
  std::vector<peld::userdata::SnippetEntry> list;
  for (int i = 0; i < 500; ++i) {
    const std::string title = std::string(kWords[i % 14]) + " " + kWords[(i / 14) % 14] + " " + std::to_string(i);
    list.push_back({std::to_string(1700000000000 + i), title,
                    "The stored text of snippet " + std::to_string(i) + ", a sentence or two that the title stands "
                    "for, with an address, a number and a signature line.",
                    0, 0});
  }
  return list;
}

// About a minute of dictation (some 160 words), three snippet titles among them.
std::string minute_of_dictation() {
  static const char* const kWords[] = {"the", "meeting", "on", "Monday", "moves", "to", "the", "office", "and",
                                       "we", "will", "send", "the", "weekly", "report", "before", "noon", "please"};
  std::string text;
  for (int i = 0; i < 160; ++i) {
    text += kWords[i % 18];
    text += i % 12 == 11 ? ". " : " ";
    if (i == 40) text += "Office Address 14 ";
    if (i == 90) text += "weekly report 75 ";
    if (i == 130) text += "THANKS PHONE 148 ";
  }
  return text + "Thank you.";
}

// The floor of the expansion: the same results for these snippets (plain ASCII titles) the
// plain way, the file read and parsed as well.
std::string plain_expansion(const std::filesystem::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const auto list = nlohmann::json::parse(ss.str());
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
  };
  std::string out = text;
  std::string low = lower(out);
  for (const auto& e : list) {
    const std::string title = lower(e["title"].get<std::string>());
    const std::string content = e["content"].get<std::string>();
    for (auto at = low.find(title); at != std::string::npos; at = low.find(title, at + content.size())) {
      out.replace(at, title.size(), content);
      low.replace(at, title.size(), lower(content));
    }
  }
  return out;
}

void key(Display* d, const char* name, bool down) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym(name)), down ? True : False, CurrentTime);
  XSync(d, False);
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs the headless desktop (scripts/desktop-up.sh)\n");
    return 2;
  }
  using namespace peld;

  const std::string answer = minute_of_dictation();
  FakeGateway gw(FakeGatewayScript{.steps = {gw_step::wait_stop(), gw_step::llm_chunk(answer), gw_step::event(9)}});
  gw.on_request([](size_t, const ::gateway::SpeechRequest& r) {
    if (!r.has_audio_chunk()) return;
    mark(marks.first_on_wire);
    std::lock_guard lk(marks.m);
    marks.received_samples += r.audio_chunk().data().size() / 2;
  });

  testing::FakeApp app;
  if (auto err = userdata::save_snippet_entries(app, many_snippets())) {
    std::fprintf(stderr, "cannot write the snippets: %s\n", err->c_str());
    return 1;
  }
  app.add_window("bubble");
  app.add_window("main");
  std::atomic<int> idles{0};
  app.listen("state-changed", [&](const nlohmann::json& j) {
    if (j == "processing") mark(marks.processing);
    if (j == "idle") idles.fetch_add(1);
  });
  app.listen("final-text", [](const nlohmann::json&) { mark(marks.final_received); });

  auto& sv = session::session_services();
  sv.id_token = [](AppHandle&) -> Task<std::optional<std::string>> { co_return std::nullopt; };
  sv.gateway_url = [&gw] { return gw.url(); };
  sv.main_window_focused = [](AppHandle&) { return false; };
  sv.popup_monitor = [](AppHandle&) { return std::optional<MonitorArea>(); };
  sv.reset_pressed_keys = [] {};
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
        if (out->closed()) inner->close();  // the session ended its capture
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
  // The field prints its whole text at every paste, and the text grows with each session:
  // left unread, the pipe fills and the field blocks, and the figures would be its.
  field.discard_output();

  // The program's keyboard detector and hotkey action consumer, as the setup starts them.
  std::atomic<bool> hook_ready{false};
  app.listen("hotkey-mode", [&](const nlohmann::json&) { hook_ready = true; });
  hotkey::start_hotkey_pipeline(app, [](AppHandle& app, hotkey::HotkeyActionReceiver rx) -> Task<void> {
    co_await session::consume_hotkey_actions(app, std::move(rx));
  });
  Display* keyboard = XOpenDisplay(nullptr);
  if (!keyboard || !testing::wait_until([&] { return hook_ready.load(); }, 10s)) {
    std::fprintf(stderr, "the keyboard detector did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(300ms);  // the hook thread's own start

  std::vector<double> floor_first_buffer;
  std::vector<double> to_captured, to_wire, to_keystroke, beyond_fixed, to_restored;
  std::size_t captured = 0, received = 0;
  int failed = 0;
  for (int i = 0; i < sessions; ++i) {
    if (auto floor = bare_pulse_first_buffer_ms()) floor_first_buffer.push_back(*floor);
    std::this_thread::sleep_for(100ms);
    marks.reset();
    const int idle_before = idles.load();
    const std::size_t calls_before = gw.call_count();
    const auto press = Clock::now();
    key(keyboard, "Control_R", true);
    std::this_thread::sleep_for(1200ms);  // the key held
    key(keyboard, "Control_R", false);
    if (!testing::wait_until([&] { return idles.load() > idle_before; }, 20s)) {
      std::fprintf(stderr, "session %d did not end\n", i);
      ++failed;
      continue;
    }
    gw.wait_until([&](auto& calls) { return calls.size() > calls_before && calls.back().finished; }, 5s);
    std::lock_guard lk(marks.m);
    if (marks.first_captured) to_captured.push_back(ms(press, *marks.first_captured));
    if (marks.first_on_wire) to_wire.push_back(ms(press, *marks.first_on_wire));
    if (marks.final_received && marks.keystroke) {
      to_keystroke.push_back(ms(*marks.final_received, *marks.keystroke));
      // The fixed waits on this way: what is left of the 5 ms focus delay counted from the
      // processing step when the final text came, and 5 ms between taking the clipboard and
      // the keys.
      double fixed = 5.0;
      if (marks.processing) fixed += std::max(0.0, 5.0 - ms(*marks.processing, *marks.final_received));
      beyond_fixed.push_back(to_keystroke.back() - fixed);
    }
    if (marks.final_received && marks.restored) to_restored.push_back(ms(*marks.final_received, *marks.restored));
    captured += marks.captured_samples;
    received += marks.received_samples;
  }

  // The expansion alone, the program's and the plain one alternated.
  std::vector<double> expansion, plain;
  bool same = true;
  for (int i = 0; i < std::max(sessions, 20); ++i) {
    auto t = Clock::now();
    const std::string ours = userdata::expand_snippets(app, answer);
    expansion.push_back(ms(t, Clock::now()));
    t = Clock::now();
    const std::string theirs = plain_expansion(app.data_dir() / "snippets.json", answer);
    plain.push_back(ms(t, Clock::now()));
    same = same && ours == theirs;
  }

  std::printf("voice sessions: %d run, %d failed (dictation key held 1.2 s through XTest, real capture, fake gateway,"
              " paste into a Qt field; 500 snippets, a %zu-byte answer)\n",
              sessions, failed, answer.size());
  print_figure("key press to first captured chunk", to_captured);
  print_figure("  floor: bare libpulse open to first buffer", floor_first_buffer);
  print_figure("key press to first chunk on the wire", to_wire);
  print_figure("final text received to paste keystroke", to_keystroke);
  print_figure("  of which beyond the fixed waits", beyond_fixed);
  print_figure("floor: read clipboard, take it, XTest trip", paste_floor(sessions));
  print_figure("final text received to clipboard restored", to_restored);
  print_figure("snippet expansion (file read, 500 snippets)", expansion);
  print_figure("  floor: plain expander, same results", plain);
  if (!same) std::printf("  the plain expander's results DIFFER\n");
  std::printf("  samples captured %zu, received by the gateway %zu, lost %lld\n", captured, received,
              static_cast<long long>(captured) - static_cast<long long>(received));
  const bool restored = testing::foreign_clipboard_read() == "the user's clipboard";
  std::printf("  clipboard holds the user's text afterwards: %s\n", restored ? "yes" : "NO");
  XCloseDisplay(keyboard);
  hotkey::stop_global_hotkeys();
  runtime().shutdown();
  return failed == 0 ? 0 : 1;
}

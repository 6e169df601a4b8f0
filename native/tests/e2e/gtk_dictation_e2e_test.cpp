// Dictation through the real program into a GTK 3 entry, whose accessibility is on as in
// every GNOME application: the focus check talks to the entry's application while the
// session runs, the speech played into the virtual microphone once the program has it
// reaches the gateway whole, from its first word. How soon after the press the microphone
// opens is measured beside its floor by bench/microphone_latency, not here: under load it is
// any time at all.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_gateway.h"
#include "support/desktop_fixtures.h"
#include "support/wav.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peld::testing::ChildProcess;
using peld::testing::FakeGateway;
using peld::testing::FakeGatewayScript;
using peld::testing::read_file;
using peld::testing::wait_until;
namespace gw_step = peld::testing::gw_step;

namespace {

// The envelopes' window: the resolution of the alignment, and all of the speech's start the
// received audio may seem to lack.
constexpr int kWindowMs = 10;

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

void key(Display* d, const char* name, bool down) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym(name)), down ? True : False, CurrentTime);
  XSync(d, False);
}

std::string received_audio(const peld::testing::RecordedCall& call) {
  std::string pcm;
  for (const auto& r : call.requests) {
    if (r.has_audio_chunk()) pcm += r.audio_chunk().data();
  }
  return pcm;
}

}  // namespace

TEST(GtkDictationEndToEnd, SpeechReachesTheGatewayWholeAndTheAnswerTheEntry) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the headless desktop of scripts/test.sh";
  const char* wav_path = std::getenv("VIRTMIC_WAV");
  ASSERT_TRUE(wav_path && fs::exists(wav_path)) << "needs the virtual microphone's speech";
  const auto wav = peld::testing::read_wav(wav_path);
  ASSERT_GT(wav.rate, 0u);

  FakeGateway gw(FakeGatewayScript{.steps = {gw_step::wait_stop(), gw_step::llm_chunk("Hello from the gateway."),
                                             gw_step::event(9)}});
  const fs::path root = fs::temp_directory_path() / ("peld-gtk-e2e-" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  ::setenv("PELD_GATEWAY_URL", gw.url().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("PELD_LOG", "info,peld=debug", 1);
  const fs::path log = root / "home/Library/Logs/Peld/peld.log";

  ChildProcess entry({PELD_GTK_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(entry.wait_for_line("READY", 20s));
  ChildProcess peld({"env", "HOME=" + (root / "home").string(), PELD_BINARY});
  ASSERT_TRUE(wait_until([&] { return read_file(log).find("Keyboard hook installed successfully") != std::string::npos; },
                         30s))
      << read_file(log);
  ASSERT_TRUE(wait_until([&] { return read_file(log).find("No saved auth found") != std::string::npos; }, 20s))
      << read_file(log);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(wait_until([&] { return peld::testing::focus_in_top_level(d, "Peld Dashboard"); }, 20s))
      << "the dashboard never took the focus";
  entry.send_line("focus field");
  ASSERT_TRUE(entry.wait_for_line("FOCUSED field", 10s));

  // The user speaks once the program has the microphone, to the end of the speech, and lets
  // go a moment later.
  key(d, "Control_R", true);
  ASSERT_TRUE(wait_until([&] { return read_file(log).find("Audio capture started (resampling") != std::string::npos; },
                         30s))
      << read_file(log);
  const std::string play = std::string("paplay --device=virtmic_sink '") + wav_path + "'";
  ASSERT_EQ(std::system(play.c_str()), 0);
  std::this_thread::sleep_for(700ms);
  key(d, "Control_R", false);

  ASSERT_TRUE(entry.wait_for_line("TEXT:Hello from the gateway.", 20s)) << read_file(log);
  ASSERT_TRUE(gw.wait_until([](auto& calls) { return !calls.empty() && calls[0].has_stop(); }, 5s));
  // The focus check asked the entry's application and had its answer; it did not time out.
  EXPECT_NE(read_file(log).find("Async focus check complete: editable=Some(true), is_terminal=false"),
            std::string::npos)
      << read_file(log);

  const auto heard = peld::testing::envelope(peld::testing::pcm16_samples(received_audio(gw.calls()[0])),
                                             16000 * kWindowMs / 1000);
  const auto played = peld::testing::envelope(wav.mono, wav.rate * kWindowMs / 1000);
  ASSERT_GT(heard.size(), played.size());
  const auto at = peld::testing::align(heard, played, -500 / kWindowMs, 1000 / kWindowMs);
  EXPECT_GT(at.correlation, 0.8) << "the received audio is not the speech";
  EXPECT_GE(at.offset, -1)
      << "the received audio lacks the first " << -at.offset * kWindowMs << " ms of the speech";
  std::cout << "speech began " << at.offset * kWindowMs << " ms into the received audio (r=" << at.correlation
            << ")\n";

  // The program is still alive: a second dictation goes through as well.
  entry.send_line("focus field");
  key(d, "Control_R", true);
  std::this_thread::sleep_for(900ms);
  key(d, "Control_R", false);
  XCloseDisplay(d);
  EXPECT_TRUE(gw.wait_until([](auto& calls) { return calls.size() == 2 && calls[1].has_stop(); }, 20s))
      << read_file(log);
  EXPECT_TRUE(wait_until([&] { return occurrences(read_file(log), "Session cleaned up") >= 2; }, 20s))
      << read_file(log);
  EXPECT_EQ(occurrences(read_file(log), "Async focus check complete: editable=Some(true), is_terminal=false"), 2u)
      << read_file(log);
  fs::remove_all(root);
}

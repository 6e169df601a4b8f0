// A whole dictation through the real program: the dictation key held through XTest while the
// virtual microphone speaks, the fake gateway answering, the answer pasted into a Qt text field.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_gateway.h"
#include "focus/focused_element.h"
#include "support/desktop_fixtures.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peld::testing::ChildProcess;
using peld::testing::FakeGateway;
using peld::testing::FakeGatewayScript;
namespace gw_step = peld::testing::gw_step;

namespace {

// Root mean square of 16-bit little-endian samples, so samples of 300 and -300 give 300. Integer
// division drops an odd last byte, and a string with no whole sample gives 0 instead of dividing
// by zero.
double rms(const std::string& pcm) {
  double sum = 0;
  std::size_t n = pcm.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    // Each byte goes through uint8_t first: a plain char may be signed, and a low byte of 0x80 or
    // more would then sign-extend and overwrite the high byte. Bytes FF FE become 0xFEFF, which
    // the cast to int16_t turns into -257.
    auto s = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[2 * i]) | (static_cast<std::uint8_t>(pcm[2 * i + 1]) << 8));
    sum += double(s) * s;
  }
  return n ? std::sqrt(sum / n) : 0;
}

// XTest takes keycodes, so the key's name is looked up as a keysym and then in the server's
// current layout. XSync returns once the server has handled the request, so the sleeps between
// press and release measure the time the key is really held.
void key(Display* d, const char* name, bool down) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym(name)), down ? True : False, CurrentTime);
  XSync(d, False);
}

}  // namespace

TEST(DictationEndToEnd, HoldingTheKeyDictatesIntoTheFocusedField) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the headless desktop of scripts/test.sh";
  const char* wav = std::getenv("VIRTMIC_WAV");
  ASSERT_TRUE(wav && fs::exists(wav)) << "needs the virtual microphone's speech";

  FakeGateway gw(FakeGatewayScript{.steps = {gw_step::wait_stop(), gw_step::llm_chunk("Hello from the gateway."),
                                             gw_step::event(9)}});
  // The process id keeps test runs that overlap out of each other's directories.
  fs::path root = fs::temp_directory_path() / ("peld-e2e-" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  ::setenv("PELD_GATEWAY_URL", gw.url().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  // HOME goes to the program alone, through env; the variables set above are in the test's own
  // environment and must be there before the children start.
  std::string home_env = "HOME=" + (root / "home").string();

  peld::testing::put_foreign_clipboard("the user's own clipboard");
  ChildProcess field({PELD_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(field.wait_for_line("READY", 20s));
  ChildProcess peld({"env", home_env, PELD_BINARY});
  fs::path log = root / "home/Library/Logs/Peld/peld.log";
  // A key pressed before the hook is in place would start no dictation.
  ASSERT_TRUE(peld::testing::wait_until([&] { return peld::testing::read_file(log).find("Keyboard hook installed successfully") != std::string::npos; },
                                        30s))
      << peld::testing::read_file(log);
  // The dashboard opens at start-up, moves to its sign-in page and takes the focus; the field
  // takes it back after.
  ASSERT_TRUE(peld::testing::wait_until([&] { return peld::testing::read_file(log).find("No saved auth found") != std::string::npos; },
                                        20s))
      << peld::testing::read_file(log);
  {
    // A connection just for this wait, closed before the assertion so that a failure, which
    // returns from the test, doesn't leave it open.
    Display* probe = XOpenDisplay(nullptr);
    ASSERT_NE(probe, nullptr);
    const bool shown = peld::testing::wait_until([&] { return peld::testing::focus_in_top_level(probe, "Peld Dashboard"); }, 20s);
    XCloseDisplay(probe);
    ASSERT_TRUE(shown) << "the dashboard never took the focus";
  }
  field.send_line("focus field");
  ASSERT_TRUE(field.wait_for_line("FOCUSED field", 10s));

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  key(d, "Control_R", true);
  std::this_thread::sleep_for(150ms);
  // The trailing & lets the shell return at once, so the speech plays while the key is down. A
  // result of 0 therefore says only that the shell ran; that sound arrived is shown by the
  // loudness check below.
  std::string play = std::string("paplay --device=virtmic_sink '") + wav + "' &";
  ASSERT_EQ(std::system(play.c_str()), 0);
  std::this_thread::sleep_for(2s);
  key(d, "Control_R", false);
  XCloseDisplay(d);

  ASSERT_TRUE(field.wait_for_line("TEXT:Hello from the gateway.", 20s)) << peld::testing::read_file(log);
  auto calls = gw.calls();
  // The size has to be asserted before calls[0] is touched; a second call would mean that one hold
  // of the key started two sessions.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].has_start());
  ASSERT_TRUE(calls[0].has_stop());
  // Order matters here, not just presence: the start request opens the stream and nothing follows
  // the stop request.
  EXPECT_TRUE(calls[0].requests.front().has_start_request());
  EXPECT_TRUE(calls[0].requests.back().has_stop_request());
  double loudest = 0;
  std::size_t samples = 0;
  // The loudest chunk counts, not the average, because the silence before and after the speech
  // would pull an average down.
  for (auto& r : calls[0].requests) {
    if (!r.has_audio_chunk()) continue;
    samples += r.audio_chunk().data().size() / 2;
    loudest = std::max(loudest, rms(r.audio_chunk().data()));
  }
  // At 16000 samples a second, the hold of about 2.15 s would give some 34400, so the bound leaves
  // room for a slow start of the recording.
  EXPECT_GT(samples, 16000u) << "over a second of audio";
  EXPECT_GT(loudest, 300.0) << "the speech reached the gateway";
  EXPECT_TRUE(peld::testing::wait_until(
      [] { return peld::testing::foreign_clipboard_read() == "the user's own clipboard"; }, 5s));

  // Stays empty when no history was written, which the assertion after the loop catches before the
  // file is parsed.
  fs::path history;
  for (auto& e : fs::recursive_directory_iterator(root / "data")) {
    if (e.path().filename() == "history.json") history = e.path();
  }
  ASSERT_FALSE(history.empty());
  auto entries = nlohmann::json::parse(peld::testing::read_file(history));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["text"], "Hello from the gateway.");
  EXPECT_EQ(entries[0]["mode"], "dictation");
  fs::remove_all(root);
}

// A bare X program's window (no toolkit, no accessibility, no _NET_WM_PID) has the keyboard
// while a Qt window and KWrite run beside it, their windows still calling themselves active
// with a focused field. What has the focus cannot be told, so the dictation is pasted there,
// not shown in the response popup, and the user's clipboard comes back.
TEST(DictationEndToEnd, ABareXWindowBesideEditorsGetsThePaste) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the headless desktop of scripts/test.sh";
  const std::string answer = "Into the bare window.";
  FakeGateway gw(FakeGatewayScript{.steps = {gw_step::wait_stop(), gw_step::llm_chunk(answer), gw_step::event(9)}});
  const fs::path root = fs::temp_directory_path() / ("peld-bare-e2e-" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  fs::create_directories(root / "kwrite/config");
  std::ofstream(root / "kwrite/notes.txt").close();
  ::setenv("PELD_GATEWAY_URL", gw.url().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("PELD_LOG", "info,peld=debug", 1);
  const fs::path log_path = root / "home/Library/Logs/Peld/peld.log";
  auto log = [&] { return peld::testing::read_file(log_path); };
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // Closes the connection on every way out, including a failed ASSERT. Declared before the child
  // processes, it is destroyed after them.
  std::unique_ptr<Display, decltype(&XCloseDisplay)> closer(d, &XCloseDisplay);
  peld::testing::put_foreign_clipboard("the user's own clipboard");

  // Started before the other windows, so that the dashboard has already taken the focus when they
  // ask for it.
  ChildProcess peld({"env", "HOME=" + (root / "home").string(), PELD_BINARY});
  ASSERT_TRUE(peld::testing::wait_until(
      [&] { return log().find("Keyboard hook installed successfully") != std::string::npos; }, 30s))
      << log();
  ASSERT_TRUE(peld::testing::wait_until([&] { return log().find("No saved auth found") != std::string::npos; }, 30s))
      << log();
  ASSERT_TRUE(peld::testing::wait_until([&] { return peld::testing::focus_in_top_level(d, "Peld Dashboard"); }, 30s))
      << "the dashboard never took the focus";
  ChildProcess field({PELD_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(field.wait_for_line("READY", 20s));
  ChildProcess kwrite({"env", "HOME=" + (root / "kwrite").string(),
                       "XDG_CONFIG_HOME=" + (root / "kwrite/config").string(), "kwrite",
                       (root / "kwrite/notes.txt").string()});
  ASSERT_TRUE(peld::testing::focus_window_of(d, kwrite.pid(), 60s));
  // Asks the program's own focus code, run in the test process. KWrite must be seen as a focused
  // editor first, or the bare window would not be competing with one and the test would prove
  // nothing.
  ASSERT_TRUE(peld::testing::wait_until([] { return peld::focus::is_text_field().role == "edit"; }, 30s))
      << "KWrite's editor";
  ChildProcess bare({PELD_PLAIN_X_WINDOW_FIXTURE, "--title", "Peld bare window"});
  ASSERT_TRUE(bare.wait_for_line("READY"));
  // Found by its title, since a window without _NET_WM_PID can't be matched to its process.
  ASSERT_TRUE(peld::testing::focus_top_level(d, "Peld bare window"));

  // No speech is played: the scripted answer is what gets pasted, whatever was recorded.
  key(d, "Control_R", true);
  std::this_thread::sleep_for(900ms);  // held as a user holds it
  key(d, "Control_R", false);
  EXPECT_TRUE(bare.wait_for_line("TEXT:" + answer, 30s)) << log();
  // The end of the session comes before the checks that something is absent, which could otherwise
  // pass merely by looking too early.
  EXPECT_TRUE(peld::testing::wait_until([&] { return log().find("Session cleaned up") != std::string::npos; }, 30s));
  // None means undetermined, unlike the Some(false) of an element known to take no text, which
  // leads to the popup.
  EXPECT_NE(log().find("Async focus check complete: editable=None, is_terminal=false"), std::string::npos) << log();
  EXPECT_EQ(log().find("no editable field"), std::string::npos) << log();
  EXPECT_FALSE(peld::testing::top_level_viewable(d, "Peld Response"));
  EXPECT_TRUE(peld::testing::wait_until(
      [] { return peld::testing::foreign_clipboard_read() == "the user's own clipboard"; }, 10s));
  ::kill(kwrite.pid(), SIGKILL);
  // With an error code, remove_all reports a failure without throwing, so files the program still
  // holds or writes can't fail the test.
  std::error_code ec;
  fs::remove_all(root, ec);
}

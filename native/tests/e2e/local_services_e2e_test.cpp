// The real program against the local speech gateway and identity service that
// scripts/run.sh starts: signed in with a local account, the dictation key held through
// XTest while espeak-ng speaks into the virtual microphone, PocketSphinx's transcript pasted
// into a Qt text field.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_store.h"
#include "identity_server.h"
#include "speech_gateway.h"
#include "support/desktop_fixtures.h"
#include "support/word_match.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peld::testing::ChildProcess;
using peld::testing::read_file;
using peld::testing::wait_until;

namespace {

// Words as the gateway counts them for the statistics.
std::size_t blank_separated(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

// espeak-ng's Klatt voice is the one of its voices this model understands best. It adds
// random noise, so each run speaks a little differently, and the way through the virtual
// microphone blurs the first word most: in repeated runs the model found 7 to 9 of these 9
// words, 6 on a machine kept busy by other work. "Most of its words" is therefore at least
// 6 of the 9.
constexpr const char* kSentence = "We will meet at the office on Monday morning.";
constexpr double kEnoughWords = 6.0 / 9;

void key(Display* d, const char* name, bool down) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym(name)), down ? True : False, CurrentTime);
  XSync(d, False);
}

}  // namespace

TEST(LocalServicesEndToEnd, SpokenSentenceIsTranscribedAndPasted) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the headless desktop of scripts/test.sh";
  const fs::path root = fs::temp_directory_path() / ("peld-local-e2e-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path data = root / "data" / "com.peld.mac";
  const fs::path services = data / "local-services";
  fs::create_directories(root / "home");
  fs::create_directories(data);

  peld::localsvc::AccountStore accounts(services / "accounts.json");
  peld::localsvc::IdentityServer identity(accounts);
  peld::localsvc::SpeechGatewayOptions options;
  options.identity_url = identity.url();
  options.data_dir = services;
  peld::localsvc::SpeechGateway gateway(options);

  // A sign-in saved by an earlier run (the refresh token in clear, as an older version
  // wrote it), refreshed against the local service at start-up.
  auto ada = accounts.sign_up("ada@example.com", "secret-1");
  ASSERT_TRUE(ada.ok());
  std::ofstream(data / "auth.json") << nlohmann::json{{"auth",
                                                       {{"display_name", nullptr},
                                                        {"email", "ada@example.com"},
                                                        {"provider", "password"},
                                                        {"refresh_token", ada.tokens.refresh_token},
                                                        {"uid", ada.account->uid}}}}
                                           .dump();
  const fs::path wav = root / "sentence.wav";
  ASSERT_EQ(std::system(("espeak-ng -v en-us+klatt -w '" + wav.string() + "' '" + kSentence + "'").c_str()), 0);

  ::setenv("PELD_GATEWAY_URL", gateway.url().c_str(), 1);
  ::setenv("PELD_IDENTITY_URL", identity.url().c_str(), 1);
  ::setenv("PELD_SECURE_TOKEN_URL", identity.url().c_str(), 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const fs::path log = root / "home/Library/Logs/Peld/peld.log";
  const auto log_has = [&](const std::string& line, std::chrono::milliseconds timeout) {
    return wait_until([&] { return read_file(log).find(line) != std::string::npos; }, timeout);
  };

  peld::testing::put_foreign_clipboard("the user's own clipboard");
  ChildProcess field({PELD_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(field.wait_for_line("READY", 20s));
  ChildProcess peld({"env", "HOME=" + (root / "home").string(), PELD_BINARY});
  ASSERT_TRUE(log_has("Keyboard hook installed successfully", 30s)) << read_file(log);
  ASSERT_TRUE(log_has("Auto-login successful for ada@example.com", 20s)) << read_file(log);
  {
    Display* probe = XOpenDisplay(nullptr);
    ASSERT_NE(probe, nullptr);
    const bool shown = wait_until([&] { return peld::testing::focus_in_top_level(probe, "Peld Dashboard"); }, 20s);
    XCloseDisplay(probe);
    ASSERT_TRUE(shown) << "the dashboard never took the focus";
  }
  field.send_line("focus field");
  ASSERT_TRUE(field.wait_for_line("FOCUSED field", 10s));

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  key(d, "Control_R", true);
  // Speech starts once the microphone is open, as a user starts speaking after the press.
  ASSERT_TRUE(log_has("Audio capture started (buffering during gateway connect)", 10s)) << read_file(log);
  std::this_thread::sleep_for(200ms);
  const int played = std::system(("paplay --device=virtmic_sink '" + wav.string() + "'").c_str());
  std::this_thread::sleep_for(400ms);
  key(d, "Control_R", false);
  XCloseDisplay(d);
  ASSERT_EQ(played, 0);

  std::string pasted;
  ASSERT_TRUE(wait_until(
      [&] {
        field.wait_for_line("\x01", 50ms);
        for (const auto& l : field.lines()) {
          if (l.rfind("TEXT:", 0) == 0 && l.size() > 5) pasted = l.substr(5);
        }
        return !pasted.empty();
      },
      30s))
      << read_file(log);
  std::cout << "pasted: " << pasted << " (" << peld::testing::word_match(kSentence, pasted) * 100 << "% of the words)" << std::endl;
  EXPECT_GE(peld::testing::word_match(kSentence, pasted), kEnoughWords);

  // The paste is over only once the user's clipboard is back.
  EXPECT_TRUE(wait_until([] { return peld::testing::foreign_clipboard_read() == "the user's own clipboard"; }, 5s));

  auto history = nlohmann::json::parse(read_file(data / "history.json"), nullptr, false);
  ASSERT_TRUE(history.is_array() && history.size() == 1) << history.dump();
  EXPECT_EQ(history[0]["text"], pasted);
  // The session counted towards the account's statistics.
  auto usage = nlohmann::json::parse(read_file(services / "usage.json"), nullptr, false);
  EXPECT_EQ(usage[ada.account->uid]["total_words"], static_cast<int>(blank_separated(pasted))) << usage.dump();
  fs::remove_all(root);
}

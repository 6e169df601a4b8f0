// The real program against the local speech gateway and identity service that
// scripts/run.sh starts: signed in with a local account, the keys held through XTest while
// espeak-ng speaks into the virtual microphone, PocketSphinx's transcript pasted into a Qt
// text field, also while other programs hammer both services, and what the user sees when
// there is nothing to paste.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_store.h"
#include "identity_server.h"
#include "speech_gateway.h"
#include "localsvc/neighbours.h"
#include "localsvc/raw_connection.h"
#include "support/desktop_fixtures.h"
#include "support/word_match.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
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

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// espeak-ng's Klatt voice is the one of its voices this model understands best. The speech
// starts at a different point of the decoder's 10 ms frames in each run, which changes a word
// now and then: in repeated runs the model found 8 or 9 of these 9 words. "Most of its words"
// is at least 6 of the 9.
constexpr const char* kSentence = "We will meet at the office on Monday morning.";
constexpr double kEnoughWords = 6.0 / 9;

// One launch of the program against the local services, signed in with a sign-in saved by
// an earlier run, beside the text field fixture (which has the keyboard focus).
class LocalLaunch {
 public:
  LocalLaunch() : root_(fs::temp_directory_path() / ("peld-local-e2e-" + std::to_string(::getpid()))) {}
  ~LocalLaunch() {
    peld_.reset();
    field_.reset();
    if (d_) XCloseDisplay(d_);
    gateway_.reset();
    identity_.reset();
    accounts_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  ::testing::AssertionResult start() {
    if (!std::getenv("DISPLAY")) return ::testing::AssertionFailure() << "needs the headless desktop of scripts/test.sh";
    fs::remove_all(root_);
    data_ = root_ / "data" / "com.peld.mac";
    services_ = data_ / "local-services";
    fs::create_directories(root_ / "home");
    fs::create_directories(data_);
    accounts_ = std::make_unique<peld::localsvc::AccountStore>(services_ / "accounts.json");
    // One worker and 4 places in its queue where scripts/run.sh's service has 4 and 32: a
    // flood of sign-ups fills them as it fills those, and hashes passwords on one processor,
    // not on four beside the decoder, for a moment after it ends, not for seconds.
    peld::localsvc::HttpLimits limits;
    limits.workers = 1;
    limits.queued_requests = 4;
    identity_ = std::make_unique<peld::localsvc::IdentityServer>(*accounts_, 0, limits);
    peld::localsvc::SpeechGatewayOptions options;
    options.identity_url = identity_->url();
    options.data_dir = services_;
    // These tests judge the words of the utterance decoded whole; a loaded machine must not
    // turn them into the first pass's words by outrunning the second pass's time budget.
    options.redecode_budget = std::chrono::minutes(1);
    gateway_ = std::make_unique<peld::localsvc::SpeechGateway>(options);

    // A sign-in saved by an earlier run (the refresh token in clear, as an older version
    // wrote it), refreshed against the local service at start-up.
    auto ada = accounts_->sign_up("ada@example.com", "secret-1");
    if (!ada.ok()) return ::testing::AssertionFailure() << ada.error;
    uid_ = ada.account->uid;
    std::ofstream(data_ / "auth.json") << nlohmann::json{{"auth",
                                                          {{"display_name", nullptr},
                                                           {"email", "ada@example.com"},
                                                           {"provider", "password"},
                                                           {"refresh_token", ada.tokens.refresh_token},
                                                           {"uid", uid_}}}}
                                              .dump();
    debug_port_ = peld::testing::free_port();
    ::setenv("PELD_GATEWAY_URL", gateway_->url().c_str(), 1);
    ::setenv("PELD_IDENTITY_URL", identity_->url().c_str(), 1);
    ::setenv("PELD_SECURE_TOKEN_URL", identity_->url().c_str(), 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    log_ = root_ / "home/Library/Logs/Peld/peld.log";

    peld::testing::put_foreign_clipboard("the user's own clipboard");
    field_ = std::make_unique<ChildProcess>(std::vector<std::string>{PELD_TEXT_FIELD_FIXTURE});
    if (!field_->wait_for_line("READY", 20s)) return ::testing::AssertionFailure() << "the text field did not start";
    peld_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"env", "HOME=" + (root_ / "home").string(),
                                 "QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(debug_port_), PELD_BINARY});
    if (!wait_for_log("Keyboard hook installed successfully", 30s)) return ::testing::AssertionFailure() << log();
    if (!wait_for_log("Auto-login successful for ada@example.com", 20s)) return ::testing::AssertionFailure() << log();
    d_ = XOpenDisplay(nullptr);
    if (!d_) return ::testing::AssertionFailure() << "no display";
    if (!wait_until([&] { return peld::testing::focus_in_top_level(d_, "Peld Dashboard"); }, 20s)) {
      return ::testing::AssertionFailure() << "the dashboard never took the focus";
    }
    field_->send_line("focus field");
    if (!field_->wait_for_line("FOCUSED field", 10s)) return ::testing::AssertionFailure() << "the field did not take the focus";
    return ::testing::AssertionSuccess();
  }

  void key(const char* name, bool down) {
    const KeyCode code = XKeysymToKeycode(d_, XStringToKeysym(name));
    ASSERT_NE(code, 0) << name;
    XTestFakeKeyEvent(d_, code, down ? True : False, CurrentTime);
    XSync(d_, False);
  }
  void type(const std::string& text) {
    for (char c : text) {
      const std::string name = c == ' ' ? "space" : std::string(1, c);
      key(name.c_str(), true);
      key(name.c_str(), false);
    }
  }
  void caps_lock_off() {
    XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, 0);
    XSync(d_, False);
  }

  // A session as a user speaks it: the key held, speech (or silence) once the microphone is
  // open, a moment more, and the key released. The agent key must be held for half a second
  // before its session starts.
  void speak_holding(const char* key_name, const fs::path& wav) {
    // The session announces its capture before the device is open; the capture's own line
    // comes once the record stream runs.
    const std::string open_line = "Audio capture started (resampling";
    const auto opened = log_count(open_line);
    key(key_name, true);
    ASSERT_TRUE(wait_for_log(open_line, 10s, opened + 1)) << log();
    std::this_thread::sleep_for(200ms);
    if (wav.empty()) {
      std::this_thread::sleep_for(1500ms);
    } else {
      ASSERT_EQ(std::system(("paplay --device=virtmic_sink '" + wav.string() + "'").c_str()), 0);
    }
    std::this_thread::sleep_for(400ms);
    key(key_name, false);
  }

  std::string log() const { return read_file(log_); }
  std::size_t log_count(const std::string& line) const { return occurrences(log(), line); }
  bool wait_for_log(const std::string& line, std::chrono::milliseconds timeout, std::size_t times = 1) const {
    return wait_until([&] { return log_count(line) >= times; }, timeout);
  }

  // The last text the field reported.
  std::string field_text() {
    field_->wait_for_line("\x01", 50ms);
    for (auto it = field_->lines().rbegin(); it != field_->lines().rend(); ++it) {
      if (it->rfind("TEXT:", 0) == 0) return it->substr(5);
    }
    return {};
  }

  // A JavaScript expression's value in a page of the program, as JSON text.
  std::optional<std::string> eval(const std::string& page, const std::string& expression) {
    std::string out = peld::testing::run_output("node " + peld::testing::shell_quote(PELD_CDP_EVAL) + " " +
                                                std::to_string(debug_port_) + " " + peld::testing::shell_quote(page) +
                                                " " + peld::testing::shell_quote(expression) + " 2>/dev/null");
    if (out.empty()) return std::nullopt;
    return out.substr(0, out.find('\n'));
  }
  bool viewable(const std::string& title) { return peld::testing::top_level_viewable(d_, title); }

  nlohmann::json history() const {
    auto text = read_file(data_ / "history.json");
    if (text.empty()) return nlohmann::json::array();
    return nlohmann::json::parse(text, nullptr, false);
  }
  nlohmann::json usage() const { return nlohmann::json::parse(read_file(services_ / "usage.json"), nullptr, false); }
  const std::string& uid() const { return uid_; }
  int gateway_port() const { return gateway_->port(); }
  int identity_port() const { return identity_->port(); }
  fs::path wav(const std::string& name, const std::string& sentence) const {
    const fs::path file = root_ / (name + ".wav");
    // Made at 16 kHz, as the program sends it: the capture takes every third sample of the
    // 48 kHz microphone without a filter before, so what a 22 kHz voice holds above 8 kHz
    // would fold down into the speech differently with each start's sample phase.
    if (std::system(("espeak-ng -v en-us+klatt --stdout '" + sentence + "' | sox -t wav - -r 16000 '" + file.string() + "'")
                        .c_str()) != 0)
      return {};
    return file;
  }

 private:
  fs::path root_, data_, services_, log_;
  std::unique_ptr<peld::localsvc::AccountStore> accounts_;
  std::unique_ptr<peld::localsvc::IdentityServer> identity_;
  std::unique_ptr<peld::localsvc::SpeechGateway> gateway_;
  std::string uid_;
  int debug_port_ = 0;
  Display* d_ = nullptr;
  std::unique_ptr<ChildProcess> field_, peld_;
};

}  // namespace

TEST(LocalServicesEndToEnd, SpokenSentenceIsTranscribedAndPasted) {
  LocalLaunch p;
  ASSERT_TRUE(p.start());
  const fs::path wav = p.wav("sentence", kSentence);
  ASSERT_FALSE(wav.empty());
  p.speak_holding("Control_R", wav);

  std::string pasted;
  ASSERT_TRUE(wait_until([&] { return !(pasted = p.field_text()).empty(); }, 30s)) << p.log();
  std::cout << "pasted: " << pasted << " (" << peld::testing::word_match(kSentence, pasted) * 100 << "% of the words)" << std::endl;
  EXPECT_GE(peld::testing::word_match(kSentence, pasted), kEnoughWords);

  // The paste is over only once the user's clipboard is back.
  EXPECT_TRUE(wait_until([] { return peld::testing::foreign_clipboard_read() == "the user's own clipboard"; }, 5s));

  nlohmann::json history;
  ASSERT_TRUE(wait_until([&] { return (history = p.history()).size() == 1; }, 5s)) << history.dump();
  EXPECT_EQ(history[0]["text"], pasted);
  // The session counted towards the account's statistics, which the program reads back.
  const auto words = static_cast<int>(blank_separated(pasted));
  EXPECT_EQ(p.usage()[p.uid()]["total_words"], words) << p.usage().dump();
  // (A fresh profile's dashboard window shows onboarding; any page has the bridge.)
  std::optional<std::string> stats;
  EXPECT_TRUE(wait_until([&] {
    stats = p.eval("onboarding.html", "window.__PELD__.core.invoke('fetch_user_stats').then(function (s) { return s.total_words; })");
    return stats == std::to_string(words);
  }, 20s)) << stats.value_or("(none)");

  // Once more while other programs crowd both services as the key is held: 20 re-open calls
  // without a token that never start (each would have held a call's place for 10 s), and 40
  // post sign-ups, which fill the identity service's worker and queue. They pause a little
  // between their attempts and end with the key's release: what is tested is the places they
  // take from the session and its sign-in check, which come at its start, not the processor
  // time they would take from the decoding after it.
  std::vector<std::unique_ptr<gateway::SpeechGateway::Stub>> stubs;
  for (int i = 0; i < 20; ++i) stubs.push_back(peld::testing::own_gateway_client(p.gateway_port()));
  peld::testing::Neighbours callers(20, [&](int i) {
    auto seen = peld::testing::call_never_started(*stubs[static_cast<std::size_t>(i)], "");
    std::this_thread::sleep_for(50ms);
    return seen;
  });
  std::atomic<int> sign_ups{0};
  peld::testing::Neighbours flood(40, [&](int) {
    const std::string body = R"({"email":"flood-)" + std::to_string(++sign_ups) + R"(@example.com","password":"secret-1"})";
    peld::testing::RawConnection c(p.identity_port());
    c.send("POST /v1/accounts:signUp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.identity_port()) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    auto status = std::to_string(peld::testing::http_status(c.read_until_closed(30s)));
    if (status != "200") std::this_thread::sleep_for(20ms);
    return status;
  });
  ASSERT_TRUE(wait_until([&] { return callers.visits() >= 40 && flood.seen().count("503"); }, 60s))
      << callers.described() << flood.described();
  p.speak_holding("Control_R", wav);
  callers.stop();
  flood.stop();
  ASSERT_TRUE(wait_until([&] { return (history = p.history()).size() == 2; }, 30s)) << history.dump() << p.log();
  for (const auto& entry : history) {
    const std::string text = entry["text"];
    std::cout << "pasted: " << text << std::endl;
    EXPECT_GE(peld::testing::word_match(kSentence, text), kEnoughWords) << text;
  }
  const std::string sign_in_first = std::to_string(gateway::ERROR_CODE_AUTH_FAILED) + ": " + peld::localsvc::kSignInFirst;
  EXPECT_EQ(callers.seen(), (std::map<std::string, int>{{sign_in_first, callers.visits()}}));
  EXPECT_EQ(p.log().find("Gateway error"), std::string::npos) << p.log();
}

// Sessions the local gateway has no text for: silence, and a wand and an agent session,
// which need a language model. Each shows the gateway's error in the bubble the way the
// program shows a gateway's errors, still readable after the session's end, and nothing is
// pasted or kept.
TEST(LocalServicesEndToEnd, SilenceWandAndAgentShowTheGatewaysErrorAndPasteNothing) {
  LocalLaunch p;
  ASSERT_TRUE(p.start());
  p.type("keep this text");
  ASSERT_TRUE(wait_until([&] { return p.field_text() == "keep this text"; }, 5s));
  const std::string no_model = std::string("UpstreamUnavailable: ") + peld::localsvc::kNoLanguageModel;
  struct Case {
    const char* what;
    const char* key;
    std::string sentence;
    std::string error;
  };
  const Case cases[] = {
      {"silence", "Control_R", "", "Unspecified: No speech recognised"},
      {"a wand over the selected text", "Alt_R", "Make this more formal.", no_model},
      {"an agent question", "Caps_Lock", "What time is it?", no_model},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path wav = c.sentence.empty() ? fs::path() : p.wav("case", c.sentence);
    if (std::string(c.key) == "Alt_R") {
      p.key("Control_L", true);
      p.key("a", true);
      p.key("a", false);
      p.key("Control_L", false);
    }
    // What the bubble shows, recorded at every change of it, with the session's state.
    ASSERT_EQ(p.eval("index.html",
                     "(function () {"
                     "  window.__seen = [];"
                     "  var b = document.getElementById('bubble');"
                     "  if (!window.__observer) {"
                     "    window.__observer = new MutationObserver(function () {"
                     "      window.__seen.push([currentState, document.getElementById('status-text').textContent,"
                     "        document.getElementById('transcript').textContent, b.classList.contains('hidden')]);"
                     "    });"
                     "    window.__observer.observe(b, {attributes: true, subtree: true, childList: true, characterData: true});"
                     "  }"
                     "  return true;"
                     "})()"),
              "true");
    const auto cleaned = p.log_count("Session cleaned up");
    p.speak_holding(c.key, wav);
    if (std::string(c.key) == "Caps_Lock") p.caps_lock_off();
    ASSERT_TRUE(p.wait_for_log("Gateway error: " + c.error, 30s)) << p.log();
    ASSERT_TRUE(p.wait_for_log("Session cleaned up", 30s, cleaned + 1)) << p.log();

    // The bubble shows the error after the session has ended, then goes.
    EXPECT_TRUE(wait_until([&] { return p.viewable("Peld"); }, 5s)) << "the bubble's window is up after the end";
    EXPECT_TRUE(wait_until([&] { return !p.viewable("Peld"); }, 10s)) << "the bubble goes after a few seconds";
    const std::string friendly = c.error.size() > 100 ? c.error.substr(0, 100) + "..." : c.error;
    const std::string shown = "window.__seen.some(function (s) { return s[0] === 'idle' && s[1] === 'Error' && s[2] === " +
                              nlohmann::json(friendly).dump() + " && !s[3]; })";
    EXPECT_EQ(p.eval("index.html", shown), "true") << p.eval("index.html", "JSON.stringify(window.__seen)").value_or("");

    EXPECT_EQ(p.field_text(), "keep this text") << "nothing pasted over the field's text";
    EXPECT_EQ(p.history().size(), 0u) << p.history().dump();
  }
  // The agent's popup says that no answer came.
  EXPECT_TRUE(wait_until([&] { return p.eval("response.html", "document.getElementById('response-text').textContent") ==
                                      "\"No response received\""; }, 10s));
  EXPECT_TRUE(wait_until([] { return peld::testing::foreign_clipboard_read() == "the user's own clipboard"; }, 5s));
}

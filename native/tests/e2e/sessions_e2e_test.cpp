// Sessions through the real program under the headless desktop, signed in against the fake
// identity service and streaming to the fake gateway: the keys pressed through XTest, the
// answers pasted into a Qt text field or shown in the response popup.
//
// Each test is one launch of the program that runs several sessions one after the other.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_gateway.h"
#include "fakes/identity_service.h"
#include "fakes/weather_service.h"
#include "support/test_locale.h"
#include "support/desktop_fixtures.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peld::testing::ChildProcess;
using peld::testing::FakeGateway;
using peld::testing::FakeGatewayScript;
using peld::testing::FakeIdentityService;
using peld::testing::RecordedCall;
using peld::testing::read_file;
using peld::testing::wait_until;
namespace gw_step = peld::testing::gw_step;

namespace {

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// One launch of the program, signed in with a saved sign-in, beside the text field fixture
// (which has the keyboard focus) and the fake gateway.
class ProgramLaunch {
 public:
  ProgramLaunch() : root_(fs::temp_directory_path() / ("peld-sessions-" + std::to_string(::getpid()))) {}
  ~ProgramLaunch() {
    peld_.reset();
    field_.reset();
    if (d_) XCloseDisplay(d_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // `environment`: more variables for the program (NAME=value), beside HOME.
  ::testing::AssertionResult start(const std::vector<std::string>& environment = {}) {
    if (!std::getenv("DISPLAY")) return ::testing::AssertionFailure() << "needs the headless desktop of scripts/test.sh";
    fs::create_directories(root_ / "home");
    data_ = root_ / "data" / "com.peld.mac";
    fs::create_directories(data_);
    // A sign-in saved by an earlier run: the refresh token in clear, as an older version
    // wrote it; the program refreshes it against the fake at start-up.
    uid_ = identity_.add_account("tester@example.com", "secret-pw");
    const std::string refresh = identity_.issue_refresh_token(uid_);
    nlohmann::json saved = {{"auth",
                             {{"display_name", nullptr},
                              {"email", "tester@example.com"},
                              {"provider", "password"},
                              {"refresh_token", refresh},
                              {"uid", uid_}}}};
    std::ofstream(data_ / "auth.json") << saved.dump();
    identity_.export_endpoints();
    ::setenv("FIREBASE_API_KEY", "test-api-key", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    ::setenv("PELD_GATEWAY_URL", gw.url().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("PELD_LOG", "debug", 1);
    log_ = root_ / "home/Library/Logs/Peld/peld.log";

    d_ = XOpenDisplay(nullptr);
    if (!d_) return ::testing::AssertionFailure() << "no display";
    field_ = std::make_unique<ChildProcess>(std::vector<std::string>{PELD_TEXT_FIELD_FIXTURE});
    if (!field_->wait_for_line("READY", 20s)) return ::testing::AssertionFailure() << "the text field did not start";
    std::vector<std::string> command = {"env", "HOME=" + (root_ / "home").string()};
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back(PELD_BINARY);
    peld_ = std::make_unique<ChildProcess>(std::move(command));
    if (!wait_for_log("Keyboard hook installed successfully", 30s)) return ::testing::AssertionFailure() << log();
    if (!wait_for_log("Auto-login successful for tester@example.com", 20s)) return ::testing::AssertionFailure() << log();
    // The dashboard opens at start-up and takes the focus; the field takes it back after.
    if (!wait_until([&] { return peld::testing::focus_in_top_level(d_, "Peld Dashboard"); }, 20s))
      return ::testing::AssertionFailure() << "the dashboard never took the focus";
    return focus_field();
  }

  ::testing::AssertionResult focus_field() {
    field_->send_line("focus field");
    if (!field_->wait_for_new_line("FOCUSED field", 10s)) return ::testing::AssertionFailure() << "the field did not take the focus";
    return ::testing::AssertionSuccess();
  }

  void key(const char* name, bool down) {
    const KeyCode code = XKeysymToKeycode(d_, XStringToKeysym(name));
    ASSERT_NE(code, 0) << name;
    XTestFakeKeyEvent(d_, code, down ? True : False, CurrentTime);
    XSync(d_, False);
  }
  // Holds a key as a user would: down, `held`, up.
  void hold(const char* name, std::chrono::milliseconds held) {
    key(name, true);
    std::this_thread::sleep_for(held);
    key(name, false);
  }
  // Holds a key until the program listens, as a user speaks once the bubble says so, then
  // lets go: a busy or instrumented program may take longer to get there than any fixed hold.
  ::testing::AssertionResult hold_until_listening(const char* name) {
    const std::string listening = "Session active - listening (audio buffering, gateway connecting in background)";
    const auto before = log_count(listening);
    key(name, true);
    const bool heard = wait_for_log(listening, 30s, before + 1);
    key(name, false);
    if (!heard) return ::testing::AssertionFailure() << name << " held, the program never listened\n" << log();
    return ::testing::AssertionSuccess();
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

  std::string log() const { return read_file(log_); }
  std::size_t log_count(const std::string& line) const { return occurrences(log(), line); }
  bool wait_for_log(const std::string& line, std::chrono::milliseconds timeout, std::size_t times = 1) const {
    return wait_until([&] { return log_count(line) >= times; }, timeout);
  }

  // Waits for the field to report exactly `text` as its content.
  bool field_shows(const std::string& text, std::chrono::milliseconds timeout) {
    return field_->wait_for_line("TEXT:" + text, timeout);
  }
  std::string field_text() {
    field_->wait_for_line("\x01", 50ms);
    for (auto it = field_->lines().rbegin(); it != field_->lines().rend(); ++it) {
      if (it->rfind("TEXT:", 0) == 0) return it->substr(5);
    }
    return {};
  }

  nlohmann::json history() const {
    auto text = read_file(data_ / "history.json");
    if (text.empty()) return nlohmann::json::array();
    return nlohmann::json::parse(text, nullptr, false);
  }
  // The history once it holds `entries` entries: a paste does not wait for the entry to be
  // written, so the text can show in the field a moment before its entry is on disk.
  nlohmann::json history_of(std::size_t entries) const {
    wait_until([&] { return history().size() >= entries; }, 5s);
    return history();
  }

  const fs::path& root() const { return root_; }
  std::size_t agent_answers() const { return log_count("Agent mode: emitting result to popup"); }
  std::string expected_token_prefix() const { return "eyJ.fake-id-token." + uid_ + "."; }
  bool viewable(const std::string& title) { return peld::testing::top_level_viewable(d_, title); }
  Display* display() { return d_; }

  FakeGateway gw;

 private:
  fs::path root_, data_, log_;
  FakeIdentityService identity_;
  std::string uid_;
  Display* d_ = nullptr;
  std::unique_ptr<ChildProcess> field_, peld_;
};

FakeGatewayScript answering(const std::string& text) {
  return FakeGatewayScript{.steps = {gw_step::wait_stop(), gw_step::llm_chunk(text), gw_step::event(9)}};
}
FakeGatewayScript never_answering() {
  return FakeGatewayScript{.steps = {gw_step::wait_stop(), gw_step::delay(60s)}};
}

std::size_t audio_samples(const RecordedCall& call) {
  std::size_t n = 0;
  for (const auto& r : call.requests) {
    if (r.has_audio_chunk()) n += r.audio_chunk().data().size() / 2;
  }
  return n;
}

// The requests of a well-formed session: the start first, the stop after every audio chunk.
void expect_start_audio_stop(const RecordedCall& call) {
  ASSERT_FALSE(call.requests.empty());
  EXPECT_TRUE(call.requests.front().has_start_request());
  bool stopped = false;
  for (const auto& r : call.requests) {
    if (r.has_stop_request()) stopped = true;
    if (r.has_audio_chunk()) {
      EXPECT_FALSE(stopped) << "audio after the stop";
    }
  }
  EXPECT_TRUE(stopped);
}

}  // namespace

// Dictation while signed in: a tap shorter than the minimum still records 800 ms and pastes
// its answer; a second session started while the first waits for its answer takes over
// and only its answer is pasted; a gateway that never answers times out and nothing is
// pasted. Every call carries the signed-in user's ID token.
TEST(SessionsEndToEnd, SignedInDictationTapTakeOverAndTimeOut) {
  ProgramLaunch p;
  ASSERT_TRUE(p.start());
  peld::testing::put_foreign_clipboard("the user's own clipboard");

  // A tap of 150 ms.
  p.gw.set_script(answering("Tapped."));
  p.hold("Control_R", 150ms);
  ASSERT_TRUE(p.field_shows("Tapped.", 15s)) << p.log();
  {
    auto calls = p.gw.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].authorization.has_value()) << "no authorization sent";
    EXPECT_EQ(calls[0].authorization->rfind(p.expected_token_prefix(), 0), 0u) << *calls[0].authorization;
    expect_start_audio_stop(calls[0]);
    // The stop waits for the minimum of 800 ms listening: far more than the 150 ms held
    // reached the gateway (the microphone takes a moment to open).
    EXPECT_GE(audio_samples(calls[0]), 6400u);
    EXPECT_NE(p.log().find("more for minimum audio"), std::string::npos);
  }
  EXPECT_TRUE(wait_until([] { return peld::testing::foreign_clipboard_read() == "the user's own clipboard"; }, 5s));

  // A second session while the first waits for its answer.
  p.gw.set_script(never_answering());
  p.hold("Control_R", 900ms);
  ASSERT_TRUE(p.gw.wait_until([](auto& calls) { return calls.size() == 2 && calls[1].has_stop(); }, 10s)) << p.log();
  ASSERT_TRUE(p.wait_for_log("Waiting for LLM response (timeout: 10s)...", 5s)) << p.log();
  p.gw.set_script(answering("Second."));
  p.hold("Control_R", 900ms);
  ASSERT_TRUE(p.field_shows("Tapped.Second.", 15s)) << p.log();
  {
    EXPECT_EQ(p.log_count("LLM wait cancelled by new session request"), 1u) << p.log();
    auto calls = p.gw.calls();
    ASSERT_EQ(calls.size(), 3u);
    expect_start_audio_stop(calls[2]);
    ASSERT_TRUE(calls[2].authorization.has_value());
    EXPECT_EQ(calls[2].authorization->rfind(p.expected_token_prefix(), 0), 0u);
    auto history = p.history_of(2);
    ASSERT_EQ(history.size(), 2u) << history.dump();
    std::vector<std::string> texts;
    for (auto& e : history) texts.push_back(e["text"]);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Second."), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Tapped."), texts.end());
  }
  EXPECT_TRUE(wait_until([] { return peld::testing::foreign_clipboard_read() == "the user's own clipboard"; }, 5s));

  // A gateway that never answers: the wait times out, nothing is pasted or kept.
  p.gw.set_script(never_answering());
  const auto cleaned = p.log_count("Session cleaned up");
  p.hold("Control_R", 900ms);
  ASSERT_TRUE(p.wait_for_log("Timed out waiting for LLM response", 15s)) << p.log();
  ASSERT_TRUE(p.wait_for_log("Session cleaned up", 5s, cleaned + 1)) << p.log();
  EXPECT_EQ(p.field_text(), "Tapped.Second.");
  EXPECT_EQ(p.history().size(), 2u);
  EXPECT_EQ(p.gw.call_count(), 4u);
  EXPECT_EQ(peld::testing::foreign_clipboard_read(), "the user's own clipboard");
}

// The wand over a selected text: the gateway receives the selection and a screenshot, and
// its answer replaces the selection. Then an agent session (agent key held past 500 ms)
// whose gateway asks for a local tool: the tool's result goes back and the answer shows
// in the response popup, nothing is pasted.
TEST(SessionsEndToEnd, WandOverSelectionAndAgentWithTool) {
  ProgramLaunch p;
  ASSERT_TRUE(p.start());
  peld::testing::put_foreign_clipboard("kept clipboard");

  p.type("make this formal");
  ASSERT_TRUE(p.field_shows("make this formal", 5s));
  p.key("Control_L", true);
  p.key("a", true);
  p.key("a", false);
  p.key("Control_L", false);

  p.gw.set_script(answering("Make this formal, please."));
  ASSERT_TRUE(p.hold_until_listening("Alt_R"));
  ASSERT_TRUE(p.field_shows("Make this formal, please.", 20s)) << p.log();
  {
    auto calls = p.gw.calls();
    ASSERT_EQ(calls.size(), 1u);
    expect_start_audio_stop(calls[0]);
    const auto& start = calls[0].requests.front().start_request();
    EXPECT_EQ(start.selected_text(), "make this formal");
    const std::string& jpeg = start.screenshot_jpeg();
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg.substr(0, 2), std::string("\xFF\xD8", 2));
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), std::string("\xFF\xD9", 2));
    ASSERT_TRUE(calls[0].authorization.has_value());
    EXPECT_EQ(calls[0].authorization->rfind(p.expected_token_prefix(), 0), 0u);
    auto history = p.history_of(1);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["mode"], "command");
    EXPECT_EQ(history[0]["text"], "Make this formal, please.");
  }
  EXPECT_TRUE(wait_until([] { return peld::testing::foreign_clipboard_read() == "kept clipboard"; }, 5s));

  // The agent.
  // Two real tools: "date" is on this system, the script runner is not.
  p.gw.set_script(FakeGatewayScript{.steps = {gw_step::wait_stop(),
                                              gw_step::tool_request("req-1", "get_system_info", R"({"info_type":"time"})"),
                                              gw_step::tool_request("req-2", "get_volume", "{}"),
                                              gw_step::wait_tool_results(2), gw_step::llm_chunk("You have no meetings."),
                                              gw_step::event(9)}});
  ASSERT_TRUE(p.hold_until_listening("Caps_Lock"));
  p.caps_lock_off();
  ASSERT_TRUE(p.wait_for_log("Agent mode: emitting result to popup", 20s)) << p.log();
  EXPECT_NE(p.log().find("CapsLock held 500ms — starting agent session"), std::string::npos);
  {
    auto calls = p.gw.calls();
    ASSERT_EQ(calls.size(), 2u);
    expect_start_audio_stop(calls[1]);
    std::map<std::string, std::pair<std::string, std::string>> answers;  // by request id: result, error
    for (auto& r : calls[1].requests) {
      if (r.has_tool_result()) answers[r.tool_result().request_id()] = {r.tool_result().result(), r.tool_result().error()};
    }
    ASSERT_EQ(answers.size(), 2u) << "the tool requests were not answered";
    EXPECT_TRUE(std::regex_match(answers["req-1"].first, std::regex(R"(Time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+)")))
        << answers["req-1"].first;
    EXPECT_EQ(answers["req-1"].second, "");
    EXPECT_EQ(answers["req-2"], std::make_pair(std::string(), std::string("Failed to get volume: Failed to run osascript: "
                                                                         "No such file or directory (os error 2)")));
  }
  EXPECT_TRUE(wait_until([&] { return p.viewable("Peld Response"); }, 10s));
  auto history = p.history();
  ASSERT_EQ(history.size(), 2u);
  bool kept = false;
  for (auto& e : history) kept = kept || (e["mode"] == "agent" && e["text"] == "You have no meetings.");
  EXPECT_TRUE(kept) << history.dump();
  EXPECT_EQ(p.field_text(), "Make this formal, please.");
}

// An agent session whose gateway asks for tools while the program runs in a comma-decimal
// locale, as on a German desktop: the weather look-up sends and answers the same numbers as
// anywhere, and a tool whose program prints more than one gateway message carries answers
// with its output cut, saying so, and the session goes on to its answer.
TEST(SessionsEndToEnd, AgentToolsUnderACommaDecimalLocaleAndWithHugeOutput) {
  peld::testing::ScopedLocale comma(peld::testing::kCommaLocale);
  if (!comma.active()) GTEST_SKIP() << comma.skip_reason();
  peld::testing::FakeWeatherService weather;
  weather.answer(R"({"results":[{"name":"Berlin","latitude":52.52437,"longitude":13.41053,"country":"Germany"}]})",
                 R"({"current":{"temperature_2m":3.6,"relative_humidity_2m":80.5,"wind_speed_10m":12.4,"weather_code":3}})");
  ProgramLaunch p;
  // The script runner of this test prints 8 MiB, twice what a gateway message may hold.
  const fs::path bin = p.root() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "osascript") << "#!/bin/sh\nhead -c 8388608 /dev/zero | tr '\\0' 7\n";
  fs::permissions(bin / "osascript", fs::perms::owner_all);
  auto environment = comma.environment();
  environment.push_back("PATH=" + bin.string() + ":" + std::getenv("PATH"));
  ASSERT_TRUE(p.start(environment));

  p.gw.set_script(FakeGatewayScript{.steps = {gw_step::wait_stop(),
                                              gw_step::tool_request("w", "get_weather", R"({"location":"Berlin"})"),
                                              gw_step::tool_request("v", "get_volume", "{}"),
                                              gw_step::wait_tool_results(2), gw_step::llm_chunk("Cold and loud."),
                                              gw_step::event(9)}});
  p.hold("Caps_Lock", 1300ms);
  p.caps_lock_off();
  ASSERT_TRUE(p.wait_for_log("Agent mode: emitting result to popup", 30s)) << p.log();
  auto calls = p.gw.calls();
  ASSERT_EQ(calls.size(), 1u);
  std::map<std::string, std::pair<std::string, std::string>> answers;  // by request id: result, error
  for (auto& r : calls[0].requests) {
    if (r.has_tool_result()) answers[r.tool_result().request_id()] = {r.tool_result().result(), r.tool_result().error()};
  }
  ASSERT_EQ(answers.size(), 2u) << "the tool requests were not answered";
  EXPECT_EQ(answers["w"], std::make_pair(std::string("Berlin, Germany: 4°C, Overcast, Wind: 12 km/h, Humidity: 80%"),
                                         std::string()));
  const auto targets = weather.targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1].rfind("/v1/forecast?latitude=52.5244&longitude=13.4105&", 0), 0u) << targets[1];

  const auto& [volume, volume_error] = answers["v"];
  EXPECT_EQ(volume_error, "");
  EXPECT_EQ(volume.rfind("Current volume: 7777", 0), 0u);
  EXPECT_LT(volume.size(), std::size_t{4} << 20);
  EXPECT_NE(volume.find("\n[output cut: the program printed 8388608 bytes, only the first 1048576 are kept]"),
            std::string::npos);
  auto history = p.history_of(1);
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["text"], "Cold and loud.");
}

// The targets users type into, each driven as a user would with the clipboard holding an
// image: a Qt line edit and a GTK 3 entry (both on the accessibility bus) and a stock xterm
// (none, and its own paste keys). Into each a dictation, a wand over its text and an agent
// whose answer stays in the popup; after every session the image is on the clipboard again.
TEST(SessionsEndToEnd, DictationWandAndAgentIntoQtGtkAndXtermKeepTheClipboardWhole) {
  ProgramLaunch p;
  ASSERT_TRUE(p.start());
  const fs::path dir = fs::temp_directory_path() / ("peld-targets-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 50000; ++i) png += static_cast<char>((i * 131) & 0xff);
  std::ofstream(dir / "picture.png", std::ios::binary) << png;
  ASSERT_TRUE(peld::testing::put_foreign_image(dir / "picture.png"));
  auto image_back = [&] { return wait_until([&] { return peld::testing::foreign_clipboard_read("image/png") == png; }, 5s); };

  ChildProcess gtk({PELD_GTK_TEXT_FIELD_FIXTURE});
  ASSERT_TRUE(gtk.wait_for_line("READY", 20s));
  peld::testing::XTermFixture term(dir);

  struct Target {
    std::string name;
    std::function<bool()> focus;
    std::function<bool(const std::string&)> shows;  // the target's whole content, soon
    std::function<std::string()> current;            // its whole content now
    bool selects;                                     // Ctrl+A selects its text for the wand
    std::string selection;                            // what the wand copies there
  };
  std::vector<Target> targets = {
      {"Qt",
       [&] { return peld::testing::focus_top_level(p.display(), "Peld test field") && bool(p.focus_field()); },
       [&](const std::string& t) { return p.field_shows(t, 15s); }, [&] { return p.field_text(); }, true,
       "Dictated into Qt."},
      {"GTK",
       [&] {
         if (!peld::testing::focus_top_level(p.display(), "Peld GTK test field")) return false;
         gtk.send_line("focus field");
         return gtk.wait_for_new_line("FOCUSED field", 10s);
       },
       [&](const std::string& t) { return gtk.wait_for_line("TEXT:" + t, 15s); },
       [&] {
         gtk.wait_for_line("\x01", 50ms);
         for (auto it = gtk.lines().rbegin(); it != gtk.lines().rend(); ++it) {
           if (it->rfind("TEXT:", 0) == 0) return it->substr(5);
         }
         return std::string();
       },
       true, "Dictated into GTK."},
      // xterm copies nothing on Ctrl+C (it types ^C): the wand goes on with no selection.
      {"xterm",
       [&] { return term.focus(); },
       [&](const std::string& t) { return wait_until([&] { return term.output() == t; }, 15s); },
       [&] { return term.output(); }, false, ""},
  };

  std::size_t calls = 0;
  for (auto& t : targets) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(t.focus());
    const std::string dictated = "Dictated into " + t.name + ".";
    p.gw.set_script(answering(dictated));
    ASSERT_TRUE(p.hold_until_listening("Control_R"));
    ASSERT_TRUE(t.shows(dictated)) << p.log();
    EXPECT_TRUE(image_back());
    ++calls;

    if (t.selects) {
      p.key("Control_L", true);
      p.type("a");
      p.key("Control_L", false);
    }
    const std::string formal = "Formal " + t.name + ".";
    p.gw.set_script(answering(formal));
    ASSERT_TRUE(p.hold_until_listening("Alt_R"));
    const std::string after_wand = t.selects ? formal : dictated + "\x03" + formal;
    ASSERT_TRUE(t.shows(after_wand)) << p.log();
    ASSERT_TRUE(p.gw.wait_until([&](auto& c) { return c.size() == calls + 1 && c.back().finished; }, 5s));
    EXPECT_EQ(p.gw.calls().back().requests.front().start_request().selected_text(), t.selection);
    EXPECT_TRUE(image_back());
    ++calls;

    const auto answers = p.agent_answers();
    p.gw.set_script(answering("Agent answer for " + t.name + "."));
    ASSERT_TRUE(p.hold_until_listening("Caps_Lock"));
    p.caps_lock_off();
    ASSERT_TRUE(p.wait_for_log("Agent mode: emitting result to popup", 20s, answers + 1)) << p.log();
    EXPECT_TRUE(wait_until([&] { return p.viewable("Peld Response"); }, 10s));
    EXPECT_EQ(t.current(), after_wand) << "the agent's answer is not pasted";
    EXPECT_TRUE(image_back());
    ++calls;
  }
  EXPECT_EQ(p.gw.call_count(), calls);
  EXPECT_EQ(p.log_count("Failed to restore clipboard"), 0u) << p.log();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

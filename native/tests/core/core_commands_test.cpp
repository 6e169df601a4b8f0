/*
 * Runs the core commands by name through dispatch_command and compares their replies, log lines
 * and events with exact expected values. The helper call() turns the callback answer into a
 * blocking result, and the CoreCommands fixture registers the command bodies before each of its
 * tests and clears them afterwards. The settings the commands store are process-wide and outlive
 * the fixture, so test order matters. FakeOpener extends the fixture with a script found first on
 * PATH, so URL tests see exactly what would be launched. The speech tests call the functions
 * directly and use real child processes.
 */
#include "core/build_settings.h"
#include "core/commands.h"
#include "core/core_commands.h"
#include "core/prereq.h"
#include "core/settings.h"
#include "core/url_opener.h"

#include "support/log_capture.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <future>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program; spawn_sleeper passes the environment on to its
// child.
extern char** environ;

namespace {

using peld::commands::Json;
using namespace std::chrono_literals;

struct Reply {
  bool ok = false;
  Json value;
};

// Runs one command and waits for its answer (task commands answer from the runtime).
Reply call(peld::AppHandle& app, const std::string& name, const Json& payload = Json::object()) {
  // Shared with the callback, since an answer may still arrive after call() has timed out and
  // returned. A promise takes one value, so a command that answered twice would throw.
  auto reply = std::make_shared<std::promise<Reply>>();
  auto answer = reply->get_future();
  bool handled = peld::commands::dispatch_command(app, name, payload,
                                                  [reply](bool ok, const Json& v) { reply->set_value(Reply{ok, v}); });
  EXPECT_TRUE(handled) << name;
  // An unknown command is not waited for; the 30 seconds apply only to one that was accepted.
  if (!handled || answer.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << name << " did not answer";
    return Reply{};
  }
  return answer.get();
}

// A missing file gives empty text, which calls() relies on when the opener has never run.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class CoreCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from an empty table, so the test sees only the bodies registered on the next line.
    peld::commands::clear_bodies();
    peld::register_core_commands();
  }
  void TearDown() override { peld::commands::clear_bodies(); }
  peld::testing::FakeApp app;
};

// Kept first: the slots are process-wide and nothing empties them again.
TEST_F(CoreCommands, BeforeAnythingIsStoredTheSlotsAnswerTheirDefaults) {
  EXPECT_FALSE(peld::stored_language_settings().has_value());
  auto s = peld::current_language_settings();
  EXPECT_EQ(s.mode, "typing");
  EXPECT_EQ(s.input_lang, "en-US");
  EXPECT_EQ(s.output_lang, "");
  EXPECT_EQ(s.dictation_mode, "CHAT");
  EXPECT_TRUE(peld::wand_screenshot_enabled());
  // Both answer null until init_prereq_status has run; rechecking does not build a record by
  // itself.
  for (auto name : {"get_prereq_status", "recheck_prereq_status"}) {
    auto r = call(app, name);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null()) << name;
  }
}

TEST_F(CoreCommands, FixedAnswersAndTheirLogLines) {
  struct Case {
    std::string name;
    bool ok;
    Json want;
    std::vector<std::string> log;  // every message the call logs
  };
  const std::vector<Case> cases = {
      {"get_location_status", true, "unavailable", {}},
      {"get_location", false, "Location services not available on this platform", {}},
      {"request_location_permission", false, "Location services not available on this platform", {}},
      {"open_location_settings", false, "Not supported on this platform", {}},
      {"open_microphone_settings", false, "Not supported on this platform", {}},
      {"open_accessibility_settings", false, "Not supported on this platform", {}},
      {"open_screen_recording_settings", false, "Not supported on this platform", {}},
      {"check_mic_access", true, true, {"check_mic_access: bypassing pre-check (non-macOS)"}},
      {"request_mic_access", true, true, {}},
      {"is_hotkey_active", true, false, {}},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so messages from the previous command are not counted.
    peld::testing::LogCapture logs;
    for (int i = 0; i < 2; ++i) {  // the same answer every time
      auto r = call(app, c.name);
      EXPECT_EQ(r.ok, c.ok) << c.name;
      EXPECT_EQ(r.value, c.want) << c.name;
    }
    std::vector<std::string> want_log;
    // The command runs twice, so its expected lines are doubled: the one line of check_mic_access
    // must appear two times, and a command without lines must stay silent both times.
    for (int i = 0; i < 2; ++i) want_log.insert(want_log.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(logs.messages(), want_log) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.has("INFO", "peld", c.log[0])) << c.name;
    }
  }
}

TEST_F(CoreCommands, WandScreenshotSwitchIsKeptForTheWand) {
  peld::testing::LogCapture logs;
  auto r = call(app, "set_wand_screenshot_enabled", {{"enabled", false}});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  // The switch starts as true, so only a change to false proves that the command stored something.
  EXPECT_FALSE(peld::wand_screenshot_enabled());

  r = call(app, "set_wand_screenshot_enabled", {{"enabled", "true"}});
  EXPECT_FALSE(r.ok) << "a text is not a switch";
  // Still false: had the text "true" been accepted, the switch would have flipped here.
  EXPECT_FALSE(peld::wand_screenshot_enabled());

  r = call(app, "set_wand_screenshot_enabled", {{"enabled", true}});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(peld::wand_screenshot_enabled());
  // The rejected call in between must leave no line, so exactly two messages are expected.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Wand screenshot enabled: false", "Wand screenshot enabled: true"}));
  EXPECT_TRUE(logs.has("INFO", "peld", "Wand screenshot enabled: false"));
}

TEST_F(CoreCommands, LanguageSettingsAreReplacedWhole) {
  struct Case {
    Json payload;
    peld::LanguageSettings want;
    std::string log;
  };
  const std::vector<Case> cases = {
      {{{"mode", "typing"}, {"inputLang", "fr-FR"}, {"outputLang", ""}, {"dictationMode", "EMAIL"}},
       {"typing", "fr-FR", "", "EMAIL"},
       "Language settings updated: mode=typing, input=fr-FR, output=, dictation=EMAIL"},
      // No dictation mode: back to CHAT, nothing kept from the previous settings.
      {{{"mode", "translation"}, {"inputLang", "de-DE"}, {"outputLang", "en-US"}},
       {"translation", "de-DE", "en-US", "CHAT"},
       "Language settings updated: mode=translation, input=de-DE, output=en-US, dictation=CHAT"},
      {{{"mode", "typing"}, {"inputLang", "en-GB"}, {"outputLang", "x"}, {"dictationMode", "NOTES"}},
       {"typing", "en-GB", "x", "NOTES"},
       "Language settings updated: mode=typing, input=en-GB, output=x, dictation=NOTES"},
      {{{"mode", "typing"}, {"inputLang", "en-GB"}, {"outputLang", "x"}, {"dictationMode", nullptr}},
       {"typing", "en-GB", "x", "CHAT"},
       "Language settings updated: mode=typing, input=en-GB, output=x, dictation=CHAT"},
      // Empty texts are stored as they are, an empty dictation mode included.
      {{{"mode", ""}, {"inputLang", ""}, {"outputLang", ""}, {"dictationMode", ""}},
       {"", "", "", ""},
       "Language settings updated: mode=, input=, output=, dictation="},
  };
  for (const auto& c : cases) {
    peld::testing::LogCapture logs;
    auto r = call(app, "update_language_settings", c.payload);
    EXPECT_TRUE(r.ok) << c.payload.dump();
    EXPECT_TRUE(r.value.is_null());
    auto stored = peld::stored_language_settings();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->mode, c.want.mode);
    EXPECT_EQ(stored->input_lang, c.want.input_lang);
    EXPECT_EQ(stored->output_lang, c.want.output_lang);
    EXPECT_EQ(stored->dictation_mode, c.want.dictation_mode) << c.payload.dump();
    // The getter with defaults must hand back the stored value even when it is empty; CHAT is used
    // only while nothing is stored or the payload has no mode.
    EXPECT_EQ(peld::current_language_settings().dictation_mode, c.want.dictation_mode);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.log});
    EXPECT_TRUE(logs.has("INFO", "peld", c.log));
  }
  // A rejected call changes nothing.
  auto r = call(app, "update_language_settings", {{"mode", "typing"}, {"inputLang", 5}, {"outputLang", ""}});
  EXPECT_FALSE(r.ok);
  // The last case stored an empty dictation mode. The rejected payload names none, so storing it
  // would have put CHAT here.
  EXPECT_EQ(peld::stored_language_settings()->dictation_mode, "");
}

// ---- prerequisite status -------------------------------------------------------------------

class EnvVar {
 public:
  // Sets or unsets a variable for the lifetime of the object. The old value is copied before the
  // change, since getenv's pointer may not survive it.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  // Restores the old value, or unsets the variable if there was none. Guards for the same name
  // nest correctly because locals are destroyed in reverse order.
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  // Not copied, so the name must outlive the guard; the callers pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

std::string record_text(const std::string& gateway_url) {
  // The x delimiter is needed because the text contains a bracket followed by a quote, in "n/a
  // (linux)", which would end a plain raw string. The URL goes through Json to be quoted and
  // escaped.
  return R"x({"platform":"linux","wayland":false,"wl_clipboard":true,"ydotool":true,"ydotool_version":"n/a (linux)",)x"
         R"x("ydotool_daemon_ok":true,"input_group":true,"appindicator":true,"gateway_url":)x" +
         Json(gateway_url).dump() + "}";
}

TEST_F(CoreCommands, PrereqStatusRecordAndGatewayUrlRule) {
  struct Case {
    std::optional<std::string> env;
    std::string want_url;
  };
  const std::string fallback = peld::build::kDefaultGatewayUrl;
  // An empty value is kept, while bytes that are not valid UTF-8 count as unset. The two-byte
  // sequence c3 a4 is valid; c3 followed by a full stop breaks off early, and ed a0 80 would
  // encode the surrogate D800.
  const std::vector<Case> cases = {
      {std::nullopt, fallback},
      {"", ""},
      {"http://127.0.0.1:50051", "http://127.0.0.1:50051"},
      {"https://gateway.example.com/", "https://gateway.example.com/"},
      {"https://g\xc3\xa4teway.example", "https://g\xc3\xa4teway.example"},
      {"https://bad\xff\xfe.example", fallback},    // not UTF-8: as if unset
      {"https://bad\xc3.example", fallback},        // truncated sequence
      {"https://bad\xed\xa0\x80.example", fallback},  // surrogate
  };
  for (const auto& c : cases) {
    // Set before init_prereq_status, which is where the variable is read.
    EnvVar env("PELD_GATEWAY_URL", c.env);
    peld::testing::FakeApp fresh;
    peld::init_prereq_status(fresh);

    const auto want = record_text(c.want_url);
    auto events = fresh.events_named("prereq-status");
    ASSERT_EQ(events.size(), 1u);
    // Compared as parsed values, so key order plays no part; the replies below are compared as
    // text, where it does.
    EXPECT_EQ(events[0].payload, nlohmann::json::parse(want));

    // Asked again after the recheck, to show that rechecking left the record as it was.
    for (auto name : {"get_prereq_status", "recheck_prereq_status", "get_prereq_status"}) {
      auto r = call(fresh, name);
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.value.dump(), want) << name << " with " << c.env.value_or("(unset)");
    }
  }
}

TEST_F(CoreCommands, PrereqStatusRecordRequiresSetupToRebuildIt) {
  EnvVar first("PELD_GATEWAY_URL", "http://127.0.0.1:1");
  peld::init_prereq_status(app);
  // The change comes after the record was built, so the answer must still carry port 1.
  EnvVar second("PELD_GATEWAY_URL", "http://127.0.0.1:2");
  // Nothing is examined again by the commands.
  EXPECT_EQ(call(app, "recheck_prereq_status").value["gateway_url"], "http://127.0.0.1:1");
}

TEST(PrereqStatus, OptionalKeysAreWrittenLastOnlyWhenPresent) {
  auto s = peld::build_prereq_status();
  s.gateway_url = "u";
  EXPECT_EQ(peld::serialize_prereq_status(s).dump(), record_text("u"));
  // The nine keys that are written in any case; the macOS ones are left out while unset, not
  // written as null.
  EXPECT_EQ(peld::serialize_prereq_status(s).size(), 9u);
  s.macos_microphone = false;
  s.macos_accessibility = true;
  auto text = peld::serialize_prereq_status(s).dump();
  // Takes the closing brace off the base text and appends the two extra keys. They were set in the
  // opposite order, so the fixed output order is checked too.
  EXPECT_EQ(text, record_text("u").substr(0, record_text("u").size() - 1) +
                      R"(,"macos_accessibility":true,"macos_microphone":false})");
}

// ---- opening URLs ---------------------------------------------------------------------------

// A stand-in for xdg-open, first on PATH: records the number of arguments of every call and
// the arguments themselves (NUL-separated), then exits with FAKE_OPENER_EXIT.
class FakeOpener : public CoreCommands {
 protected:
  void SetUp() override {
    CoreCommands::SetUp();
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("peld-opener-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_ / "bin");
    auto script = dir_ / "bin" / "xdg-open";
    // The count goes on a line of its own and the arguments end in NUL, so that an argument with a
    // line break can still be told apart. When asked to sleep, the script first drops its output
    // streams, so a caller reading them is not held up by that.
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf '%s\\n' \"$#\" >> \"$FAKE_OPENER_DIR/calls\"\n"
                             "printf '%s\\0' \"$@\" >> \"$FAKE_OPENER_DIR/args\"\n"
                             "if [ -n \"$FAKE_OPENER_SLEEP\" ]; then exec >/dev/null 2>&1; sleep \"$FAKE_OPENER_SLEEP\"; fi\n"
                             "exit \"${FAKE_OPENER_EXIT:-0}\"\n";
    // Without the execute bit the search on PATH would pass over the script and might reach a real
    // xdg-open.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The old PATH stays behind the new entry because the script itself needs sleep. The guards
    // are built in place, since destroying a temporary one would put the old value back at once.
    path_.emplace("PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    dir_var_.emplace("FAKE_OPENER_DIR", dir_.string());
  }
  void TearDown() override {
    // The variables are restored before the directory goes, so PATH never names a removed folder
    // once the test is over.
    path_.reset();
    dir_var_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    CoreCommands::TearDown();
  }
  void reset_record() {
    std::filesystem::remove(dir_ / "calls");
    std::filesystem::remove(dir_ / "args");
  }
  // Arguments of each call, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream counts(slurp(dir_ / "calls"));
    std::string all = slurp(dir_ / "args");
    size_t pos = 0;
    int n;
    while (counts >> n) {
      std::vector<std::string> args;
      for (int i = 0; i < n; ++i) {
        auto end = all.find('\0', pos);
        args.push_back(all.substr(pos, end - pos));
        pos = end + 1;
      }
      out.push_back(args);
    }
    return out;
  }

  std::filesystem::path dir_;
  std::optional<EnvVar> path_, dir_var_;
};

TEST_F(FakeOpener, WebAndMailUrlsReachTheOpenerAsOneArgument) {
  // A file that would appear only if a shell ran one of the touch commands embedded in the URL
  // below.
  const std::string marker = (dir_ / "pwned").string();
  const std::vector<std::string> urls = {
      "https://example.com/",
      "http://127.0.0.1:8080/callback?code=a b&state=c",
      "HTTPS://EXAMPLE.COM/UPPER",
      "mailto:support@example.com?subject=Help%20me&body=it's \"broken\"",
      "https://example.com/?q=$(touch " + marker + ");`touch " + marker + "`|touch " + marker + " &x='\"",
      "https://example.com/line\nbreak\ttab",
      "https://example.com/-- --help",
  };
  for (const auto& url : urls) {
    reset_record();
    auto r = call(app, "open_url", {{"url", url}});
    EXPECT_TRUE(r.ok) << url << ": " << r.value.dump();
    EXPECT_TRUE(r.value.is_null());
    // One call with one argument, equal byte for byte: no splitting at blanks or line breaks and
    // no change of letter case.
    EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{url}})) << url;
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "no shell saw the URL";
}

TEST_F(FakeOpener, OtherSchemesNeverReachTheOpener) {
  // Includes near misses: httpx and http+unix would get past a check that only compares the first
  // letters, and a leading blank, colon or accented letter spoils an otherwise good scheme.
  // Entries without a scheme are refused, among them --help, which the opener could take for an
  // option.
  const std::vector<std::string> urls = {
      "file:///etc/passwd",
      "FILE:///etc/passwd",
      "javascript:alert(1)",
      "ms-settings:privacy-microphone",
      "peld://callback",
      "smb://host/share",
      "ftp://example.com/",
      "data:text/html,<script>1</script>",
      "vscode://file/x",
      "httpx://example.com",
      "http+unix://x",
      "",
      "example.com",
      "/etc/passwd",
      "--help",
      " https://example.com",
      "\xc3\xa9http://x",
      ":https://x",
  };
  for (const auto& url : urls) {
    reset_record();
    auto r = call(app, "open_url", {{"url", url}});
    EXPECT_FALSE(r.ok) << url;
    ASSERT_TRUE(r.value.is_string());
    EXPECT_EQ(r.value.get<std::string>().rfind("Failed to open URL: ", 0), 0u) << r.value;
    // Some reason has to follow the fixed prefix.
    EXPECT_GT(r.value.get<std::string>().size(), std::string("Failed to open URL: ").size());
    EXPECT_TRUE(calls().empty()) << url;
  }
}

TEST_F(FakeOpener, MissingOrNullUrlNeverReachesTheOpener) {
  for (const Json& payload : {Json::object(), Json{{"url", nullptr}}, Json{{"url", 7}}}) {
    auto r = call(app, "open_url", payload);
    EXPECT_FALSE(r.ok);
    // The complaint comes from reading the arguments, so it names the argument and the command and
    // lacks the "Failed to open URL" prefix.
    EXPECT_EQ(r.value.get<std::string>().rfind("invalid args `url` for command `open_url`: ", 0), 0u) << r.value;
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(FakeOpener, TheOpenersExitStatusDecides) {
  {
    EnvVar exit_code("FAKE_OPENER_EXIT", "3");
    auto r = call(app, "open_url", {{"url", "https://example.com/"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Failed to open URL: xdg-open exited with status 3");

    r = call(app, "open_mic_settings");
    EXPECT_FALSE(r.ok);
    // open_url puts its own prefix before the same text; this command passes it on unchanged.
    EXPECT_EQ(r.value, "xdg-open exited with status 3") << "the opener's text, with nothing added";
  }
  reset_record();
  auto r = call(app, "open_mic_settings");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  // This address is refused when it comes through open_url, but the command hands its own fixed
  // one straight to the opener.
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"ms-settings:privacy-microphone"}}));

  // No opener at all.
  std::filesystem::create_directories(dir_ / "empty");
  // PATH now holds only an empty directory, so the start itself fails and the system's error text
  // is reported instead of an exit status.
  EnvVar no_opener("PATH", (dir_ / "empty").string());
  r = call(app, "open_url", {{"url", "https://example.com/"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Failed to open URL: cannot start xdg-open: No such file or directory");
}

TEST_F(FakeOpener, AnOpenerThatStaysWithItsBrowserDoesNotHoldTheCaller) {
  EnvVar slow("FAKE_OPENER_SLEEP", "5");
  // The failing status would turn into an error if the caller waited for the end. With a 50 ms
  // limit against a 5 second sleep, nullopt shows that it did not.
  EnvVar exit_code("FAKE_OPENER_EXIT", "5");
  EXPECT_EQ(peld::run_url_opener("https://example.com/", 50ms), std::nullopt);
  // The opener is still running; its record shows up once its shell has started.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (calls().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"https://example.com/"}}));
}

// ---- speech output ------------------------------------------------------------------------------

pid_t spawn_sleeper() {
  pid_t pid = -1;
  // The 30 seconds outlast the test, yet the child ends by itself if it is never killed.
  const char* argv[] = {"sleep", "30", nullptr};
  EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return pid;
}

TEST(SpeechOutput, SpeakOnlyWarnsAndStopEndsWhateverRuns) {
  {
    peld::testing::LogCapture logs;
    peld::speak("hello");
    peld::stop_speaking_sync();
    // With no process recorded, stopping logs only its own call and tries to kill nothing.
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"TTS not available on this platform", "stop_speaking_sync called"}));
    EXPECT_TRUE(logs.has("WARN", "peld", "TTS not available on this platform"));
    EXPECT_TRUE(logs.has("INFO", "peld", "stop_speaking_sync called"));
  }
  {
    peld::testing::LogCapture logs;
    pid_t pid = spawn_sleeper();
    peld::TTS_PROCESS.pid = pid;
    peld::stop_speaking_sync();
    // The pid is cleared, so a second stop cannot signal an unrelated process that was given the
    // same number.
    EXPECT_FALSE(peld::TTS_PROCESS.pid.has_value());
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"stop_speaking_sync called",
                                                          "Killing TTS process (pid=" + std::to_string(pid) + ")",
                                                          "TTS process killed"}));
    // Signal 0 only tests whether the pid exists. A killed child that nobody waited for would
    // still be found, so -1 shows that it was reaped as well.
    EXPECT_EQ(::kill(pid, 0), -1) << "ended and reaped";
  }
  {
    peld::testing::LogCapture logs;
    // This child is killed and reaped before its pid is handed over, so the later kill finds no
    // such process.
    pid_t pid = spawn_sleeper();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    peld::TTS_PROCESS.pid = pid;
    peld::stop_speaking_sync();
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"stop_speaking_sync called",
                                                          "Killing TTS process (pid=" + std::to_string(pid) + ")",
                                                          "TTS process already exited: No such process"}));
    // A process that has ended by itself is a normal outcome, logged at debug level and not as a
    // warning.
    EXPECT_TRUE(logs.has("DEBUG", "peld", "TTS process already exited: No such process"));
  }
}

}  // namespace

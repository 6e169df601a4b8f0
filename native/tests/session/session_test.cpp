// The session controller against the fake gateway, with the desktop steps replaced by fakes:
// a microphone that produces numbered chunks, an in-memory clipboard, a scripted focus check.
#include "session/session.h"

#include "audio/capture.h"
#include "core/settings.h"
#include "agents/agents.h"
#include "core/commands.h"
#include "fake_gateway.h"
#include "gateway/local_tools.h"
#include "integrations/gateway_rest.h"
#include "integrations/integrations.h"
#include "hotkey/detector.h"
#include "platform/fake/fake_audio_host.h"
#include "support/fake_app.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "support/silent_server.h"
#include "userdata/entry_stores.h"
#include "userdata/history_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace peld;
using namespace peld::session;
using peld::testing::FakeApp;
using peld::testing::FakeGateway;
using peld::testing::FakeGatewayScript;
using peld::testing::run_task;
namespace gw_step = peld::testing::gw_step;

// Polls cond every 5 ms until it holds or the time is up. The call after the loop gives a
// condition that came true during the last sleep one more chance. cond may run many times and runs
// on the calling thread, so it should have no side effects and has to take the locks it needs
// itself.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// What the fake desktop saw.
struct Desk {
  // Guards the recorded chunks, the clipboard fields and the focus, which the fake services touch
  // while a session runs. The capture counters are atomic instead, so that a wait can poll them
  // without this lock.
  std::mutex m;
  std::vector<audio::PcmChunk> produced;  // every chunk the fake microphone captured
  std::vector<std::string> pasted;
  std::optional<std::string> clipboard;
  std::optional<std::string> selection;    // what a copy keystroke puts on the clipboard
  std::optional<std::string> copy_error;
  std::optional<std::string> paste_error;
  std::optional<std::string> mic_error;
  // An editable field by default, so a dictation whose test sets no focus of its own ends in a
  // paste and not in a popup.
  focus::FocusInfo focus{true, std::string("edit")};
  int key_resets = 0;
  std::atomic<int> captures_running{0};
  // This one only grows, while captures_running falls again when a capture ends. Read together
  // they tell "the new capture has not started yet" (1 started, 1 running) from "the old one has
  // ended" (2 started, 1 running).
  std::atomic<int> captures_started{0};

  // Returns a copy made under the lock, so a test can count or compare chunks while the microphone
  // thread goes on adding to them.
  std::vector<audio::PcmChunk> chunks() {
    std::lock_guard lk(m);
    return produced;
  }
};

// Puts fakes in place of the global session services, points the gateway address at a gateway
// inside the test and restores the saved services at the end. The desktop fakes share one Desk,
// and each holds its own reference to it, so a capture thread that leaves late still has a Desk to
// write to. The gateway address is different: it reads a member through this, and so may be called
// only while the fixture lives.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_session_state_for_tests();
    // Every test has a gateway of its own, so a channel cached by an earlier test could lead to a
    // server that has gone.
    run_task(peld::gateway::clear_gateway_channel_cache());
    run_task([]() -> Task<void> {
      auto g = co_await STOP_SENDER.mutex.lock();
      STOP_SENDER.sender.reset();
    }());
    audio::CAPTURING.store(false);
    app.add_window("bubble");
    app.add_window("main");
    // Copied before the first override, so that TearDown can put everything back. Tests also read
    // single values from it, as the slow-microphone test does with lock_polls.
    saved = session_services();
    auto& sv = session_services();
    sv.capture_audio = [d = desk](std::shared_ptr<Channel<audio::PcmChunk>> chunks,
                                  std::shared_ptr<Channel<std::string>>) -> std::optional<std::string> {
      if (d->mic_error) return d->mic_error;
      d->captures_running++;
      d->captures_started++;
      audio::CAPTURING.store(true);
      // There are two ways out. CAPTURING is one flag for the whole process, so when a newer
      // session has set it again, a stale capture can end only because its own channel was closed.
      for (std::uint32_t n = 0; audio::CAPTURING.load() && !chunks->closed(); ++n) {
        audio::PcmChunk c(640, 0);
        // The chunk's number goes into its first four bytes, lowest byte first: chunk 300 begins
        // with 0x2C 0x01 0x00 0x00. No two chunks are alike, so a lost, doubled or swapped one
        // makes the comparison with the sent audio fail.
        for (int i = 0; i < 4; ++i) c[i] = static_cast<std::uint8_t>((n >> (8 * i)) & 0xff);
        {
          std::lock_guard lk(d->m);
          // Recorded before it is sent, so a chunk that gets lost on its way still counts as
          // captured and is missed in the comparison.
          d->produced.push_back(c);
        }
        chunks->send(std::move(c));
        std::this_thread::sleep_for(20ms);
      }
      d->captures_running--;
      return std::nullopt;
    };
    sv.is_text_field = [d = desk] {
      std::lock_guard lk(d->m);
      return d->focus;
    };
    sv.paste = [d = desk](const std::string& text, std::optional<bool>) -> std::optional<std::string> {
      std::lock_guard lk(d->m);
      // A failing paste returns before the text is recorded, so pasted holds only texts that
      // arrived.
      if (d->paste_error) return d->paste_error;
      d->pasted.push_back(text);
      return std::nullopt;
    };
    sv.get_clipboard_text = [d = desk] {
      std::lock_guard lk(d->m);
      return d->clipboard;
    };
    sv.save_clipboard = [d = desk]() -> std::optional<platform::SelectionContent> {
      std::lock_guard lk(d->m);
      if (!d->clipboard) return std::nullopt;
      platform::SelectionContent c;
      c.text = d->clipboard;
      return c;
    };
    sv.restore_clipboard = [d = desk](const platform::SelectionContent& c) -> std::optional<std::string> {
      std::lock_guard lk(d->m);
      d->clipboard = c.text;
      return std::nullopt;
    };
    sv.clear_clipboard = [d = desk]() -> std::optional<std::string> {
      std::lock_guard lk(d->m);
      d->clipboard.reset();
      return std::nullopt;
    };
    sv.send_copy_keystroke = [d = desk]() -> std::optional<std::string> {
      std::lock_guard lk(d->m);
      if (d->copy_error) return d->copy_error;
      // With nothing selected the clipboard keeps what it had. The controller must not take that
      // old text for the selection, which is what the "nothing selected" row of the wand test
      // checks.
      if (d->selection) d->clipboard = d->selection;
      return std::nullopt;
    };
    sv.capture_screenshot = [] {
      inject::ScreenshotResult r;
      // Four bytes are enough, because the wand test looks only at the length that reaches the
      // gateway.
      r.jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
      return r;
    };
    sv.wand_screenshot_enabled = [] { return true; };
    sv.id_token = [](AppHandle&) -> Task<std::optional<std::string>> { co_return std::string("id-token-1"); };
    sv.gateway_url = [this] { return gw.url(); };
    sv.main_window_focused = [](AppHandle&) { return false; };
    sv.popup_monitor = [](AppHandle&) -> std::optional<MonitorArea> { return MonitorArea{0, 0, 1280, 720}; };
    sv.reset_pressed_keys = [d = desk] {
      std::lock_guard lk(d->m);
      d->key_resets++;
    };
    sv.min_listening = 300ms;
    // Even added together these are 7 s, well within the 15 s that wait_idle allows, so a session
    // without an answer still ends in time for its test.
    sv.answer_timeouts = {2s, 3s, 2s};
  }

  void TearDown() override {
    // Let every session of the test end before the next one starts.
    wait_until([] { return !session_active(); });
    // The flag is cleared after the session has ended, and the wait below then lets the microphone
    // thread leave its loop before the services are replaced.
    audio::CAPTURING.store(false);
    wait_until([this] { return desk->captures_running.load() == 0; });
    session_services() = saved;
  }

  // The text comes only after the stop has reached the gateway, so a session that is not stopped
  // goes on listening. The raw text travels beside the answer and may differ from it.
  static FakeGatewayScript answering(std::string text, std::string raw = {}) {
    return FakeGatewayScript{.steps = {gw_step::wait_stop(), gw_step::llm_chunk(std::move(text), std::move(raw)),
                                       gw_step::event(9)}};
  }

  // Returns the events in order of arrival, with a state change written as "state:" and its value.
  // The argument is a plain switch: any non-empty string, whatever it says, leaves out everything
  // but the state changes.
  std::vector<std::string> event_names(std::string_view only_state = {}) {
    std::vector<std::string> out;
    for (auto& e : app.events()) {
      if (e.name == "state-changed") {
        out.push_back("state:" + e.payload.get<std::string>());
      } else if (only_state.empty()) {
        out.push_back(e.name);
      }
    }
    return out;
  }

  // The count-th "idle", and the clean-up that announced it finished: the lock is freed after
  // the announcement, so a test that starts the next session or reads what the clean-up left
  // would otherwise race the ending one.
  bool wait_idle(std::size_t count = 1, std::chrono::milliseconds t = 15s) {
    return wait_until(
        [&] {
          std::size_t n = 0;
          // Counts every "idle" since the events were last cleared. A test that runs a second
          // session without clearing them has to wait for a count of 2, or the first session's
          // "idle" would satisfy it at once.
          for (auto& e : app.events_named("state-changed")) n += e.payload == "idle";
          return n >= count && !session_active();
        },
        t);
  }

  // Picks the audio out of a call in the order it was sent, passing over the start and stop
  // requests, so that it can be compared directly with Desk::chunks().
  std::vector<audio::PcmChunk> sent_audio(const peld::testing::RecordedCall& call) {
    std::vector<audio::PcmChunk> out;
    for (auto& r : call.requests) {
      if (r.has_audio_chunk()) out.emplace_back(r.audio_chunk().data().begin(), r.audio_chunk().data().end());
    }
    return out;
  }

  std::shared_ptr<Desk> desk = std::make_shared<Desk>();
  FakeGateway gw{answering("hello world")};
  FakeApp app;
  SessionServices saved;
};

TEST_F(Session, ADictationStreamsEveryCapturedChunkAndPastesTheExpandedAnswer) {
  ASSERT_TRUE(userdata::upsert_snippet_entry(app, std::nullopt, "my sig", "Best, Ann").ok());
  ASSERT_TRUE(userdata::upsert_dictionary_entry(app, std::nullopt, "Peld").ok());
  // The answer ends with the snippet's trigger, so the pasted text has to read "hello world Best,
  // Ann". The raw text ends differently, which shows which of the two each output was taken from.
  gw.set_script(answering("hello world my sig", "hello world my sig raw"));
  peld::testing::LogCapture logs;

  // An empty result means that the start was accepted, not that the session is over: it runs on by
  // itself until the stop below.
  ASSERT_FALSE(run_task(begin_voice_session(app)).has_value());
  ASSERT_TRUE(wait_until([&] { return desk->chunks().size() >= 40; }));  // ~0.8 s of speech
  run_task(request_stop_session(active_session_id()));
  ASSERT_TRUE(wait_idle());
  // The clean-up logs its end after freeing the lock, which is all wait_idle waits for.
  ASSERT_TRUE(wait_until([&] { return logs.has("INFO", "peld", "Session cleaned up"); }));

  auto calls = gw.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.authorization, "id-token-1");
  ASSERT_TRUE(call.requests.front().has_start_request());
  const auto& start = call.requests.front().start_request();
  EXPECT_EQ(start.mode(), "CHAT");
  EXPECT_EQ(start.input_language(), "en-US");
  EXPECT_FALSE(start.is_wand());
  ASSERT_EQ(start.dictionary_words_size(), 1);
  EXPECT_EQ(start.dictionary_words(0), "Peld");
  EXPECT_TRUE(call.requests.back().has_stop_request());
  // Every chunk the microphone produced went up, in order, before the stop: the ones held
  // while connecting, the live ones, and the tail captured around the release.
  EXPECT_EQ(sent_audio(call), desk->chunks());
  for (std::size_t i = 0; i < call.requests.size(); ++i) {
    if (call.requests[i].has_audio_chunk()) {
      // The start request is at index 0, so the chunk at index 1 has sequence 0 and the one at
      // index i has i - 1. Any other message between the chunks would break this.
      EXPECT_EQ(call.requests[i].audio_chunk().sequence(), i - 1);
    }
  }

  EXPECT_EQ(desk->pasted, std::vector<std::string>{"hello world Best, Ann"});
  auto history = userdata::load_history(app);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, "hello world Best, Ann");
  EXPECT_EQ(history[0].mode, "dictation");
  EXPECT_FALSE(history[0].input.has_value()) << "a dictation keeps no raw input";
  EXPECT_EQ(take_pending_final_text(), "hello world my sig") << "the slot holds the answer as delivered";
  // Taking the text empties the slot, so a second call finds nothing.
  EXPECT_EQ(take_pending_final_text(), std::nullopt);

  EXPECT_EQ(event_names("states"), (std::vector<std::string>{"state:connecting", "state:listening", "state:processing",
                                                             "state:injecting", "state:idle"}));
  auto names = event_names();
  // Gives the place of the first event with that name. A missing name gives the length of the
  // list, so a comparison fails when its left side is missing; result-text and the idle state are
  // also checked on their own.
  auto pos = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("injection-success"), pos("result-text"));
  EXPECT_LT(pos("result-text"), pos("state:idle"));
  EXPECT_EQ(app.events_named("result-text").at(0).payload, "hello world Best, Ann");
  EXPECT_FALSE(session_active());
  EXPECT_FALSE(audio::CAPTURING.load());
  EXPECT_EQ(desk->key_resets, 1);
  for (auto line : {"Starting voice session", "Audio capture started (buffering during gateway connect)",
                    "Gateway connected and audio flushed - session fully active", "Stop signal received",
                    "Final text stored for retrieval: hello world my sig",
                    "Raw text stored for history: hello world my sig raw", "Text injection complete",
                    "Session cleaned up"}) {
    EXPECT_TRUE(logs.has("INFO", "peld", line)) << line;
  }
}

TEST_F(Session, AReleaseBeforeTheLaunchIsForwardedAndTheMinimumListeningTimeHolds) {
  peld::testing::LogCapture logs;
  // Reserves the id under which the coming session will run, so that a stop can name it before it
  // starts.
  SessionId id = take_start_id();
  run_task(request_stop_session(id));  // the key came up before the start got anywhere
  auto began = Clock::now();
  ASSERT_FALSE(run_task(begin_voice_session(app, id)).has_value());
  ASSERT_TRUE(wait_idle());
  // The stop is already waiting when the session registers, so the minimum listening time of 300
  // ms is what keeps the recording open. The clock starts before the session does, so the measured
  // time cannot be shorter than that.
  EXPECT_GE(Clock::now() - began, session_services().min_listening);
  EXPECT_TRUE(logs.has("INFO", "peld", "Forwarding deferred stop signal to session"));
  auto text = logs.text();
  EXPECT_NE(text.find("Stop signal received after "), std::string::npos);
  auto calls = gw.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(sent_audio(calls[0]), desk->chunks());
  EXPECT_EQ(desk->pasted.size(), 1u);
}

TEST_F(Session, AStopLeftOverFromAnEndedSessionDoesNotCutTheNextOneShort) {
  ASSERT_FALSE(run_task(begin_voice_session(app)).has_value());
  SessionId first = active_session_id();
  run_task(request_stop_session(first));
  ASSERT_TRUE(wait_idle());
  run_task(request_stop_session(first));  // a second stop for it (the tray, a late release)

  ASSERT_FALSE(run_task(begin_voice_session(app)).has_value());
  SessionId second = active_session_id();
  // 300 ms of minimum listening and 400 ms more: a stop wrongly carried over from the first
  // session would have ended this one by now.
  std::this_thread::sleep_for(session_services().min_listening + 400ms);
  EXPECT_EQ(active_session_id(), second) << "still listening while its key is held";
  EXPECT_EQ(app.events_named("state-changed").back().payload, "listening");
  run_task(request_stop_session(second));
  ASSERT_TRUE(wait_idle(2));
}

TEST_F(Session, SessionsWithoutAnAnswer) {
  struct Case {
    const char* name;
    SessionKind kind;
    FakeGatewayScript script;
    bool agent_error;
  };
  std::vector<Case> cases = {
      {"dictation, gateway never answers", SessionKind::Dictation, FakeGatewayScript{.steps = {gw_step::wait_stop()}},
       false},
      {"agent, gateway never answers", SessionKind::Agent, FakeGatewayScript{.steps = {gw_step::wait_stop()}}, true},
      {"dictation, completion without text", SessionKind::Dictation,
       FakeGatewayScript{.steps = {gw_step::wait_stop(), gw_step::event(9)}}, false},
  };
  // Short waits keep the rows with a silent gateway quick. TearDown restores the saved values.
  session_services().answer_timeouts = {500ms, 500ms, 500ms};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // wait_idle counts from the last clearing, so without this the previous row's "idle" would end
    // the wait at once.
    app.clear_events();
    gw.set_script(c.script);
    auto begin = c.kind == SessionKind::Agent ? begin_agent_session(app) : begin_voice_session(app);
    ASSERT_FALSE(run_task(std::move(begin)).has_value());
    // Some speech has been captured before the stop, so the missing answer cannot be put down to
    // an empty recording.
    ASSERT_TRUE(wait_until([&] { return desk->chunks().size() >= 5; }));
    run_task(request_stop_session(active_session_id()));
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(desk->pasted.empty());
    EXPECT_TRUE(userdata::load_history(app).empty());
    EXPECT_TRUE(app.events_named("result-text").empty());
    EXPECT_EQ(app.events_named("agent-error").size(), c.agent_error ? 1u : 0u);
    if (c.agent_error) {
      EXPECT_EQ(app.events_named("agent-error")[0].payload, "No response received");
    }
  }
}

TEST_F(Session, AnUnreachableGatewayEndsTheSessionWithItsErrorAndStopsTheMicrophone) {
  // The start below still succeeds: the failed connection is reported later, as a gateway-error
  // event, after the microphone may already have started.
  gw.stop();
  ASSERT_FALSE(run_task(begin_voice_session(app)).has_value());
  ASSERT_TRUE(wait_idle());
  auto errors = app.events_named("gateway-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(errors[0].payload.get<std::string>().empty());
  EXPECT_TRUE(app.events_named("state-changed").size() >= 3u);
  EXPECT_TRUE(wait_until([&] { return desk->captures_running.load() == 0; }));
  EXPECT_TRUE(desk->pasted.empty());
}

TEST_F(Session, WhereTheAnswerGoes) {
  struct Case {
    const char* name;
    SessionKind kind;
    int editable;      // 1 yes, 0 no, -1 undetermined
    const char* role;  // nullptr: none
    bool main_focused;
    const char* paste_error;  // nullptr: the paste works
    bool pasted;
    const char* popup_mode;  // nullptr: no popup
  };
  const Case cases[] = {
      {"editable field", SessionKind::Dictation, 1, "edit", false, nullptr, true, nullptr},
      {"undetermined focus", SessionKind::Dictation, -1, nullptr, false, nullptr, true, nullptr},
      {"no editable field", SessionKind::Dictation, 0, "button", false, nullptr, false, "dictation"},
      {"dashboard focused", SessionKind::Dictation, 1, "edit", true, nullptr, false, nullptr},
      {"paste fails", SessionKind::Dictation, 1, "edit", false, "Failed to paste: no target", false, "dictation"},
      {"agent", SessionKind::Agent, 1, "edit", false, nullptr, false, "agent"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.clear_events();
    // Removes the popup of the previous row, so that the lookup further down can find only one
    // that this row opened.
    app.remove_window("response-popup");
    {
      std::lock_guard lk(desk->m);
      // Clears both focus fields first. For the value -1 editable then stays unset, and the table
      // expects such an undetermined focus to be treated like an editable field: the text is
      // pasted.
      desk->focus = {};
      if (c.editable >= 0) desk->focus.editable = c.editable == 1;
      if (c.role) desk->focus.role = c.role;
      desk->paste_error.reset();
      if (c.paste_error) desk->paste_error = c.paste_error;
      desk->pasted.clear();
    }
    // The row is captured by copy, because the service stays installed until TearDown, when the
    // table has already gone.
    session_services().main_window_focused = [c](AppHandle&) { return c.main_focused; };
    gw.set_script(answering("the answer", "the raw"));
    auto begin = c.kind == SessionKind::Agent ? begin_agent_session(app) : begin_voice_session(app);
    ASSERT_FALSE(run_task(std::move(begin)).has_value());
    run_task(request_stop_session(active_session_id()));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(desk->pasted.size(), c.pasted ? 1u : 0u);
    auto popup = std::dynamic_pointer_cast<peld::testing::FakeWindow>(app.window("response-popup"));
    if (c.popup_mode) {
      ASSERT_TRUE(popup);
      EXPECT_EQ(popup->options.url, std::string("response.html?mode=") + c.popup_mode);
      // The monitor's 1280 less the popup's 420 and a margin of 16 gives x = 844.
      EXPECT_EQ(popup->options.x, 1280 - 420 - 16);
      EXPECT_EQ(popup->options.y, 40);
      EXPECT_EQ(popup->options.height, c.kind == SessionKind::Agent ? 360 : 380);
    } else {
      EXPECT_FALSE(popup);
    }
    // The answer is announced once in every row, also when it was pasted, shown in a popup or
    // could not be pasted.
    ASSERT_EQ(app.events_named("result-text").size(), 1u);
    EXPECT_EQ(app.events_named("result-text")[0].payload, "the answer");
    EXPECT_EQ(app.events_named("injection-error").size(), c.paste_error ? 1u : 0u);
    EXPECT_EQ(app.events_named("agent-result").size(), c.kind == SessionKind::Agent ? 1u : 0u);
    auto history = userdata::load_history(app);
    ASSERT_FALSE(history.empty());
    // The history is shared by all rows, and index 0 is the newest entry: the agent row, which
    // comes last, finds its own mode there and not that of the first dictation.
    EXPECT_EQ(history[0].mode, c.kind == SessionKind::Agent ? "agent" : "dictation");
    EXPECT_EQ(history[0].input, c.kind == SessionKind::Agent ? std::optional<std::string>("the raw") : std::nullopt);
  }
}

TEST_F(Session, ANewStartCancelsTheAnswerWaitOfTheRunningSession) {
  gw.set_script(FakeGatewayScript{.steps = {gw_step::wait_stop()}});  // never answers
  // These waits are far longer than the 2 s allowed to the second start below, so a quick start
  // can be explained only by a cancelled wait.
  session_services().answer_timeouts = {20s, 20s, 20s};
  peld::testing::LogCapture logs;
  ASSERT_FALSE(run_task(begin_voice_session(app)).has_value());
  run_task(request_stop_session(active_session_id()));
  ASSERT_TRUE(wait_until([&] { return app.events_named("state-changed").back().payload == "processing"; }));
  // "processing" is announced before the session waits for its answer; the pause gives it time to
  // get there, so that there is a wait to cancel.
  std::this_thread::sleep_for(100ms);
  auto began = Clock::now();
  // The first call has already begun with the silent script, so the new one serves the second
  // session.
  gw.set_script(answering("second"));
  ASSERT_FALSE(run_task(begin_voice_session(app)).has_value());
  EXPECT_LT(Clock::now() - began, 2s);
  EXPECT_TRUE(logs.has("INFO", "peld", "Session already active - cancelling"));
  EXPECT_TRUE(logs.has("INFO", "peld", "LLM wait cancelled by new session request"));
  // Cancelling has to be enough for a session that waits for its answer. The forced clean-up is
  // for one that does not give way, as in the next test.
  EXPECT_FALSE(logs.has("WARN", "peld", "Force-cleaning stale session"));
  run_task(request_stop_session(active_session_id()));
  ASSERT_TRUE(wait_idle(2));
  EXPECT_EQ(desk->pasted, std::vector<std::string>{"second"});
}

TEST_F(Session, AStuckSessionIsCleanedUpByForceWithoutTouchingTheNewOne) {
  peld::testing::LogCapture logs;
  ASSERT_FALSE(run_task(begin_voice_session(app)).has_value());
  SessionId first = active_session_id();
  // The first session is listening and gets no stop, so it has no answer wait that a cancel could
  // cut short. The second start therefore has to take the lock from it by force.
  ASSERT_TRUE(wait_until([&] { return app.events_named("state-changed").back().payload == "listening"; }));
  std::this_thread::sleep_for(200ms);

  SessionId second = take_start_id();  // the new key press
  ASSERT_FALSE(run_task(begin_voice_session(app, second)).has_value());
  EXPECT_TRUE(logs.has("WARN", "peld", "Force-cleaning stale session"));
  EXPECT_EQ(active_session_id(), second);
  EXPECT_NE(first, second);
  EXPECT_EQ(desk->key_resets, 0) << "the new session's key is held: no release may be sent for it";

  // The old task leaves without a word and without its microphone; the new one keeps its
  // own microphone and its stop.
  // Both captures have started (the new one's thread may start after the stale one ended, or
  // before) and one of them has ended: the stale one, since nothing stops the new one.
  EXPECT_TRUE(wait_until([&] { return desk->captures_started.load() == 2 && desk->captures_running.load() == 1; }))
      << "the stale capture still runs";
  const std::string stale_gone = "Session " + std::to_string(first) + " ended after a newer session took over";
  ASSERT_TRUE(wait_until([&] { return logs.has("INFO", "peld", stale_gone); })) << logs.text();
  EXPECT_EQ(active_session_id(), second);
  EXPECT_TRUE(audio::CAPTURING.load());
  EXPECT_EQ(desk->captures_running.load(), 1);
  EXPECT_EQ(app.events_named("state-changed").back().payload, "listening");
  run_task(request_stop_session(second));
  ASSERT_TRUE(wait_idle(2));
  EXPECT_EQ(desk->pasted, std::vector<std::string>{"hello world"});
  // One entry, from the second session: the one that was pushed aside stores nothing.
  EXPECT_EQ(userdata::load_history(app).size(), 1u);
}

// The real capture over a device that takes its time to open: the session that asked for it
// ends meanwhile, because its gateway cannot be reached or because a newer session cleaned
// it up by force. The device must be closed again once it opens, and nothing it records may
// pile up anywhere.
TEST_F(Session, ASessionThatEndsWhileItsMicrophoneOpensLeavesNoStreamRunning) {
  struct Case {
    const char* name;
    bool superseded;  // else: the gateway is unreachable
  };
  for (const Case c : {Case{"gateway unreachable", false}, Case{"superseded", true}}) {
    SCOPED_TRACE(c.name);
    reset_session_state_for_tests();
    app.clear_events();
    std::vector<std::shared_ptr<platform::fake::FakeAudioHost>> hosts;
    std::mutex hosts_m;
    std::atomic<int> running{0};
    // The lambda refers to variables of this loop pass. Each pass therefore waits until running is
    // back at 0 before it ends; a capture still inside would otherwise use variables that no
    // longer exist.
    session_services().capture_audio = [&](std::shared_ptr<Channel<audio::PcmChunk>> chunks,
                                          std::shared_ptr<Channel<std::string>> errors) {
      auto host = std::make_shared<platform::fake::FakeAudioHost>();
      {
        std::lock_guard lk(hosts_m);
        // The first session's device is the slow one.
        if (hosts.empty()) host->open_delay = 600ms;
        hosts.push_back(host);
      }
      running++;
      // capture_audio returns only when the capture is over, so running counts the captures still
      // under way, including one whose device is still opening.
      auto r = audio::capture_audio(*host, std::move(chunks), std::move(errors));
      running--;
      return r;
    };
    auto host = [&](std::size_t i) {
      std::lock_guard lk(hosts_m);
      // Returns null until capture number i has created its device, so that a wait can poll for
      // it.
      return i < hosts.size() ? hosts[i] : nullptr;
    };
    if (c.superseded) {
      // Keeps the newer start's wait for the held lock short. The first device takes 600 ms to
      // open, and the take-over has to come within that time for this case to be tested.
      session_services().lock_polls = 3;
    } else {
      gw.stop();
    }

    ASSERT_FALSE(run_task(begin_voice_session(app)).has_value());
    if (c.superseded) {
      // The slow device goes to whichever capture comes first, so the second session must not
      // start before the first one has its device.
      ASSERT_TRUE(wait_until([&] { return host(0) != nullptr; }));
      ASSERT_FALSE(run_task(begin_voice_session(app)).has_value());
      ASSERT_TRUE(wait_until([&] { return host(1) && host(1)->stream->is_started(); }));
    } else {
      ASSERT_TRUE(wait_idle());
    }

    // The slow device opens after its session has gone: it is closed again at once, and what
    // it would record goes nowhere.
    ASSERT_TRUE(wait_until([&] { return host(0)->stream->is_closed(); })) << "the stale stream is still open";
    const std::int16_t samples[480] = {};
    host(0)->stream->push_i16(samples);
    EXPECT_FALSE(host(0)->stream->is_started());

    if (c.superseded) {
      // The newer session's microphone runs on and ends with it.
      EXPECT_TRUE(host(1)->stream->is_started());
      EXPECT_EQ(running.load(), 1);
      run_task(request_stop_session(active_session_id()));
      ASSERT_TRUE(wait_until([&] { return !session_active(); }));
      EXPECT_TRUE(wait_until([&] { return host(1)->stream->is_closed(); }));
    }
    EXPECT_TRUE(wait_until([&] { return running.load() == 0; }));
    // The next row needs a gateway that answers.
    if (!c.superseded) gw.start();
    session_services().lock_polls = saved.lock_polls;
    wait_until([] { return !session_active(); });
  }
}

TEST_F(Session, TheWandSendsTheSelectionAndScreenshotAndPutsTheClipboardBack) {
  struct Case {
    const char* name;
    const char* clipboard_before;  // nullptr: no text
    const char* selection;         // nullptr: nothing selected
    const char* copy_error;        // nullptr: the copy works
    bool screenshots;
    const char* expected_selection;
  };
  const Case cases[] = {
      {"selection", "user's own text", "selected words", nullptr, true, "selected words"},
      {"nothing selected", "user's own text", nullptr, nullptr, true, ""},
      {"copy fails", "user's own text", "selected words", "Failed to simulate copy: no display", true, ""},
      {"screenshot switched off", nullptr, "x", nullptr, false, "x"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.clear_events();
    {
      std::lock_guard lk(desk->m);
      desk->clipboard.reset();
      desk->selection.reset();
      desk->copy_error.reset();
      if (c.clipboard_before) desk->clipboard = c.clipboard_before;
      if (c.selection) desk->selection = c.selection;
      if (c.copy_error) desk->copy_error = c.copy_error;
    }
    session_services().wand_screenshot_enabled = [&c] { return c.screenshots; };
    // The gateway keeps the calls of earlier rows, so this row's call is the last one and the
    // total has to grow by exactly one.
    auto before = gw.call_count();
    gw.set_script(answering("rewritten", "make it shorter"));
    ASSERT_FALSE(run_task(begin_wand_session(app)).has_value());
    // A wand session begins with "capturing", not with "connecting" as a dictation does.
    EXPECT_EQ(app.events_named("state-changed").at(0).payload, "capturing");
    run_task(request_stop_session(active_session_id()));
    ASSERT_TRUE(wait_idle());
    auto calls = gw.calls();
    ASSERT_EQ(calls.size(), before + 1);
    const auto& start = calls.back().requests.front().start_request();
    EXPECT_TRUE(start.is_wand());
    EXPECT_EQ(start.mode(), "WAND");
    EXPECT_EQ(start.selected_text(), c.expected_selection);
    EXPECT_EQ(start.screenshot_jpeg().size(), c.screenshots ? 4u : 0u);
    {
      std::lock_guard lk(desk->m);
      // Checked only where there was text before the session; the last row starts with an empty
      // clipboard and makes no claim about what is left on it.
      if (c.clipboard_before) {
        EXPECT_EQ(desk->clipboard, std::string(c.clipboard_before));
      }
    }
    EXPECT_EQ(sent_audio(calls.back()).size() > 0, true);
    auto history = userdata::load_history(app);
    EXPECT_EQ(history.at(0).mode, "command");
    EXPECT_EQ(history.at(0).input, "make it shorter");
  }
}

TEST(WandContext, TruncatesOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t expected;
  };
  std::string e_acute = "\xC3\xA9";
  // The limit counts bytes, and the accented letter takes two. After 3999 letters it would fill
  // bytes 4000 and 4001, so a cut at 4000 would split it and the result stops at 3999. After 3998
  // letters it ends exactly at byte 4000 and is kept, and only the "b" is dropped.
  std::vector<Case> cases = {
      {std::string(4000, 'a'), 4000},
      {std::string(5000, 'a'), 4000},
      {std::string(3999, 'a') + e_acute, 3999},
      {std::string(3998, 'a') + e_acute + "b", 4000},
      {"", 0},
  };
  for (auto& c : cases) {
    auto out = truncate_wand_context(c.text, 4000);
    EXPECT_EQ(out.size(), c.expected);
    EXPECT_EQ(out, c.text.substr(0, c.expected));
  }
}

TEST_F(Session, InjectionFocusDelayAndHintsAreConsumedOnce) {
  peld::testing::LogCapture logs;
  set_terminal_hint(true);
  // The text is taken to have been in processing for 10 ms. That is more than the 5 ms the delay
  // asks for, as the second injection's log line shows, so the first one need not sleep.
  set_processing_started_at(Clock::now() - 10ms);
  // Starts with a value that neither injection should pass on (true for the first, none for the
  // second), so a paste that was not called cannot look like a correct one.
  std::optional<bool> hint_seen = false;
  session_services().paste = [&](const std::string&, std::optional<bool> hint) -> std::optional<std::string> {
    hint_seen = hint;
    return std::nullopt;
  };
  EXPECT_TRUE(run_task(perform_injection(app, "one")));
  EXPECT_EQ(hint_seen, true);
  // At least the 10 ms set above have passed; a loaded machine may add a few more.
  auto messages = logs.messages();
  auto elapsed_line = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("Focus delay: ") && m.ends_with("ms already elapsed, no additional sleep needed");
  });
  ASSERT_NE(elapsed_line, messages.end());
  // stoi reads the digits after the prefix and stops at "ms".
  EXPECT_GE(std::stoi(elapsed_line->substr(std::string_view("Focus delay: ").size())), 10) << *elapsed_line;
  auto bubble = std::dynamic_pointer_cast<peld::testing::FakeWindow>(app.window("bubble"));
  EXPECT_TRUE(bubble->ops().empty()) << "the bubble is left alone right after processing";

  // The first injection used up both the hint and the start time. This one therefore passes no
  // hint, counts 0 ms as elapsed, sleeps the full 5 ms and hides the bubble.
  EXPECT_TRUE(run_task(perform_injection(app, "two")));
  EXPECT_EQ(hint_seen, std::nullopt);
  EXPECT_TRUE(logs.has("DEBUG", "peld", "Focus delay: 0ms elapsed, sleeping 5ms more"));
  EXPECT_EQ(bubble->ops(), std::vector<std::string>{"hide"});

  session_services().paste = [](const std::string&, std::optional<bool>) -> std::optional<std::string> {
    // An exception from the paste has to end as a false result and an injection-error event; it
    // must not leave perform_injection.
    throw std::runtime_error("boom");
  };
  EXPECT_FALSE(run_task(perform_injection(app, "three")));
  EXPECT_EQ(app.events_named("injection-error").back().payload, "Internal error");
  EXPECT_TRUE(logs.has("ERROR", "peld", "Injection thread panicked: boom"));
}

// A window shell that answers nothing until the test lets it.
class StuckShellApp : public FakeApp {
 public:
  // Blocks every caller until open() has been called and then answers like FakeApp. The gate's
  // lock is given up before the real lookup, so that callers do not queue behind one another. Once
  // open, the gate stays open.
  std::shared_ptr<Window> window(std::string_view label) override {
    std::unique_lock lk(gate_m_);
    gate_cv_.wait(lk, [&] { return open_; });
    lk.unlock();
    return FakeApp::window(label);
  }
  void open() {
    std::lock_guard lk(gate_m_);
    open_ = true;
    gate_cv_.notify_all();
  }

 private:
  std::mutex gate_m_;
  std::condition_variable gate_cv_;
  bool open_ = false;
};

// The key press asks for the microphone before it waits for the window shell (the bubble, the
// popup): the audio server takes long enough on its own to deliver its first buffer. (Only
// a start after a popup was opened must ask the shell first, to close it; the agent's answer
// opens one, so the agent comes last.)
TEST_F(Session, EveryStartOpensTheMicrophoneBeforeWaitingForTheWindowShell) {
  struct Case {
    const char* name;
    std::function<Task<std::optional<std::string>>(AppHandle&)> begin;
  };
  const Case cases[] = {
      {"dictation", [](AppHandle& a) { return begin_voice_session(a); }},
      {"wand", [](AppHandle& a) { return begin_wand_session(a); }},
      {"agent", [](AppHandle& a) { return begin_agent_session(a); }},
  };
  // A list does not move its elements when it grows. The shells hold a mutex and could not be
  // moved, and the last steps of an earlier session may still refer to its shell.
  std::list<StuckShellApp> shells;  // each outlives its session's last steps
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StuckShellApp& shell = shells.emplace_back();
    shell.add_window("bubble");
    std::atomic<bool> started{false};
    // Spawned, because the start waits at the closed gate and run_task would not return before
    // open() is called. The coroutine takes what it uses as parameters: captures would belong to
    // the temporary lambda, which is gone at the end of this statement, while the coroutine still
    // runs.
    spawn([](const Case& c, StuckShellApp& shell, std::atomic<bool>& started) -> Task<void> {
      co_await c.begin(shell);
      started = true;
    }(c, shell, started));
    // The gate is still closed here, so a running capture proves that the microphone did not wait
    // for a window.
    EXPECT_TRUE(wait_until([&] { return desk->captures_running.load() == 1; })) << "the microphone waits for the shell";
    EXPECT_FALSE(started.load());
    shell.open();
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    run_task(request_stop_session(active_session_id()));
    // Also waits for the capture to end, since the next row expects the number of running captures
    // to rise from 0 to 1.
    ASSERT_TRUE(wait_until([&] { return !session_active() && desk->captures_running.load() == 0; }));
  }
}

// Whatever the start, an open popup is closed first; no popup is left open by a start.
TEST_F(Session, EveryStartClosesAnOpenPopupFirst) {
  struct Case {
    const char* name;
    std::function<Task<std::optional<std::string>>(AppHandle&)> begin;
  };
  const Case cases[] = {
      {"dictation", [](AppHandle& a) { return begin_voice_session(a); }},
      {"agent", [](AppHandle& a) { return begin_agent_session(a); }},
      {"wand", [](AppHandle& a) { return begin_wand_session(a); }},
      {"dictation again, the popup closed by its page", [](AppHandle& a) { return begin_voice_session(a); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    show_response_popup(app, "dictation");
    auto popup = std::dynamic_pointer_cast<peld::testing::FakeWindow>(app.window("response-popup"));
    ASSERT_TRUE(popup);
    // The last row is picked out by the end of its name. Its first popup is closed the way its
    // page does it and a second one is opened, which the start must then close in turn.
    if (std::string_view(c.name).ends_with("by its page")) {
      run_task(close_response_popup(app));
      ASSERT_TRUE(wait_until([&] { return popup->closed(); }));
      show_response_popup(app, "command");
      popup = std::dynamic_pointer_cast<peld::testing::FakeWindow>(app.window("response-popup"));
      ASSERT_TRUE(popup);
    }
    ASSERT_FALSE(run_task(c.begin(app)).has_value());
    // Checked as soon as the start returns and before the stop, so the session's own outcome
    // cannot have closed it.
    EXPECT_TRUE(popup->closed());
    run_task(request_stop_session(active_session_id()));
    ASSERT_TRUE(wait_until([&] { return !session_active() && desk->captures_running.load() == 0; }));
    // The session's own outcome may open a popup of its own (no editable field, an agent's
    // answer): that one is closed by the next start.
  }
}

TEST_F(Session, PopupGeometryIsKeptAndTheDelayedCloseSparesANewerPopup) {
  peld::testing::LogCapture logs;
  show_response_popup(app, "dictation");
  auto first = std::dynamic_pointer_cast<peld::testing::FakeWindow>(app.window("response-popup"));
  ASSERT_TRUE(first);
  first->set_geometry({100, 200, 500, 300});
  run_task(close_response_popup(app));
  // The popup is hidden at once, while the window itself is closed a little later. The next steps
  // fall into that gap.
  EXPECT_FALSE(first->visible());
  EXPECT_TRUE(logs.has("DEBUG", "peld", "Saving popup geometry: (100, 200, 500x300)"));

  show_response_popup(app, "agent");  // within the 100 ms of the delayed close
  auto second = std::dynamic_pointer_cast<peld::testing::FakeWindow>(app.window("response-popup"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->options.x, 100);
  EXPECT_EQ(second->options.y, 200);
  EXPECT_EQ(second->options.width, 500);
  EXPECT_EQ(second->options.height, 300);
  EXPECT_TRUE(logs.has("INFO", "peld", "Response popup restored at (100, 200) size 500x300"));
  // Long enough for the delayed close, due after 100 ms, to have run; if it went by the window's
  // label alone, the second popup would be closed by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(second->closed()) << "the delayed close was meant for the first popup";
}

// The first popup opens at the top right of its monitor, in logical pixels, wherever that
// monitor is; a place where the popup is on no monitor is never kept for the next one.
TEST_F(Session, PopupOpensOnItsMonitorAndAnOffScreenPlaceIsNotKept) {
  peld::testing::LogCapture logs;
  session_services().popup_monitor = [](AppHandle&) -> std::optional<MonitorArea> {
    return MonitorArea{1920, 100, 960, 540};
  };
  app.set_monitors({{0, 0, 1920, 1080}, {1920, 100, 960, 540}});
  show_response_popup(app, "agent");
  auto popup = std::dynamic_pointer_cast<peld::testing::FakeWindow>(app.window("response-popup"));
  ASSERT_TRUE(popup);
  // 1920 + 960 - 420 - 16 = 2444, and 40 below the monitor's top edge at 100 gives 140.
  EXPECT_EQ(popup->options.x, 1920 + 960 - 420 - 16);
  EXPECT_EQ(popup->options.y, 100 + 40);

  struct Case {
    WindowGeometry at;
    bool kept;
  };
  // Touching an edge is not enough. The second monitor ends at 1920 + 960 = 2880, so a popup at
  // 2880 begins just past it; one at -420 with a width of 420 ends at 0, where the first monitor
  // begins. At 2800 it still overlaps by 80 pixels and its place is kept.
  const Case cases[] = {
      {{2800, 40, 420, 360}, true},    // partly off the second monitor: still reachable
      {{2880, 40, 420, 360}, false},   // right of every monitor
      {{100, 1080, 420, 360}, false},  // below the first
      {{1500, 700, 420, 360}, true},   // across the two
      {{-420, 0, 420, 360}, false},    // left of every monitor
  };
  std::shared_ptr<peld::testing::FakeWindow> last;
  for (const auto& c : cases) {
    // Without this, a place kept by the previous row could be read as the result of this one.
    forget_popup_geometry();
    show_response_popup(app, "dictation");
    last = std::dynamic_pointer_cast<peld::testing::FakeWindow>(app.window("response-popup"));
    ASSERT_TRUE(last);
    last->set_geometry(c.at);
    run_task(close_response_popup(app));
    auto saved = saved_popup_geometry();
    EXPECT_EQ(saved.has_value(), c.kept) << c.at.x << "," << c.at.y;
    if (saved && c.kept) {
      EXPECT_EQ(saved->x, c.at.x);
    }
  }
  // The last popup's delayed close uses the application: it has run before the test's goes.
  EXPECT_TRUE(wait_until([&] { return last->closed(); }));
}

TEST_F(Session, AgentKeyHold) {
  peld::testing::LogCapture logs;
  auto channel = std::make_shared<Channel<hotkey::HotkeyAction>>();
  spawn(consume_hotkey_actions(app, hotkey::HotkeyActionReceiver(channel)));
  using hotkey::HotkeyAction;

  // A tap: no session, no stop.
  channel->send(HotkeyAction::AgentStart);
  // Well below the 500 ms hold, so the release that follows counts as a tap.
  std::this_thread::sleep_for(150ms);
  channel->send(HotkeyAction::AgentStop);
  // Waits for longer than the whole hold time after the release, so a start that was not cancelled
  // would have shown itself.
  std::this_thread::sleep_for(session_services().agent_hold + 200ms);
  EXPECT_FALSE(session_active());
  EXPECT_TRUE(logs.has("DEBUG", "peld", "Agent hold cancelled (quick tap)"));
  EXPECT_TRUE(logs.has("DEBUG", "peld", "CapsLock released before 500ms — agent cancelled"));
  EXPECT_FALSE(logs.has("INFO", "peld", "Stop session requested"));

  // Held past 500 ms: an agent session, stopped by the release.
  channel->send(HotkeyAction::AgentStart);
  ASSERT_TRUE(wait_until([] { return session_active(); }));
  EXPECT_TRUE(logs.has("INFO", "peld", "CapsLock held 500ms — starting agent session"));
  std::this_thread::sleep_for(100ms);
  channel->send(HotkeyAction::AgentStop);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(app.events_named("agent-result").size(), 1u);
  // Leaves the spawned consumer with no further actions to wait for.
  channel->close();
}

TEST_F(Session, DictationKeyPressAndQuickRelease) {
  auto channel = std::make_shared<Channel<hotkey::HotkeyAction>>();
  spawn(consume_hotkey_actions(app, hotkey::HotkeyActionReceiver(channel)));
  channel->send(hotkey::HotkeyAction::DictationStart);
  // Sent right behind the start, so the release may be handled before the session can take a stop.
  // It must be neither lost nor allowed to prevent the paste.
  channel->send(hotkey::HotkeyAction::DictationStop);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(desk->pasted, std::vector<std::string>{"hello world"});
  channel->close();
}

// Counts a lookup as answered whenever the call comes back, whatever its result. The counter is
// passed by value as a shared pointer, so the coroutine keeps it alive for as long as it runs.
Task<void> look_up_weather(std::shared_ptr<std::atomic<int>> answered) {
  co_await peld::gateway::execute_local_tool("get_weather", R"({"location":"Oslo"})");
  answered->fetch_add(1);
}

TEST_F(Session, ADictationGoesThroughWhileNetworkCallsHang) {
  // Hosts that read every request and never answer, as after a laptop wakes on a dead link.
  peld::testing::SilentServer weather, rest;
  // Both variables hold for the whole process and are removed again at the end, so that later
  // tests do not call the silent hosts.
  setenv("PELD_TEST_WEATHER_GEOCODING_URL", weather.url().c_str(), 1);
  setenv("PELD_GATEWAY_URL", rest.url().c_str(), 1);
  integrations::RestTimeouts unbounded;
  // With ten minutes to wait, no REST call gives up by itself during the test; they are all still
  // hanging while the dictation runs.
  unbounded.standard = unbounded.agent_connect = std::chrono::minutes(10);
  integrations::set_rest_timeouts_for_tests(unbounded);
  integrations::register_integrations_commands();
  agents::register_agents_commands();

  auto answered = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 12; ++i) spawn(look_up_weather(answered));
  const nlohmann::json rest_args = {{"gatewayUrl", rest.url()}, {"token", "t"}};
  nlohmann::json proxy_args = rest_args;
  proxy_args.update({{"method", "GET"}, {"path", "/api/agents"}, {"body", nullptr}});
  // The first 20 calls list apps and the other 8 go through the agent proxy. With the 12 weather
  // lookups that makes the 40 answers expected at the end.
  for (int i = 0; i < 28; ++i) {
    commands::dispatch_command(app, i < 20 ? "composio_list_apps" : "agent_api_call", i < 20 ? rest_args : proxy_args,
                               [answered](bool, const nlohmann::json&) { answered->fetch_add(1); });
  }
  // The session may start only when all forty requests are hanging, or it could slip through
  // before the calls are in its way.
  ASSERT_TRUE(weather.wait_for_requests(12, 20s));
  ASSERT_TRUE(rest.wait_for_requests(28, 20s));

  // The session connects, streams and pastes past all of them.
  ASSERT_FALSE(run_task(begin_voice_session(app)).has_value());
  ASSERT_TRUE(wait_until([&] { return desk->chunks().size() >= 40; }));
  run_task(request_stop_session(active_session_id()));
  ASSERT_TRUE(wait_idle(1, 30s));
  EXPECT_EQ(desk->pasted, std::vector<std::string>{"hello world"});
  EXPECT_EQ(answered->load(), 0) << "the hosts never answered";

  weather.hang_up();
  rest.hang_up();
  // Hanging up makes the open calls fail, and each of them then counts. The test waits for all of
  // them before it resets the timeouts and ends, because the dispatched commands were given the
  // application, which goes with the test.
  EXPECT_TRUE(wait_until([&] { return answered->load() == 40; }, 30s));
  integrations::set_rest_timeouts_for_tests(std::nullopt);
  unsetenv("PELD_TEST_WEATHER_GEOCODING_URL");
  unsetenv("PELD_GATEWAY_URL");
}

}  // namespace

/*
 * Tests the command dispatcher against a hand-written table of expected commands, each with its
 * thread and payload arguments. One test compares that table with the real one; the others
 * dispatch calls by name and check what comes back through the reply callback. Most of them
 * install bodies that echo the arguments they read, so one comparison shows both that the body ran
 * and what it received. Bodies must be registered before a call is dispatched, and replies may
 * arrive on another thread, so tests collect them under a mutex and wait with a time limit.
 */
#include "core/commands.h"

#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace {

using peld::commands::Json;
using peld::commands::Kind;
using peld::commands::Outcome;
using peld::commands::Thread;
using namespace std::chrono_literals;

// One payload argument: its JSON key and how it is read. The position in the list matters too,
// because the first argument that cannot be read is the one reported.
struct ExpectedArg {
  std::string key;
  Kind kind;
};

// One row of the expected table. Echo bodies keep references to these rows, which works because
// the table is a constant with static lifetime and its elements never move.
struct Expected {
  std::string name;
  Thread thread;
  std::vector<ExpectedArg> args;
};

// Short aliases keep each table row readable. They also serve as case labels below, which works
// because they are constexpr.
constexpr Thread M = Thread::Main;
constexpr Thread T = Thread::Task;
constexpr Thread S = Thread::Serial;
constexpr Kind Text = Kind::Text;
constexpr Kind OptText = Kind::OptText;
constexpr Kind Flag = Kind::Flag;
constexpr Kind OptWhole = Kind::OptWhole;

// Every page command with its thread and its payload arguments in reading order.
const std::vector<Expected> kExpected = {
    {"open_url", T, {{"url", Text}}},
    {"get_location", M, {}},
    {"get_location_status", M, {}},
    {"request_location_permission", M, {}},
    {"open_location_settings", M, {}},
    {"open_microphone_settings", M, {}},
    {"open_accessibility_settings", M, {}},
    {"open_screen_recording_settings", M, {}},
    {"open_mic_settings", T, {}},
    {"check_mic_access", M, {}},
    {"request_mic_access", M, {}},
    {"is_hotkey_active", M, {}},
    {"set_wand_screenshot_enabled", M, {{"enabled", Flag}}},
    {"update_language_settings", M,
     {{"mode", Text}, {"inputLang", Text}, {"outputLang", Text}, {"dictationMode", OptText}}},
    {"get_prereq_status", M, {}},
    {"recheck_prereq_status", M, {}},
    {"auth_sign_in_email", T, {{"email", Text}, {"password", Text}}},
    {"auth_sign_up_email", T, {{"email", Text}, {"password", Text}}},
    {"auth_sign_in_google", T, {}},
    {"auth_send_password_reset", T, {{"email", Text}}},
    {"auth_check_saved", T, {}},
    {"auth_get_token", T, {}},
    {"auth_get_user", T, {}},
    {"auth_sign_out", T, {}},
    {"fetch_user_stats", T, {}},
    {"history_get_entries", S, {{"mode", OptText}, {"limit", OptWhole}, {"offset", OptWhole}}},
    {"history_delete_entry", S, {{"id", Text}}},
    {"history_clear_all", S, {}},
    {"load_dictionary", S, {}},
    {"save_dictionary_entry", S, {{"id", OptText}, {"word", Text}}},
    {"delete_dictionary_entry", S, {{"id", Text}}},
    {"load_snippets", S, {}},
    {"save_snippet_entry", S, {{"id", OptText}, {"title", Text}, {"content", Text}}},
    {"delete_snippet_entry", S, {{"id", Text}}},
    {"get_hotkey_config", M, {}},
    {"update_hotkey_config", M, {{"dictationKey", Text}, {"wandKey", Text}, {"agentKey", Text}}},
    {"test_focus_detection", T, {}},
    {"start_session", T, {}},
    {"start_wand_session", T, {}},
    {"start_agent_session", T, {}},
    {"stop_session", T, {}},
    {"inject_text", T, {{"text", Text}}},
    {"response_popup_inject", T, {{"text", Text}}},
    {"close_response_popup", T, {}},
    {"stop_speaking", T, {}},
    {"get_final_text", M, {}},
    {"integration_start_auth", T, {{"service", Text}, {"gatewayUrl", Text}, {"token", Text}}},
    {"integration_check_status", T, {{"service", Text}, {"gatewayUrl", Text}, {"token", Text}}},
    {"integration_disconnect", T, {{"service", Text}, {"gatewayUrl", Text}, {"token", Text}}},
    {"composio_connect", T, {{"app", Text}, {"gatewayUrl", Text}, {"token", Text}}},
    {"composio_disconnect", T, {{"app", Text}, {"gatewayUrl", Text}, {"token", Text}}},
    {"composio_list_apps", T, {{"gatewayUrl", Text}, {"token", Text}}},
    {"whatsapp_start_qr", T, {{"gatewayUrl", Text}, {"token", Text}}},
    {"whatsapp_pair_phone", T, {{"phone", Text}, {"gatewayUrl", Text}, {"token", Text}}},
    {"check_imessage_local", T, {}},
    {"agent_api_call", T,
     {{"gatewayUrl", Text}, {"token", Text}, {"method", Text}, {"path", Text}, {"body", OptText}}},
    {"creator_stream", T, {{"gatewayUrl", Text}, {"token", Text}, {"sessionId", Text}}},
};

// An optional argument may be absent or null, and both mean "not given". A value that is present
// must still have the right type: a number for an OptText key is rejected, not treated as missing.
bool optional_kind(Kind k) { return k == OptText || k == OptWhole; }

// A well-formed value of each kind, distinct per key so a swapped argument shows.
Json good_value(const ExpectedArg& a) {
  // Text values carry the key name, so "email" gives "value of email" and "password" gives "value
  // of password". Whole numbers use the key length, so "limit" gives 5 and "offset" gives 6, which
  // tells the two apart in history_get_entries.
  switch (a.kind) {
    case Text:
    case OptText:
      return "value of " + a.key;
    case Flag:
      return true;
    case OptWhole:
      return a.key.size();
  }
  return nullptr;
}

// Fills in every argument, optional ones included. The same object later serves as the expected
// reply, since the echo body should return exactly these keys and values. A command without
// arguments gives an empty object rather than null, matching what echo returns.
Json good_payload(const Expected& c) {
  Json p = Json::object();
  for (const auto& a : c.args) p[a.key] = good_value(a);
  return p;
}

// What the recording body answers: each argument as it reached the body (null: not given).
Json echo(const Expected& c, const peld::commands::Args& args) {
  // Starts as an object so that a command without arguments still answers {}.
  Json out = Json::object();
  for (const auto& a : c.args) {
    // Each kind is read through its own accessor, so the reply shows the typed value the body got
    // and not the raw payload. Keys outside the expected row never appear in the result.
    switch (a.kind) {
      case Text:
        out[a.key] = args.text(a.key);
        break;
      case OptText:
        // A missing optional is written as an explicit null, so the key always exists in the reply
        // and tests can look it up with at().
        if (auto v = args.opt_text(a.key)) out[a.key] = *v; else out[a.key] = nullptr;
        break;
      case Flag:
        out[a.key] = args.flag(a.key);
        break;
      case OptWhole:
        if (auto v = args.opt_whole(a.key)) out[a.key] = *v; else out[a.key] = nullptr;
        break;
    }
  }
  return out;
}

// One recorded answer. ok starts as false, so a default Reply, used when no answer came in time,
// reads as a failure.
struct Reply {
  bool ok = false;
  Json value;
  std::thread::id thread;
};

// Collects the replies of a call and lets the test thread wait for the first one. Replies are kept
// in a list rather than a single slot so that count() can show whether none or more than one
// arrived.
class ReplyBox {
 public:
  peld::commands::ReplyFn fn() {
    // The callback holds a pointer to this box, so the box must outlive the callback's last use.
    return [this](bool ok, const Json& v) {
      std::lock_guard lk(m_);
      // The thread id is taken inside the callback, so it names the thread that delivered the
      // reply.
      replies_.push_back({ok, v, std::this_thread::get_id()});
      // Notifying while the lock is held keeps a waiter from returning, and possibly destroying
      // the box, before the notification is finished.
      cv_.notify_all();
    };
  }
  // Returns a copy of the first reply, or nullopt on timeout. The reply stays in the list, so
  // count() is unchanged and a second wait returns the same one. A reply that arrived before the
  // wait is found at once through the predicate.
  std::optional<Reply> wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, timeout, [&] { return !replies_.empty(); })) return std::nullopt;
    return replies_.front();
  }
  size_t count() {
    std::lock_guard lk(m_);
    return replies_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Reply> replies_;
};

class Dispatch : public ::testing::Test {
 protected:
  // The setters that install bodies take no app, so a body is not tied to one fixture. Clearing
  // before each test keeps earlier bodies out, which the tests for commands without a body depend
  // on.
  void SetUp() override { peld::commands::clear_bodies(); }
  // Echo bodies capture the fixture pointer, so they are dropped here while the fixture still
  // exists.
  void TearDown() override { peld::commands::clear_bodies(); }

  // Registers a body for every command that echoes its arguments and counts its runs.
  void register_echo_bodies() {
    for (const auto& c : kExpected) {
      // Main and serial bodies share one signature and differ only in the setter. Task bodies are
      // coroutines and take their Args by value, so the arguments live in the coroutine frame and
      // not behind a reference to the caller's object.
      if (c.thread == M || c.thread == S) {
        auto body = [this, &c](peld::AppHandle&, const peld::commands::Args& args) {
          ++runs;
          // Recorded for main and serial bodies only; task bodies leave the previous value in
          // place.
          body_thread = std::this_thread::get_id();
          return Outcome::reply(echo(c, args));
        };
        if (c.thread == M) peld::commands::set_main_body(c.name, body);
        else peld::commands::set_serial_body(c.name, body);
      } else {
        peld::commands::set_task_body(c.name,
                                      [this, &c](peld::AppHandle&, peld::commands::Args args) -> peld::Task<Outcome> {
                                        ++runs;
                                        co_return Outcome::reply(echo(c, args));
                                      });
      }
    }
  }

  // Dispatches one call and waits for its reply.
  Reply call(const std::string& name, const Json& payload) {
    ReplyBox box;
    // EXPECT is used here because the ASSERT macros return without a value and so do not compile
    // in a function that returns a Reply. After a failure the function carries on and gives back a
    // default Reply.
    EXPECT_TRUE(peld::commands::dispatch_command(app, name, payload, box.fn())) << name;
    auto r = box.wait();
    EXPECT_TRUE(r.has_value()) << name << " was not answered";
    return r.value_or(Reply{});
  }

  peld::testing::FakeApp app;
  // Atomic because task and serial bodies increment it away from the test thread. Tests reset it
  // before a call and read it after the reply.
  std::atomic<int> runs{0};
  // Needs no atomic in these tests: each call is answered before the next is dispatched, and the
  // mutex in ReplyBox orders the body's write before the test goes on.
  std::thread::id body_thread;
};

// Equal sizes, unique names and a successful lookup of every expected name together prove that the
// two tables hold the same commands. A new command therefore needs a row in kExpected and new
// totals here.
TEST(CommandTable, HoldsEveryCommandWithItsThreadAndArguments) {
  auto table = peld::commands::command_table();
  ASSERT_EQ(table.size(), kExpected.size());
  EXPECT_EQ(kExpected.size(), 57u);
  std::set<std::string> names;
  for (const auto& spec : table) names.insert(std::string(spec.name));
  EXPECT_EQ(names.size(), table.size()) << "names are unique";

  int main_count = 0, serial_count = 0;
  for (const auto& c : kExpected) {
    const auto* spec = peld::commands::find_command(c.name);
    // ASSERT ends the test here, because the next lines dereference spec. The size check below
    // does the same for the index into c.args.
    ASSERT_NE(spec, nullptr) << c.name;
    EXPECT_EQ(spec->thread, c.thread) << c.name;
    auto args = spec->args();
    ASSERT_EQ(args.size(), c.args.size()) << c.name;
    for (size_t i = 0; i < args.size(); ++i) {
      EXPECT_EQ(args[i].key, c.args[i].key) << c.name << " argument " << i;
      EXPECT_EQ(args[i].kind, c.args[i].kind) << c.name << " " << c.args[i].key;
    }
    // The comparison adds 1 or 0. With 17 main and 9 serial commands out of 57, the other 31 are
    // task commands.
    main_count += c.thread == M;
    serial_count += c.thread == S;
  }
  EXPECT_EQ(main_count, 17);
  EXPECT_EQ(serial_count, 9);
}

TEST_F(Dispatch, UnknownAndNearMissNamesAreNotHandled) {
  // With a body behind every command, a name matched too loosely would raise runs or produce a
  // reply instead of passing unnoticed.
  register_echo_bodies();
  using namespace std::string_literals;
  // Covers case, surrounding whitespace, one character more or less, and other separators. The
  // entry with an embedded zero needs its s suffix: as a plain literal it would be cut at the zero
  // and become "open_url", a valid name.
  const std::vector<std::string> names = {
      "",           "open_URL",        "Open_url",         "OPEN_URL",          "open_url ",
      " open_url",  "open_urls",       "open_ur",          "open-url",          "openurl",
      "open_url\n", "open_url\0x"s,    "get_prereq_status2", "auth_get_user_", "plugin:event|listen",
      "app",        "dispatch_command", "start_session\t",
  };
  for (const auto& n : names) {
    ReplyBox box;
    EXPECT_FALSE(peld::commands::dispatch_command(app, n, Json::object(), box.fn())) << "'" << n << "'";
    EXPECT_EQ(peld::commands::find_command(n), nullptr) << "'" << n << "'";
    // An unknown name is reported only by the false return value; the reply callback must not be
    // called as well.
    EXPECT_EQ(box.count(), 0u) << "'" << n << "'";
  }
  EXPECT_EQ(runs, 0);
}

TEST_F(Dispatch, WellFormedArgumentsReachTheBodyOnItsThread) {
  register_echo_bodies();
  const auto test_thread = std::this_thread::get_id();
  for (const auto& c : kExpected) {
    Json payload = good_payload(c);
    // Keys the command does not read are ignored; `app` is injected, never read from the
    // payload (except for the commands whose own argument has that name).
    payload["unreadKey"] = "ignored";
    // composio_connect and composio_disconnect have their own "app" argument, so their good value
    // is kept. For the rest, 42 is an extra key that must neither cause an error nor show up in
    // the echo.
    if (!payload.contains("app")) payload["app"] = 42;

    ReplyBox box;
    runs = 0;
    ASSERT_TRUE(peld::commands::dispatch_command(app, c.name, payload, box.fn())) << c.name;
    if (c.thread == M) {
      // The count is read without waiting, so a main command that answered later would fail here.
      // Task and serial commands get no such check, since they may or may not have answered by
      // now.
      ASSERT_EQ(box.count(), 1u) << c.name << ": a main-thread command answers before dispatch returns";
      EXPECT_EQ(body_thread, test_thread) << c.name;
    }
    auto r = box.wait();
    ASSERT_TRUE(r) << c.name;
    EXPECT_TRUE(r->ok) << c.name << ": " << r->value.dump();
    // Compared with a fresh good payload, without the added keys. This catches swapped, lost and
    // leaked arguments at once.
    EXPECT_EQ(r->value, good_payload(c)) << c.name;
    if (c.thread != M) {
      EXPECT_NE(r->thread, test_thread) << c.name << ": a task or serial command runs off the calling thread";
    }
    EXPECT_EQ(runs, 1) << c.name;
  }
}


// Values of the wrong JSON type for each kind (null is handled separately).
std::vector<Json> wrong_values(Kind k) {
  switch (k) {
    case Text:
    case OptText:
      return {5, true, Json::array({"a"}), Json::object({{"a", "b"}}), 1.5};
    case Flag:
      // Flags take only JSON booleans: 1, 0 and the string "true" are not converted.
      return {"true", 1, 0, Json::array()};
    case OptWhole:
      // 2.0 is among the rejected values although it has no fraction, because it is held as a
      // floating-point number. The type decides, not only the value.
      return {-1, 2.5, "50", true, 2.0, -0.5, Json::array({1})};
  }
  return {};
}

// Breaks one argument at a time while the others stay valid, so the error must name that argument.
// The same payload object goes through three stages: key absent, key null, then each value of a
// wrong type. runs is reset before every call to show whether the body was reached.
TEST_F(Dispatch, ArgumentsThatCannotBeReadRejectBeforeTheBody) {
  register_echo_bodies();
  for (const auto& c : kExpected) {
    for (const auto& a : c.args) {
      const std::string prefix = "invalid args `" + a.key + "` for command `" + c.name + "`: ";
      SCOPED_TRACE(c.name + " / " + a.key);

      // Absent.
      Json payload = good_payload(c);
      payload.erase(a.key);
      runs = 0;
      auto r = call(c.name, payload);
      if (optional_kind(a.kind)) {
        EXPECT_TRUE(r.ok) << r.value.dump();
        EXPECT_TRUE(r.value.at(a.key).is_null()) << "absent means not given";
        EXPECT_EQ(runs, 1);
      } else {
        EXPECT_FALSE(r.ok);
        // The text for an absent key is fixed, so it is compared in full. For null and wrong types
        // only the prefix is fixed, and the cause after it is checked loosely.
        EXPECT_EQ(r.value, prefix + "command " + c.name + " missing required key " + a.key);
        EXPECT_EQ(runs, 0);
      }

      // Null.
      payload[a.key] = nullptr;
      runs = 0;
      r = call(c.name, payload);
      if (optional_kind(a.kind)) {
        EXPECT_TRUE(r.ok) << r.value.dump();
        EXPECT_TRUE(r.value.at(a.key).is_null()) << "null means not given";
        EXPECT_EQ(runs, 1);
      } else {
        EXPECT_FALSE(r.ok);
        ASSERT_TRUE(r.value.is_string());
        auto text = r.value.get<std::string>();
        // rfind with start position 0 can only match at the beginning, so this checks that the
        // text starts with the prefix.
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        EXPECT_NE(text.find("null"), std::string::npos) << text;
        EXPECT_EQ(runs, 0);
      }

      // Another JSON type, or a whole number that is negative or fractional.
      for (const auto& bad : wrong_values(a.kind)) {
        payload[a.key] = bad;
        runs = 0;
        r = call(c.name, payload);
        EXPECT_FALSE(r.ok) << bad.dump();
        ASSERT_TRUE(r.value.is_string());
        auto text = r.value.get<std::string>();
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << bad.dump() << " gave " << text;
        EXPECT_GT(text.size(), prefix.size()) << "the cause is given";
        EXPECT_EQ(runs, 0) << bad.dump();
      }
    }
  }
}

// Each case has at least one bad argument, and most have several, so the reported key shows the
// reading order. In save_snippet_entry the optional id has a wrong type and title is missing as
// well; id is read first, so it is the one named.
TEST_F(Dispatch, TheFirstUnreadableArgumentInReadingOrderIsReported) {
  register_echo_bodies();
  struct Case {
    std::string name;
    Json payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"agent_api_call", Json::object(),
       "invalid args `gatewayUrl` for command `agent_api_call`: command agent_api_call missing required key gatewayUrl"},
      {"agent_api_call", {{"gatewayUrl", "g"}, {"token", "t"}, {"method", 1}},
       "invalid args `method` for command `agent_api_call`: "},
      {"composio_connect", {{"gatewayUrl", "g"}, {"token", "t"}},
       "invalid args `app` for command `composio_connect`: command composio_connect missing required key app"},
      {"update_language_settings", {{"mode", "typing"}, {"outputLang", 3}},
       "invalid args `inputLang` for command `update_language_settings`: command update_language_settings missing "
       "required key inputLang"},
      {"history_get_entries", {{"mode", 1}, {"limit", -1}}, "invalid args `mode` for command `history_get_entries`: "},
      {"save_snippet_entry", {{"id", 9}}, "invalid args `id` for command `save_snippet_entry`: "},
      // A payload that is not an object has none of the keys.
      {"open_url", Json::array({"https://example.com"}),
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
  };
  for (const auto& c : cases) {
    runs = 0;
    auto r = call(c.name, c.payload);
    EXPECT_FALSE(r.ok) << c.name;
    ASSERT_TRUE(r.value.is_string());
    // Compares only as many characters as want holds. Cases that end in ": " therefore check which
    // argument is named and leave the wording of the cause open.
    EXPECT_EQ(r.value.get<std::string>().substr(0, c.want.size()), c.want) << c.payload.dump();
    EXPECT_EQ(runs, 0);
  }
}

TEST_F(Dispatch, WholeNumbersAcceptZeroAndLargeValues) {
  register_echo_bodies();
  // 9007199254740993 is 2^53 + 1, which a double cannot represent; it would come back as
  // 9007199254740992. Getting it back exactly shows that the value stays an integer all the way.
  auto r = call("history_get_entries", {{"limit", 0}, {"offset", 9007199254740993ULL}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["limit"], 0u);
  EXPECT_EQ(r.value["offset"], 9007199254740993ULL);
  EXPECT_TRUE(r.value["mode"].is_null());

  // Parsed from page text, as the bridge delivers it.
  r = call("history_get_entries", Json::parse(R"({"mode":"agent","limit":50,"offset":0})"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, Json::parse(R"({"mode":"agent","limit":50,"offset":0})"));
  // 1e2 equals 100 but is parsed as a floating-point number, so it is rejected like 2.5.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold.
  for (auto bad : {R"({"limit":-1})", R"({"limit":2.5})", R"({"limit":"50"})", R"({"limit":1e2})",
                   R"({"limit":18446744073709551616})"}) {
    r = call("history_get_entries", Json::parse(bad));
    EXPECT_FALSE(r.ok) << bad;
  }
}

// Installs one failing body per thread kind and leaves the other commands without one. Each of
// these problems must still produce exactly one kind of answer: ok false with a readable string.
TEST_F(Dispatch, BodyFailuresAndMissingBodies) {
  peld::commands::set_main_body("get_location", [](peld::AppHandle&, const peld::commands::Args&) {
    return Outcome::fail("Location services not available on this platform");
  });
  peld::commands::set_task_body("auth_get_user", [](peld::AppHandle&, peld::commands::Args) -> peld::Task<Outcome> {
    co_return Outcome::fail("Failed to do it: because");
  });
  peld::commands::set_serial_body("history_clear_all", [](peld::AppHandle&, const peld::commands::Args&) -> Outcome {
    // The thrown exception must not escape the serial thread; its what() text becomes the error
    // reply.
    throw std::runtime_error("disk on fire");
  });

  struct Case {
    std::string name;
    Json payload;
    bool ok;
    Json want;
  };
  const std::vector<Case> cases = {
      {"get_location", Json::object(), false, "Location services not available on this platform"},
      {"auth_get_user", Json::object(), false, "Failed to do it: because"},
      {"history_clear_all", Json::object(), false, "disk on fire"},
      {"get_final_text", Json::object(), false, "Command get_final_text is not available yet"},
      {"start_session", Json::object(), false, "Command start_session is not available yet"},
      // Arguments are read before the missing body is noticed.
      {"inject_text", Json::object(), false,
       "invalid args `text` for command `inject_text`: command inject_text missing required key text"},
      {"inject_text", {{"text", "hello"}}, false, "Command inject_text is not available yet"},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.payload);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.value, c.want) << c.name;
  }
}

// Holds the first task at a gate and lets the second finish, which proves that a waiting task does
// not block the others and that replies follow completion, not dispatch order.
TEST_F(Dispatch, TaskCommandsAnswerAfterDispatchReturnsAndInAnyOrder) {
  // Shared ownership lets the body's closure keep the gate alive alongside the test.
  auto gate = std::make_shared<peld::Notifier>();
  peld::commands::set_task_body("auth_get_user", [gate](peld::AppHandle&, peld::commands::Args) -> peld::Task<Outcome> {
    co_await gate->notified();
    co_return Outcome::reply("first");
  });
  peld::commands::set_task_body("auth_get_token", [](peld::AppHandle&, peld::commands::Args) -> peld::Task<Outcome> {
    co_return Outcome::reply("second");
  });

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> order;
  auto record = [&](bool, const Json& v) {
    std::lock_guard lk(m);
    order.push_back(v.get<std::string>());
    cv.notify_all();
  };
  ASSERT_TRUE(peld::commands::dispatch_command(app, "auth_get_user", Json::object(), record));
  ASSERT_TRUE(peld::commands::dispatch_command(app, "auth_get_token", Json::object(), record));
  {
    std::unique_lock lk(m);
    // Only the second command can have answered here, since the first is still waiting at the
    // gate.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return order.size() == 1; }));
    EXPECT_EQ(order[0], "second");
  }
  // The block above has released the mutex by now, so record can lock it on whichever thread
  // resumes the first body.
  gate->notify_one();
  std::unique_lock lk(m);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
}

// Keeps the first serial call busy while three more are dispatched, then releases it. Answers in
// dispatch order with no overlap show that all serial commands share a single queue, across
// dictionary and history alike.
TEST_F(Dispatch, SerialCommandsRunOneAtATimeInTheOrderTheyArrived) {
  std::promise<void> started_promise, gate_promise;
  auto started = started_promise.get_future();
  std::shared_future<void> gate = gate_promise.get_future().share();
  std::atomic<int> running{0}, overlaps{0};
  auto body = [&](std::string name, bool held) {
    // name and held are copied because they are parameters of the outer lambda and are gone once
    // it returns. The counters, promise and gate are test locals and are captured by reference.
    return [&, name, held](peld::AppHandle&, const peld::commands::Args&) {
      // fetch_add returns the earlier value, so anything but 0 means another body is already
      // inside.
      if (running.fetch_add(1) != 0) ++overlaps;
      if (held) {
        // A promise can be set only once, so only one body may be registered as held, and it may
        // run only once.
        started_promise.set_value();
        // The time limit lets the serial thread move on even if the test ends early and never
        // opens the gate.
        gate.wait_for(10s);
      }
      running.fetch_sub(1);
      return Outcome::reply(name);
    };
  };
  // The first call is held; the calls behind it wait for it, whatever their file.
  peld::commands::set_serial_body("save_dictionary_entry", body("save", true));
  peld::commands::set_serial_body("load_dictionary", body("load", false));
  peld::commands::set_serial_body("history_get_entries", body("history", false));
  peld::commands::set_serial_body("delete_dictionary_entry", body("delete", false));

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> order;
  auto record = [&](bool, const Json& v) {
    std::lock_guard lk(m);
    order.push_back(v.get<std::string>());
    cv.notify_all();
  };
  const std::vector<std::pair<std::string, Json>> calls = {
      {"save_dictionary_entry", {{"word", "w"}}},
      {"load_dictionary", Json::object()},
      {"history_get_entries", Json::object()},
      {"delete_dictionary_entry", {{"id", "1"}}},
  };
  for (const auto& [name, payload] : calls) {
    ASSERT_TRUE(peld::commands::dispatch_command(app, name, payload, record)) << name;
  }
  // By now all four calls have been dispatched and the first is known to be inside its body, so
  // the gate opens with the other three behind it.
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  gate_promise.set_value();
  std::unique_lock lk(m);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return order.size() == calls.size(); }));
  EXPECT_EQ(order, (std::vector<std::string>{"save", "load", "history", "delete"}));
  EXPECT_EQ(overlaps, 0);
}

}  // namespace

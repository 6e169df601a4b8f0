/*
 * Runs the gateway client's streaming calls against a scripted fake gateway and checks both ends
 * of the conversation. A test gives the fake its steps, opens a stream, sends through the client's
 * free functions, then compares the calls the fake recorded with the session's text slots, the
 * events the app received and the captured log. The stream's receive loop and the tools run
 * alongside the test, so a test waits on a recorded call, a log line or the loop's end before it
 * asserts. A log capture has to exist before the action whose lines it checks.
 */
#include "gateway_fixture.h"

#include "fake_programs.h"

#include "support/log_capture.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <tuple>

namespace peld::gateway::testing {
namespace {

namespace st = peld::testing::gw_step;
using peld::testing::LogCapture;

// ---- expected wire bytes, written out field by field ---------------------------------------

std::string varint(std::uint64_t v) {
  std::string out;
  // Seven bits go out per byte, lowest group first, with the top bit set on all but the last byte.
  // For 16000 the lowest group is 0 and 125 remains, which gives 0x80 0x7D. Testing at the end of
  // the loop makes 0 yield one zero byte instead of an empty string.
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    out += static_cast<char>(v ? b | 0x80 : b);
  } while (v);
  return out;
}
// The low three bits hold the wire type and the rest the field number. key(3, 2) is 3 * 8 + 2 =
// 26, the single byte 0x1A, while key(16, 0) is 128 and already takes two bytes, 0x80 0x01.
std::string key(int field, int wire) { return varint(static_cast<std::uint64_t>(field) << 3 | static_cast<unsigned>(wire)); }
// The length counts bytes, not characters, so nested messages, text and binary data all go through
// here: field 2 holding "en-US" is 0x12 0x05 and then the five letters.
std::string len_field(int field, const std::string& bytes) { return key(field, 2) + varint(bytes.size()) + bytes; }
std::string true_field(int field) { return key(field, 0) + "\x01"; }
std::string double_field(int field, double v) {
  char b[8];
  // Protobuf sends a double as eight little-endian bytes. The copy keeps the host's order, so the
  // expected bytes are right on a little-endian machine.
  std::memcpy(b, &v, 8);
  return key(field, 1) + std::string(b, 8);
}
// Fields 3 (16 kHz mono PCM), 4 and 5, always present.
std::string audio_format_and_flags() {
  // The nested message is seven bytes, 08 01 10 80 7D 18 01, so field 3 starts with 1A 07. The two
  // flags follow as 20 01 and 28 01.
  return len_field(3, key(1, 0) + "\x01" + key(2, 0) + varint(16000) + key(3, 0) + "\x01") + true_field(4) +
         true_field(5);
}
// A start is field 1 of the request; the audio test below expects chunks in field 2 and the stop
// in field 3.
std::string start_request(const std::string& fields) { return len_field(1, fields); }

// Compares whole messages byte for byte, so a field that is added, left out or moved fails here
// even if a parser would read the message the same way. The expected strings therefore list their
// fields in ascending order.
TEST_F(GatewayFixture, StartMessageBytesForEachKindOfSession) {
  start_gateway();
  // Large enough that its length needs three varint bytes: 40000 becomes 0xC0 0xB8 0x02.
  const std::string screenshot(40000, '\xd8');
  struct Case {
    const char* what;
    SessionStart start;
    std::string bytes;
  };
  SessionStart dictation;
  SessionStart translation;
  translation.language_mode = "translation";
  translation.input_language = "fr-FR";
  translation.output_language = "de-DE";
  translation.dictation_mode = "EMAIL";
  // The repeated word is deliberate: the list goes out in its own order with duplicates kept, one
  // field 14 per entry.
  translation.dictionary_words = {"Peld", "Kubernetes", "Peld"};
  SessionStart capital_t = translation;
  // The mode is compared with case. "Translation" loses the output language in field 7, yet the
  // input language "fr-FR" still goes out in field 2.
  capital_t.language_mode = "Translation";
  capital_t.dictionary_words = {};
  SessionStart wand;
  wand.kind = SessionKind::Wand;
  // For a wand the translation mode has no effect: the expected bytes hold no field 7, and field 2
  // keeps the default "en-US" because no input language was set.
  wand.language_mode = "translation";
  wand.output_language = "de-DE";
  wand.selected_text = "teh quick fox";
  wand.screenshot_jpeg = screenshot;
  SessionStart wand_without_screenshot = wand;
  // An empty screenshot drops field 11 and its log line, but the flag in field 10 stays.
  wand_without_screenshot.screenshot_jpeg.clear();
  SessionStart agent;
  agent.kind = SessionKind::Agent;
  // The kind wins over the dictation mode, so "NOTES" never reaches the wire and field 6 says
  // "AGENT".
  agent.dictation_mode = "NOTES";
  SessionStart located;
  // Latitude stays 0, the value protobuf leaves off the wire, so only field 13 is expected. The
  // log line still shows both numbers, as (0, 5).
  located.longitude = 5;

  const std::string en = len_field(2, "en-US");
  const Case cases[] = {
      {"dictation with the default settings", dictation,
       start_request(en + audio_format_and_flags() + len_field(6, "CHAT") + true_field(16))},
      {"translation with a dictionary", translation,
       start_request(len_field(2, "fr-FR") + audio_format_and_flags() + len_field(6, "EMAIL") + len_field(7, "de-DE") +
                     len_field(14, "Peld") + len_field(14, "Kubernetes") + len_field(14, "Peld") + true_field(16))},
      {"mode Translation is not translation", capital_t,
       start_request(len_field(2, "fr-FR") + audio_format_and_flags() + len_field(6, "EMAIL") + true_field(16))},
      {"wand with selection and screenshot", wand,
       start_request(en + audio_format_and_flags() + len_field(6, "WAND") + len_field(9, "teh quick fox") +
                     true_field(10) + len_field(11, screenshot) + true_field(16))},
      {"wand without screenshot", wand_without_screenshot,
       start_request(en + audio_format_and_flags() + len_field(6, "WAND") + len_field(9, "teh quick fox") +
                     true_field(10) + true_field(16))},
      {"agent", agent, start_request(en + audio_format_and_flags() + len_field(6, "AGENT") + true_field(16))},
      {"location with latitude 0", located,
       start_request(en + audio_format_and_flags() + len_field(6, "CHAT") + double_field(13, 5.0) + true_field(16))},
  };
  LogCapture log;
  size_t call = 0;
  // Each case opens its own stream, so `call` moves on with the cases and picks the matching
  // recorded call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = open_ok();
    ASSERT_TRUE(s);
    EXPECT_TRUE(run_task(send_session_start(*s, c.start)).ok());
    run_task(close_outbound(*s));
    // The half-close comes after the messages on the stream, so once the fake has seen it, the
    // list of requests is complete and can be counted.
    ASSERT_TRUE(wait_call(call, [](const RecordedCall& r) { return r.half_closed; }));
    auto rec = gw->calls()[call++];
    ASSERT_EQ(rec.raw_requests.size(), 1u);
    EXPECT_EQ(rec.raw_requests[0], c.bytes);
  }
  EXPECT_TRUE(log.has("INFO", "peld::gateway::client", "Sending start with screenshot: 40000 bytes"));
  EXPECT_TRUE(log.has("INFO", "peld::gateway::client", "Sending start with location: (0, 5)"));
  auto lines = log.messages();
  // Five of the seven cases have no screenshot from the start and one had it cleared; a line for
  // an empty one would raise the count above 1.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("Sending start with screenshot", 0) == 0; }),
            1);
}

TEST_F(GatewayFixture, AudioChunksAreNumberedInOrderAndStopFollows) {
  start_gateway();
  auto s = open_ok();
  ASSERT_TRUE(s);
  const std::vector<std::uint8_t> pcm = {0x01, 0x00, 0xff, 0x7f};
  const std::vector<std::uint8_t> empty;
  EXPECT_TRUE(run_task(send_session_start(*s, {})).ok());
  EXPECT_TRUE(run_task(send_audio_chunk(*s, pcm)).ok());
  // Sent between two full chunks to show that a chunk without data still takes a number.
  EXPECT_TRUE(run_task(send_audio_chunk(*s, empty)).ok());
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(run_task(send_audio_chunk(*s, pcm)).ok());
  EXPECT_TRUE(run_task(send_stop_message(*s)).ok());
  run_task(close_outbound(*s));
  ASSERT_TRUE(wait_call(0, [](const RecordedCall& r) { return r.half_closed; }));

  auto rec = gw->calls()[0];
  // One start, 1 + 1 + 20 chunks and one stop make 24, with the chunks at positions 1 to 22.
  ASSERT_EQ(rec.requests.size(), 24u);
  EXPECT_TRUE(rec.requests[0].has_start_request());
  // The first chunk's sequence is 0 and so not on the wire; an empty chunk carries no data.
  EXPECT_EQ(rec.raw_requests[1], len_field(2, len_field(1, std::string("\x01\x00\xff\x7f", 4))));
  // Only the sequence remains: field 2 of the chunk, a varint, with the value 1.
  EXPECT_EQ(rec.raw_requests[2], len_field(2, key(2, 0) + "\x01"));
  for (std::uint64_t i = 0; i < 21; ++i) EXPECT_EQ(rec.requests[1 + i].audio_chunk().sequence(), i);
  // 0x1A is field 3 with a length, and the length is 0. The explicit size of 2 is needed because
  // the string holds a zero byte.
  EXPECT_EQ(rec.raw_requests[23], std::string("\x1a\x00", 2));
}

// When the session itself has closed its sending side, a late send is no error for the caller. The
// test on the gateway closing early covers the other case, where the same sends fail with "channel
// closed".
TEST_F(GatewayFixture, AfterCloseOutboundSendsAreDroppedButSucceed) {
  start_gateway();
  auto s = open_ok();
  ASSERT_TRUE(s);
  const std::vector<std::uint8_t> pcm(3200, 0);
  EXPECT_TRUE(run_task(send_audio_chunk(*s, pcm)).ok());
  run_task(close_outbound(*s));
  LogCapture log;
  EXPECT_TRUE(run_task(send_audio_chunk(*s, pcm)).ok());
  EXPECT_TRUE(run_task(send_stop_message(*s)).ok());
  // The line is written although the message was dropped, so it is no proof that the gateway
  // received a stop.
  EXPECT_TRUE(log.has("DEBUG", "peld::gateway::client", "Sent stop message - LLM processing will begin"));
  // The dropped chunk still used up its number.
  EXPECT_EQ(s->sequence.load(), 2u);
  ASSERT_TRUE(wait_call(0, [](const RecordedCall& r) { return r.half_closed; }));
  EXPECT_EQ(gw->calls()[0].requests.size(), 1u);
}

// The token goes out as it is, with no scheme word before it. The optional values keep two cases
// apart: no token sends no header, while an empty token sends a header with an empty value.
TEST_F(GatewayFixture, AuthorizationCarriesTheBareToken) {
  start_gateway();
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> seen;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", ""},
      {"eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1In0.c2ln", "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1In0.c2ln"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto s = open_ok(cases[i].token);
    ASSERT_TRUE(s);
    run_task(close_outbound(*s));
    ASSERT_TRUE(wait_call(i, [](const RecordedCall& r) { return r.finished; }));
    EXPECT_EQ(gw->calls()[i].authorization, cases[i].seen);
  }
}

TEST_F(GatewayFixture, TokenAHeaderCannotCarryIsRejectedBeforeAnyCall) {
  start_gateway();
  // Line breaks, a zero byte, DEL, a tab and a non-ASCII letter are each refused. The zero byte's
  // case needs its explicit length of 7, or the string would end after "abc".
  for (const std::string& token : std::vector<std::string>{"abc\ndef", "abc\rdef", std::string("abc\0def", 7), "abc\x7f", "abc\tdef",
                                  "caf\xc3\xa9"}) {
    auto r = open(token);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, "failed to parse metadata value");
  }
  EXPECT_EQ(gw->call_count(), 0u);
}

// The script mixes texts that count with texts that must be ignored. A transcript counts only with
// both of its flags set, and the 5000-byte chunk is marked as not final, so neither its text nor
// its raw text may show up anywhere.
TEST_F(GatewayFixture, FinalAndRawTextsEventsAndErrorsReachTheSessionAndThePages) {
  start_gateway({.steps = {
                     st::wait_stop(),
                     st::transcript("not processed", "raw0", true, false),
                     st::transcript("not final", "raw0", false, true),
                     st::transcript("first", "raw one"),
                     st::llm_chunk(std::string(5000, 'x'), "raw-x", false),
                     st::event(8),
                     st::event(12),
                     st::error(1, "token expired"),
                     st::error(9, "odd"),
                     st::llm_chunk("second", ""),
                     st::event(9),
                 }});
  auto s = open_ok("tok");
  ASSERT_TRUE(s);
  EXPECT_TRUE(run_task(send_session_start(*s, {})).ok());
  EXPECT_TRUE(run_task(send_stop_message(*s)).ok());
  // The checks below read the payloads straight after this wait, so they need event 9, the last
  // step of the script, to have been handled when it returns.
  EXPECT_TRUE(run_task(wait_for_llm_response(*s, 5s)));

  // Only the first final text is sent to the pages. "second" replaces it in the session's slot
  // without another event.
  EXPECT_EQ(payloads("final-text"), std::vector<std::string>{"first"});
  // Code 12 has no name of its own here and is passed on as UNSPECIFIED instead of being
  // swallowed; error code 9 is treated the same way.
  EXPECT_EQ(payloads("gateway-event"), (std::vector<std::string>{"LLM_PROCESSING", "UNSPECIFIED", "LLM_COMPLETE"}));
  EXPECT_EQ(payloads("gateway-error"), (std::vector<std::string>{"AuthFailed: token expired", "Unspecified: odd"}));
  // The slot holds the latest final text; an empty raw text leaves the earlier one in place.
  EXPECT_EQ(take_final_text(*s), "second");
  // Taking the text empties the slot, so a second take finds nothing.
  EXPECT_EQ(take_final_text(*s), std::nullopt);
  EXPECT_EQ(take_raw_text(*s), "raw one");
  run_task(close_outbound(*s));
}

// The same steps can be written as JSON, where an event is given by name or by number and an error
// code by name.
TEST_F(GatewayFixture, AScriptInItsJsonFormDrivesTheFake) {
  start_gateway(peld::testing::parse_fake_gateway_script(nlohmann::json::parse(R"({
    "refuse_calls": 1,
    "steps": [
      {"wait": "stop"},
      {"event": "LlmProcessing"},
      {"llm_chunk": {"full_text": "Hi there.", "raw_text": "hi there"}},
      {"error": {"code": "RateLimited", "message": "slow down"}},
      {"delay_ms": 1},
      {"event": 9}
    ]})")));
  auto s = open_ok();
  ASSERT_TRUE(s);
  EXPECT_TRUE(run_task(send_stop_message(*s)).ok());
  EXPECT_TRUE(run_task(wait_for_llm_response(*s, 5s)));
  EXPECT_EQ(take_final_text(*s), "Hi there.");
  EXPECT_EQ(take_raw_text(*s), "hi there");
  EXPECT_EQ(payloads("gateway-error"), std::vector<std::string>{"RateLimited: slow down"});
  // The refused first call and its retry are both counted.
  EXPECT_EQ(gw->call_count(), 2u);
  // An unknown step, an unknown event name and an odd number of hex digits. All three are valid
  // JSON, so the exception has to come from the script parser and not from the JSON library.
  for (const char* bad : {R"({"steps": [{"hop": 1}]})", R"({"steps": [{"event": "NoSuchEvent"}]})",
                          R"({"steps": [{"raw_hex": "abc"}]})"}) {
    EXPECT_THROW(peld::testing::parse_fake_gateway_script(nlohmann::json::parse(bad)), std::runtime_error) << bad;
  }
  run_task(close_outbound(*s));
}

TEST_F(GatewayFixture, AnEmptyFinalTextCountsAndIsEmittedOnce) {
  start_gateway({.steps = {st::llm_chunk("", ""), st::transcript("later", "")}});
  auto s = open_ok();
  ASSERT_TRUE(s);
  ASSERT_TRUE(app.wait_for_events("final-text", 1, 5s));
  ASSERT_TRUE(wait_call(0, [](const RecordedCall&) { return true; }));
  // The receive loop writes the slot from elsewhere, hence the lock. The text is read in place,
  // since taking it would empty the slot.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(s->final_text->mutex);
    return s->final_text->text == "later";
  }));
  // Read only after the second message has reached the slot; any earlier, a single payload would
  // say nothing about whether "later" is emitted too.
  EXPECT_EQ(payloads("final-text"), std::vector<std::string>{""});
  run_task(close_outbound(*s));
}

// Tools have to run side by side. The slow tool, asked for first, waits for the fast one's answer
// to arrive at the gateway; handled one at a time, that answer could never be sent and the slow
// result would read "fast never answered".
TEST_F(GatewayFixture, ToolRequestsAreAnsweredAsTheirToolsFinish) {
  start_gateway({.steps = {st::tool_request("r-slow", "slow_tool", "{\"n\":1}"),
                           st::tool_request("r-fast", "fast_tool", "{}"), st::tool_request("r-unknown", "Get_Volume", ""),
                           st::wait_tool_results(3)}});
  StreamOptions options;
  // The strings are taken by value because a coroutine keeps its own copy of such parameters
  // across a suspension, whereas a reference could outlive what it points to.
  options.tool_executor = [&](std::string name, std::string args) -> Task<LocalToolResult> {
    if (name == "slow_tool") {
      // Finishes only once the gateway holds the fast tool's answer.
      bool fast_answered = co_await peld::run_blocking([this] {
        return wait_call(0, [](const RecordedCall& r) { return r.tool_results() >= 1; });
      });
      co_return LocalToolResult{fast_answered ? "slow done " + args : "fast never answered", ""};
    }
    if (name == "fast_tool") {
      co_return LocalToolResult{"fast done", ""};
    }
    // The real dispatcher answers an unknown name with an error text, so the gateway gets a reply
    // for this request as well.
    co_return co_await execute_local_tool(name, args);
  };
  LogCapture log;
  auto s = open_ok(std::nullopt, options);
  ASSERT_TRUE(s);
  ASSERT_TRUE(wait_call(0, [](const RecordedCall& r) { return r.tool_results() == 3; }));

  auto rec = gw->calls()[0];
  std::vector<std::string> order;
  // No start, audio or stop is sent in this test, so the three requests can be read as tool
  // results without checking their kind.
  for (const auto& r : rec.requests) order.push_back(r.tool_result().request_id());
  ASSERT_EQ(order.size(), 3u);
  // Asked for first, answered after the fast one.
  auto pos = [&](const char* id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_LT(pos("r-fast"), pos("r-slow"));
  // An id that is missing gives position 3, the end of the list, so this checks that the answer is
  // there at all.
  EXPECT_LT(pos("r-unknown"), 3);
  for (const auto& r : rec.requests) {
    const auto& t = r.tool_result();
    if (t.request_id() == "r-slow") {
      EXPECT_EQ(t.result(), "slow done {\"n\":1}");
    }
    if (t.request_id() == "r-fast") {
      EXPECT_EQ(t.result(), "fast done");
    }
    if (t.request_id() == "r-unknown") {
      EXPECT_EQ(t.result(), "");
      EXPECT_EQ(t.error(), "Unknown local tool: Get_Volume");
    }
  }
  EXPECT_TRUE(log.has("INFO", "peld::gateway::client", "Received tool execution request: slow_tool (r-slow)"));
  EXPECT_TRUE(log.has("INFO", "peld::gateway::client", "Local tool fast_tool completed: result_len=9 error=none"));
  EXPECT_TRUE(log.has("INFO", "peld::gateway::client",
                      "Local tool Get_Volume completed: result_len=0 error=Unknown local tool: Get_Volume"));
  EXPECT_TRUE(log.has("INFO", "peld::gateway::local_tools", "Executing local tool: Get_Volume with args: "));
  run_task(close_outbound(*s));
}

TEST_F(GatewayFixture, RealToolsAnswerOnTheStreamAsTheyFinish) {
  // The clipboard's script runner waits until the gateway holds the other two answers.
  peld::testing::FakePrograms programs;
  const auto go = programs.dir() / "go";
  programs.write("osascript",
                 "#!/bin/sh\nwhile [ ! -f '" + go.string() + "' ]; do sleep 0.02; done\necho '  copied text  '\n", true);
  // Prints its first argument, so the answer shows the format string that the tool passes to
  // `date` and does not depend on the clock.
  programs.write("date", "#!/bin/sh\necho \"$1\"\n", true);
  start_gateway({.steps = {st::tool_request("r-clip", "get_clipboard", "ignored"),
                           st::tool_request("r-time", "get_system_info", R"({"info_type":"time"})"),
                           st::tool_request("r-bad", "get_weather", R"({"location":5})"), st::wait_tool_results(3)}});
  auto s = open_ok(std::nullopt, {});
  ASSERT_TRUE(s);
  // The clipboard script is still looping at this point, so these two answers must be the time and
  // the refused arguments.
  ASSERT_TRUE(wait_call(0, [](const RecordedCall& r) { return r.tool_results() == 2; }));
  // The file's existence is what ends the script's loop; its content does not matter.
  programs.write("go", "", false);
  ASSERT_TRUE(wait_call(0, [](const RecordedCall& r) { return r.tool_results() == 3; }));

  std::vector<std::tuple<std::string, std::string, std::string>> answers;
  const auto rec = gw->calls()[0];
  for (const auto& r : rec.requests) {
    if (r.has_tool_result()) {
      answers.emplace_back(r.tool_result().request_id(), r.tool_result().result(), r.tool_result().error());
    }
  }
  ASSERT_EQ(answers.size(), 3u);
  // The spaces around the script's output are trimmed. The request's argument text "ignored" is
  // not JSON and still causes no error.
  EXPECT_EQ(answers[2], std::make_tuple(std::string("r-clip"), std::string("copied text"), std::string()));
  // The first two answers may come in either order, so they are told apart by id.
  for (std::size_t i = 0; i < 2; ++i) {
    if (std::get<0>(answers[i]) == "r-time") {
      EXPECT_EQ(std::get<1>(answers[i]), "Time: +%Y-%m-%d %H:%M:%S %Z");
    } else {
      EXPECT_EQ(answers[i], std::make_tuple(std::string("r-bad"), std::string(),
                                            std::string("Invalid args: invalid type: integer `5`, expected a string at "
                                                        "line 1 column 13")));
    }
  }
  run_task(close_outbound(*s));
}

TEST_F(GatewayFixture, AToolAnswerAfterCloseOutboundIsDroppedWithAWarning) {
  // The delay holds the call open after the tool request, which leaves time for the answer to be
  // produced while the gateway is still there.
  start_gateway({.steps = {st::wait_stop(), st::tool_request("late", "late_tool", "{}"), st::delay(200ms)}});
  Notifier release;
  StreamOptions options;
  options.tool_executor = [&](std::string, std::string) -> Task<LocalToolResult> {
    co_await release.notified();
    co_return LocalToolResult{"too late", ""};
  };
  LogCapture log;
  auto s = open_ok(std::nullopt, options);
  ASSERT_TRUE(s);
  EXPECT_TRUE(run_task(send_stop_message(*s)).ok());
  // Closing before the request has arrived would test something else, so the log line has to show
  // up first.
  ASSERT_TRUE(eventually([&] { return log.text().find("Received tool execution request: late_tool") != std::string::npos; }));
  run_task(close_outbound(*s));
  // Released only after the close, so that the answer finds the sending side already shut.
  release.notify_one();
  ASSERT_TRUE(wait_call(0, [](const RecordedCall& r) { return r.finished; }));
  EXPECT_EQ(gw->calls()[0].tool_results(), 0);
  ASSERT_TRUE(s->loop_end->wait_for(5s));
  EXPECT_TRUE(log.has("INFO", "peld::gateway::client", "Local tool late_tool completed: result_len=8 error=none"));
  // Nobody reads it any more, but the log says so.
  ASSERT_TRUE(eventually([&] { return log.text().find("dropped") != std::string::npos; }));
  EXPECT_TRUE(log.has("WARN", "peld::gateway::client",
                      "Tool result of late_tool (late) dropped: the session's stream has closed"));
  EXPECT_EQ(log.text().find("Failed to send tool result"), std::string::npos);
}

// The counterpart of the test above: here the gateway ended the call, so the undelivered answer is
// logged as an error and not as a warning.
TEST_F(GatewayFixture, AToolAnswerOnAnEndedCallIsLoggedAsFailed) {
  start_gateway({.steps = {st::tool_request("r1", "slow_tool", "{}"), st::close()}});
  Notifier release;
  StreamOptions options;
  options.tool_executor = [&](std::string, std::string) -> Task<LocalToolResult> {
    co_await release.notified();
    co_return LocalToolResult{"", "it failed"};
  };
  LogCapture log;
  auto s = open_ok(std::nullopt, options);
  ASSERT_TRUE(s);
  // The tool is held back until the receive loop is over; released sooner, its answer might still
  // get through.
  ASSERT_TRUE(s->loop_end->wait_for(5s));
  release.notify_one();
  ASSERT_TRUE(eventually([&] { return log.text().find("Failed to send tool result") != std::string::npos; }));
  EXPECT_TRUE(log.has("INFO", "peld::gateway::client", "Local tool slow_tool completed: result_len=0 error=it failed"));
  EXPECT_TRUE(log.has("ERROR", "peld::gateway::client", "Failed to send tool result: channel closed"));
}

// No stop is ever sent, so the script would keep both calls open and only the cancellation can end
// them.
TEST_F(GatewayFixture, CancellingEveryStreamEndsOpenCalls) {
  start_gateway({.steps = {st::wait_stop()}});
  auto a = open_ok();
  auto b = open_ok();
  ASSERT_TRUE(a && b);
  cancel_all_gateway_streams();
  EXPECT_TRUE(a->loop_end->wait_for(5s));
  EXPECT_TRUE(b->loop_end->wait_for(5s));
  EXPECT_TRUE(wait_call(1, [](const RecordedCall& r) { return r.cancelled; }));
  EXPECT_TRUE(wait_call(0, [](const RecordedCall& r) { return r.cancelled; }));
}

TEST_F(GatewayFixture, TheGatewayClosingEarlyEndsTheLoopAndLaterSendsFail) {
  struct Case {
    int code;
    std::string message;
    std::string level, line;
  };
  const Case cases[] = {
      {0, "", "INFO", "gRPC stream closed by server"},
      {13, "boom", "ERROR", "gRPC stream error: status: Internal, message: \"boom\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The gateway waits for the start before it closes, which lets the start itself succeed.
    // Status 0 counts as a normal end and is logged as INFO, any other code used here as ERROR.
    start_gateway({.steps = {st::wait_start(), st::close(c.code, c.message)}});
    LogCapture log;
    auto s = open_ok();
    ASSERT_TRUE(s);
    EXPECT_TRUE(run_task(send_session_start(*s, {})).ok());
    ASSERT_TRUE(s->loop_end->wait_for(5s));
    EXPECT_TRUE(log.has(c.level, "peld::gateway::client", c.line));
    const std::vector<std::uint8_t> pcm(320, 0);
    EXPECT_EQ(run_task(send_audio_chunk(*s, pcm)).error, "channel closed");
    EXPECT_EQ(run_task(send_stop_message(*s)).error, "channel closed");
    // Nothing tells the session: only its own time-out ends a wait.
    EXPECT_FALSE(run_task(wait_for_llm_response(*s, 50ms)));
    // Each case starts a gateway with its own script, so the old one is stopped first.
    gw->stop();
  }
}

// The four bytes are field 1 with length 2, holding key 0x18 (field 3, varint) and the value 5.
// The client reports the failure itself as status Internal, and the valid transcript that follows
// is not delivered.
TEST_F(GatewayFixture, AMessageThatDoesNotDecodeEndsTheStreamWithAnError) {
  // A Transcript whose confidence (a 32-bit float) arrives as a varint.
  start_gateway({.steps = {st::raw(std::string("\x0a\x02\x18\x05", 4)), st::transcript("never seen")}});
  LogCapture log;
  auto s = open_ok();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->loop_end->wait_for(5s));
  EXPECT_TRUE(log.has("ERROR", "peld::gateway::client",
                      "gRPC stream error: status: Internal, message: \"failed to decode Protobuf message: "
                      "SpeechResponse.response: Transcript.confidence: invalid wire type: Varint (expected "
                      "ThirtyTwoBit)\""));
  EXPECT_TRUE(app.events_named("final-text").empty());
}

TEST_F(GatewayFixture, ARefusedCallIsRetriedOnceOnANewConnection) {
  start_gateway({.refuse_calls = 1});
  LogCapture log;
  auto s = open_ok();
  ASSERT_TRUE(s);
  auto calls = gw->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].refused);
  // Different peer addresses show that the retry did not reuse the first connection.
  EXPECT_NE(calls[0].peer, calls[1].peer);
  EXPECT_TRUE(log.has("WARN", "peld::gateway::client",
                      "Streaming failed, reconnecting: status: Unavailable, message: \"refused by the fake gateway\""));
  auto lines = log.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Creating new gRPC channel"), 2);
  run_task(close_outbound(*s));
}

// The limit of 100 is far above what the client uses, so the count of 2 is the client's own doing.
// Status 16 gets the same single retry as Unavailable does in the test above.
TEST_F(GatewayFixture, AGatewayRefusingEveryCallGetsTwoCallsAndTheSecondError) {
  start_gateway({.refuse_calls = 100, .refuse_code = 16, .refuse_message = "who are you"});
  auto r = open("tok");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error, "status: Unauthenticated, message: \"who are you\"");
  EXPECT_EQ(gw->call_count(), 2u);
}

TEST_F(GatewayFixture, ACallWhoseHeadersNeverComeIsCancelledAndRetried) {
  start_gateway({.silent_calls = 1});
  StreamOptions options;
  // Kept short because the test has to sit through this time-out once before the retry starts.
  options.header_timeout = 200ms;
  LogCapture log;
  auto s = open_ok(std::nullopt, options);
  ASSERT_TRUE(s);
  auto calls = gw->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].peer, calls[1].peer);
  // The abandoned call must be cancelled at the gateway too, or it would stay open beside its
  // replacement.
  EXPECT_TRUE(wait_call(0, [](const RecordedCall& r) { return r.cancelled; }));
  EXPECT_TRUE(log.text().find("Streaming failed, reconnecting: status: DeadlineExceeded") != std::string::npos);
  run_task(close_outbound(*s));
}

TEST_F(GatewayFixture, ARestartedGatewayServesTheNextSession) {
  start_gateway({.steps = {st::wait_stop(), st::llm_chunk("one"), st::event(9)}});
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    // The restart leaves the client with a connection that has died since the first session; the
    // next open has to get past it without help from the caller.
    if (session == 1) {
      gw->stop();
      gw->start();
    }
    auto s = open_ok();
    ASSERT_TRUE(s);
    EXPECT_TRUE(run_task(send_stop_message(*s)).ok());
    EXPECT_TRUE(run_task(wait_for_llm_response(*s, 5s)));
    EXPECT_EQ(take_final_text(*s), "one");
    run_task(close_outbound(*s));
  }
}

TEST_F(GatewayFixture, ASendWaitingForRoomInAFullQueueGivesUp) {
  start_gateway({.read_requests = false});
  StreamOptions options;
  options.send_timeout = 300ms;
  auto s = open_ok(std::nullopt, options);
  ASSERT_TRUE(s);
  // At 64 KiB a chunk, the 256 queued messages alone hold 16 MiB, and the limit of 2000 sends
  // stops the loop if no send ever fails.
  const std::vector<std::uint8_t> pcm(64 * 1024, 1);
  std::string error;
  int sent = 0;
  for (; sent < 2000 && error.empty(); ++sent) error = run_task(send_audio_chunk(*s, pcm)).error;
  EXPECT_EQ(error, "channel closed");
  // Nothing was read, so the queue's 256 messages came on top of what the transport buffers.
  EXPECT_GT(sent, 256);
  EXPECT_LT(sent, 2000);
}

}  // namespace
}  // namespace peld::gateway::testing

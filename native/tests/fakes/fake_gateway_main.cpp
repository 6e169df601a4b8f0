// The fake speech gateway as a program, to run the desktop program against:
//
//   fake_gateway [--port N] [--script file.json]
//   PELD_GATEWAY_URL=http://127.0.0.1:N peld
//
// Without --port the system chooses a port; the first line printed names the URL. Without
// --script every call is answered, once the stop message has arrived, with a final text and
// LlmComplete. A script is one JSON object:
//
//   {
//     "refuse_calls": 0,                         first N calls refused with refuse_status
//     "refuse_status": {"code": 14, "message": "..."},
//     "silent_calls": 0,                         first N calls never answered (a hanging gateway)
//     "read_requests": true,                     false: requests are never read
//     "steps": [                                 played in order for every call
//       {"wait": "start"}, {"wait": "stop"}, {"wait": "audio", "count": 10},
//       {"wait": "tool_results", "count": 1},
//       {"delay_ms": 200},
//       {"transcript": {"text": "...", "raw_text": "...", "is_final": true, "is_processed": true}},
//       {"llm_chunk": {"full_text": "...", "raw_text": "...", "is_final": true}},
//       {"event": "LlmProcessing"}, {"event": 9},
//       {"error": {"code": "AuthFailed", "message": "..."}},
//       {"tool_request": {"request_id": "r1", "tool_name": "get_weather", "arguments_json": "{}"}},
//       {"raw_hex": "0a00"},
//       {"close": {"code": 0, "message": ""}}      end the call early
//     ]
//   }
#include "fake_gateway.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

namespace {

volatile std::sig_atomic_t g_stop = 0;

std::string describe(const gateway::SpeechRequest& r) {
  if (r.has_start_request()) {
    const auto& s = r.start_request();
    return "start mode=" + s.mode() + " input=" + s.input_language() + " output=" + s.output_language() +
           " wand=" + (s.is_wand() ? "yes" : "no") + " selection=" + std::to_string(s.selected_text().size()) +
           "B screenshot=" + std::to_string(s.screenshot_jpeg().size()) +
           "B words=" + std::to_string(s.dictionary_words_size());
  }
  if (r.has_audio_chunk()) {
    return "audio #" + std::to_string(r.audio_chunk().sequence()) + " " + std::to_string(r.audio_chunk().data().size()) +
           "B";
  }
  if (r.has_stop_request()) return "stop";
  if (r.has_tool_result()) {
    return "tool_result " + r.tool_result().request_id() + " result=" + r.tool_result().result() +
           " error=" + r.tool_result().error();
  }
  return "unknown request";
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string script_path;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--port") && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--script") && i + 1 < argc) {
      script_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--script file.json]\n", argv[0]);
      return 2;
    }
  }

  peld::testing::FakeGatewayScript script;
  if (script_path.empty()) {
    namespace st = peld::testing::gw_step;
    script.steps = {st::wait_stop(), st::event(8), st::llm_chunk("Hello from the fake gateway.", "hello from the fake gateway"),
                    st::event(9)};
  } else {
    try {
      std::ifstream in(script_path);
      if (!in) throw std::runtime_error("cannot read " + script_path);
      script = peld::testing::parse_fake_gateway_script(nlohmann::json::parse(in));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake_gateway: %s\n", e.what());
      return 2;
    }
  }

  std::mutex out;
  peld::testing::FakeGateway gw(script, port);
  gw.on_call([&](size_t call, const peld::testing::RecordedCall& c) {
    std::lock_guard lk(out);
    std::cout << "call " << call << " from " << c.peer << ": authorization "
              << (c.authorization ? "present (" + std::to_string(c.authorization->size()) + " chars)" : "absent")
              << (c.refused ? ", refused" : "") << std::endl;
  });
  gw.on_request([&](size_t call, const gateway::SpeechRequest& r) {
    std::lock_guard lk(out);
    std::cout << "call " << call << ": " << describe(r) << std::endl;
  });
  std::cout << "fake gateway listening on " << gw.url() << std::endl;

  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  while (!g_stop) gw.wait_until([](const auto&) { return g_stop != 0; }, std::chrono::milliseconds(200));
  return 0;
}

// The fake gateway REST interface as a program, to run the desktop program's pages against:
//
//   fake_rest_gateway [--host 127.0.0.1] [--port N] [--script file.json]
//   PELD_GATEWAY_URL=http://127.0.0.1:N peld
//
// Without --port the system chooses a port; the first line printed is the URL, then one line
// per request ("METHOD target"). Without a script every route answers the fake's own small
// gateway (fake_rest_gateway.h): services connect once their authorisation address is fetched,
// WhatsApp once a pairing code was asked for, agents and creator sessions live in memory, and
// the creator stream sends a "thinking" and an "ask_user" event, then stays open. A script
// replaces routes:
//
//   {"replies": [
//     {"method": "GET", "path": "/api/agents", "status": 500, "body": "oops",
//      "content_type": "text/plain", "delay_ms": 0, "times": 1},
//     {"method": "GET", "path": "/api/creator/s1/stream", "content_type": "text/event-stream",
//      "chunks": [{"data": "data: {\"action\":\"complete\"}\n\n", "delay_ms": 100}],
//      "drop": false, "stay_open": false}
//   ]}
//
// "body" may be any JSON value (written compactly) or a text; "times" (default: always) uses a
// reply that many times before the route answers as before; "never_answer": true holds the
// connection without a reply; a chunk's "repeat" writes it that many times over.
#include "fake_rest_gateway.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

volatile std::sig_atomic_t g_stop = 0;

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string script;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      port = std::stoi(argv[++i]);
    } else if (a == "--script" && i + 1 < argc) {
      script = argv[++i];
    } else {
      std::fprintf(stderr, "usage: fake_rest_gateway [--host H] [--port N] [--script file.json]\n");
      return 2;
    }
  }
  try {
    peld::testing::FakeRestGateway gateway(host, port);
    if (!script.empty()) {
      std::ifstream f(script);
      auto j = nlohmann::json::parse(f);
      for (auto& r : j.at("replies")) {
        gateway.set_reply(r.at("method").get<std::string>(), r.at("path").get<std::string>(),
                          peld::testing::canned_reply_from_json(r), r.value("times", -1));
      }
    }
    gateway.on_request([](const peld::testing::RestRecord& r) {
      std::printf("%s %s\n", r.method.c_str(), r.target.c_str());
      std::fflush(stdout);
    });
    std::printf("%s\n", gateway.url().c_str());
    std::fflush(stdout);
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    while (!g_stop) pause();
    gateway.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_rest_gateway: %s\n", e.what());
    return 1;
  }
  return 0;
}

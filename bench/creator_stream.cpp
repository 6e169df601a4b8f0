// The agent creator's event stream against a gateway that sends 64 MiB of one event without
// its closing blank line, and a stream of events just under the bound:
//
//   creator_stream [MiB]     (64 unless given)
//
// Prints the process's peak memory growth and the time to "creator-error" for the first,
// beside its floor: a bare libcurl transfer of the same stream into a fixed buffer, measured
// in the same run. Then the time to relay events of 1 MiB less a little, each arriving in
// 64 KiB pieces, beside the same bare transfer of those bytes.
#include "agents/agents.h"
#include "core/commands.h"
#include "core/logging.h"
#include "fakes/fake_rest_gateway.h"
#include "integrations/gateway_rest.h"
#include "integrations/integrations.h"
#include "support/fake_app.h"
#include "support/peak_memory.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace peld;
using peld::testing::CannedReply;
using peld::testing::RestChunk;

constexpr int kPieceBytes = 64 * 1024;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

CannedReply stream(std::vector<RestChunk> chunks) {
  CannedReply r;
  r.content_type = "text/event-stream";
  r.chunks = std::move(chunks);
  return r;
}

struct Bare {
  double ms = 0;
  long growth_kib = 0;
  std::size_t bytes = 0;
};

// The floor: libcurl alone reading the stream into one fixed buffer.
Bare bare_read(const std::string& url) {
  static char buffer[kPieceBytes];
  Bare b;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &b);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* ud) -> size_t {
    auto* bare = static_cast<Bare*>(ud);
    std::memcpy(buffer, p, std::min<size_t>(size * n, sizeof buffer));
    bare->bytes += size * n;
    return size * n;
  });
  peld::testing::PeakGrowth peak;
  auto t0 = Clock::now();
  curl_easy_perform(c);
  b.ms = ms(Clock::now() - t0);
  b.growth_kib = peak.kib();
  curl_easy_cleanup(c);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  int mib = argc > 1 ? std::atoi(argv[1]) : 64;
  if (mib <= 0) mib = 64;
  log::install({"off", log::Style::Never, std::nullopt, 2});
  curl_global_init(CURL_GLOBAL_DEFAULT);
  peld::testing::FakeRestGateway gw;
  setenv("NO_PROXY", "*", 1);
  setenv("PELD_GATEWAY_URL", gw.url().c_str(), 1);
  commands::clear_bodies();
  integrations::register_integrations_commands();
  agents::register_agents_commands();
  peld::testing::FakeApp app;

  auto run = [&](const char* last_event) {
    app.clear_events();
    nlohmann::json args = {{"gatewayUrl", gw.url()}, {"token", "tok"}, {"sessionId", "s1"}};
    commands::dispatch_command(app, "creator_stream", args, [](bool, const nlohmann::json&) {});
    if (!app.wait_for_events(last_event, 1, std::chrono::minutes(5))) {
      std::fprintf(stderr, "the stream did not end\n");
      std::exit(1);
    }
  };
  const std::string path = "/api/creator/s1/stream";

  // One event that never ends.
  gw.set_reply("GET", path, stream({{"data: ", 0}, {std::string(kPieceBytes, 'x'), 0, mib * 16}}));
  auto floor = bare_read(gw.url() + path);
  peld::testing::PeakGrowth peak;
  auto t0 = Clock::now();
  run("creator-done");
  double program_ms = ms(Clock::now() - t0);
  long growth = peak.kib();
  bool errored = false;
  for (auto& e : app.events()) errored |= e.name == "creator-error";
  std::printf("one event of %d MiB without its blank line (bound 1 MiB): \"creator-error\" %s\n", mib,
              errored ? "sent" : "MISSING");
  std::printf("  program: peak memory +%.1f MiB, %.0f ms to the error (it stops reading at the bound)\n",
              growth / 1024.0, program_ms);
  std::printf("  floor, bare libcurl reading all %.0f MiB into a 64 KiB buffer: peak memory +%.1f MiB, %.0f ms\n",
              floor.bytes / 1048576.0, floor.growth_kib / 1024.0, floor.ms);

  // Events just under the bound, each in 16 pieces: relayed in time that grows with the bytes.
  const int events = std::max(1, mib / 4);
  std::string piece(kPieceBytes, 'y');
  std::vector<RestChunk> chunks;
  for (int i = 0; i < events; ++i) {
    chunks.push_back({"data: ", 0});
    chunks.push_back({piece, 0, 15});
    chunks.push_back({std::string(kPieceBytes - 64, 'z') + "\n\n", 0});
  }
  gw.set_reply("GET", path, stream(chunks));
  auto floor2 = bare_read(gw.url() + path);
  t0 = Clock::now();
  run("creator-done");
  program_ms = ms(Clock::now() - t0);
  std::size_t relayed = 0;
  for (auto& e : app.events()) relayed += e.name == "creator-event";
  std::printf("%d events of 1 MiB less 58 bytes, each in 16 pieces of 64 KiB: %zu relayed\n", events, relayed);
  std::printf("  program: %.0f ms (%.1f MiB/s)\n", program_ms, floor2.bytes / 1048576.0 / (program_ms / 1000));
  std::printf("  floor, bare libcurl reading the same %.0f MiB: %.0f ms (%.1f MiB/s)\n", floor2.bytes / 1048576.0,
              floor2.ms, floor2.bytes / 1048576.0 / (floor2.ms / 1000));
  std::fflush(stdout);
  std::_Exit(0);
}

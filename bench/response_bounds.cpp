// Replies larger than the program takes: a gateway answering composio_list_apps, and a
// geocoding host answering the weather tool, each with a body of N MiB (a chunked body, so
// that nothing announces its length):
//
//   response_bounds [MiB]     (64 unless given)
//
// Prints the process's peak memory growth and the time to the failure, beside its floor: a
// bare libcurl transfer of the same reply that keeps the body in a fixed buffer of the same
// 4 MiB bound and stops there, measured in the same run.
#include "core/commands.h"
#include "core/http.h"
#include "core/logging.h"
#include "fakes/fake_rest_gateway.h"
#include "gateway/local_tools.h"
#include "integrations/integrations.h"
#include "support/fake_app.h"
#include "support/peak_memory.h"
#include "support/run_task.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace peld;
using peld::testing::CannedReply;
using peld::testing::RestChunk;

constexpr int kPieceBytes = 64 * 1024;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Measured {
  double ms = 0;
  long growth_kib = 0;
  std::string outcome;
};

template <class F>
Measured measure(F&& work) {
  peld::testing::PeakGrowth peak;
  auto t0 = Clock::now();
  Measured m;
  m.outcome = work();
  m.ms = ms(Clock::now() - t0);
  m.growth_kib = peak.kib();
  return m;
}

// The floor: libcurl alone, keeping the body in one buffer of the bound (made for this
// transfer, so its pages count) and stopping there.
struct Kept {
  std::unique_ptr<char[]> buffer{new char[http::kDefaultMaxBodyBytes]};
  std::size_t size = 0;
};

std::string bare_bounded_read(const std::string& url) {
  Kept kept;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &kept);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* ud) -> size_t {
    auto* k = static_cast<Kept*>(ud);
    if (size * n > http::kDefaultMaxBodyBytes - k->size) return 0;
    std::memcpy(k->buffer.get() + k->size, p, size * n);
    k->size += size * n;
    return size * n;
  });
  auto rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  return std::string(curl_easy_strerror(rc)) + " after " + std::to_string(kept.size) + " bytes";
}

void print(const Measured& program, const Measured& floor) {
  std::printf("  program: peak memory +%.1f MiB, %.0f ms: %s\n", program.growth_kib / 1024.0, program.ms,
              program.outcome.c_str());
  std::printf("  floor, bare libcurl keeping 4 MiB in a fixed buffer: peak memory +%.1f MiB, %.0f ms: %s\n",
              floor.growth_kib / 1024.0, floor.ms, floor.outcome.c_str());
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
  setenv("PELD_TEST_WEATHER_GEOCODING_URL", gw.url().c_str(), 1);
  setenv("PELD_TEST_WEATHER_FORECAST_URL", gw.url().c_str(), 1);
  commands::clear_bodies();
  integrations::register_integrations_commands();
  peld::testing::FakeApp app;

  CannedReply huge;
  huge.chunks = std::vector<RestChunk>{{"[", 0}, {std::string(kPieceBytes, ' '), 0, mib * 16}};
  const std::string apps = "/api/integrations/composio/apps";
  gw.set_reply("GET", apps, huge);
  gw.set_reply("GET", "/v1/search", huge);

  auto floor = measure([&] { return bare_bounded_read(gw.url() + apps); });
  auto program = measure([&] {
    auto done = std::make_shared<std::promise<std::string>>();
    auto answered = done->get_future();
    nlohmann::json args = {{"gatewayUrl", gw.url()}, {"token", "tok"}};
    commands::dispatch_command(app, "composio_list_apps", args,
                               [done](bool, const nlohmann::json& v) { done->set_value(v.dump()); });
    if (answered.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
      std::fprintf(stderr, "composio_list_apps did not answer\n");
      std::exit(1);
    }
    return answered.get();
  });
  std::printf("composio_list_apps answered with %d MiB:\n", mib);
  print(program, floor);

  floor = measure([&] { return bare_bounded_read(gw.url() + "/v1/search"); });
  program = measure([&] {
    auto r = peld::testing::run_task(gateway::execute_local_tool("get_weather", R"({"location":"Oslo"})"),
                                     std::chrono::minutes(5));
    return r.error.empty() ? r.result : r.error;
  });
  std::printf("get_weather, the geocoding host answering with %d MiB:\n", mib);
  print(program, floor);
  std::fflush(stdout);
  std::_Exit(0);
}

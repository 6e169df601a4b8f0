// Speech gateway client against the loopback fake gateway:
//   1. stop message to final answer: the fake answers the stop at once with a final text and
//      LlmComplete; timed from queuing the stop until the session's wait completes.
//   2. audio throughput: 3,200-byte chunks (100 ms of 16 kHz mono PCM) sent as fast as the
//      stream takes them, timed until the fake has received the last one.
//
//   gateway_roundtrip [sessions=200] [chunks=20000]
#include "fake_gateway.h"
#include "core/logging.h"
#include "gateway/client.h"
#include "support/fake_app.h"
#include "support/run_task.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace std::chrono_literals;
using namespace peld;
using namespace peld::gateway;
namespace st = peld::testing::gw_step;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the vector by value, so sorting leaves the caller's samples in the order they were
// measured. The index is cut down to a whole number, with no interpolation: for 200 samples p =
// 0.9 gives 0.9 * 199 = 179.1, so element 179, and p = 1.0 gives the maximum. v must hold at least
// one sample.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 200;
  const int chunks = argc > 2 ? std::atoi(argv[2]) : 20000;
  peld::log::install({"off", peld::log::Style::Never, std::nullopt, 2});

  peld::testing::FakeApp app;
  peld::testing::FakeGateway gw({.steps = {st::wait_stop(), st::llm_chunk("The final answer.", "the final answer"),
                                           st::event(9)}});
  const std::vector<std::uint8_t> pcm(3200, 0x11);

  // ---- 1. stop message to final answer ----
  std::vector<double> round_trips;
  // Keeps every session's stream alive past its coroutine, so that its loop_end can be waited for
  // at the end of main.
  std::vector<std::shared_ptr<GatewayStream>> streams;
  for (int i = 0; i < sessions; ++i) {
    // The coroutine reaches its captures through the lambda object, a temporary that lasts until
    // the end of this statement; it must therefore finish inside run_task.
    auto elapsed = peld::testing::run_task([&]() -> Task<double> {
      const std::string url = gw.url();
      const std::optional<std::string> token = "bench-token";
      auto opened = co_await open_gateway_stream(url, token, app);
      if (!opened.ok()) {
        std::fprintf(stderr, "open failed: %s\n", opened.error.c_str());
        std::exit(1);
      }
      auto& s = *opened.stream;
      streams.push_back(opened.stream);
      const SessionStart start;
      co_await send_session_start(s, start);
      for (int c = 0; c < 5; ++c) co_await send_audio_chunk(s, pcm);
      LlmCancelChannel cancel;
      // The clock starts once the stream is open and the start and five chunks have been sent, so
      // connecting is not counted.
      auto t0 = Clock::now();
      co_await send_stop_message(s);
      auto outcome = co_await wait_for_final_answer(s, SessionKind::Dictation, cancel);
      // Read before the outcome is checked, which keeps taking and comparing the text out of the
      // figure.
      auto t1 = Clock::now();
      if (outcome != LlmWaitOutcome::Completed || take_final_text(s) != "The final answer.") {
        std::fprintf(stderr, "session %d did not complete\n", i);
        std::exit(1);
      }
      co_await close_outbound(s);
      co_return ms(t1 - t0);
    }());
    round_trips.push_back(elapsed);
  }
  std::printf("stop message -> final answer over %d sessions: median %.3f ms, p90 %.3f ms, max %.3f ms\n", sessions,
              percentile(round_trips, 0.5), percentile(round_trips, 0.9), percentile(round_trips, 1.0));

  // ---- 2. audio chunk throughput ----
  gw.set_script({});
  // Taken before the new stream opens, so it is the index of that stream's call: after 200
  // sessions, calls[200].
  const size_t call = gw.call_count();
  auto [queued_ms, stream] = peld::testing::run_task([&]() -> Task<std::pair<double, std::shared_ptr<GatewayStream>>> {
    const std::string url = gw.url();
    auto opened = co_await open_gateway_stream(url, std::nullopt, app);
    if (!opened.ok()) std::exit(1);
    auto& s = *opened.stream;
    const SessionStart start;
    co_await send_session_start(s, start);
    auto t0 = Clock::now();
    for (int c = 0; c < chunks; ++c) {
      auto r = co_await send_audio_chunk(s, pcm);
      if (!r.ok()) std::exit(1);
    }
    co_return std::pair{ms(Clock::now() - t0), opened.stream};
  }(), 120s);
  // Moves the start back by the time spent queuing, so the total covers queuing and delivery: 40
  // ms of queuing and 10 ms more of waiting give about 50 ms.
  const auto t_start = Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(queued_ms));
  // The size test comes first because calls[call] does not exist until the gateway has registered
  // the new call.
  gw.wait_until([&](const auto& calls) { return calls.size() > call && calls[call].audio_chunks() >= chunks; }, 120s);
  const double total_ms = ms(Clock::now() - t_start);
  // 20000 chunks in 500 ms would print 40000 chunks/s and 128.0 MB/s, with a megabyte of 10^6
  // bytes.
  std::printf("audio: %d chunks of 3200 bytes queued in %.1f ms, all received by the gateway after %.1f ms: "
              "%.0f chunks/s (%.1f MB/s; real time needs 10 chunks/s)\n",
              chunks, queued_ms, total_ms, chunks / (total_ms / 1000.0), chunks * 3200.0 / (total_ms / 1000.0) / 1e6);
  peld::testing::run_task(close_outbound(*stream));
  gw.stop();
  // Waits up to 5 s for each stream, while app, which they were opened with, still exists.
  for (auto& s : streams) s->loop_end->wait_for(5s);
  stream->loop_end->wait_for(5s);
  return 0;
}

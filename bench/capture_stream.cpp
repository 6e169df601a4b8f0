// The floor of bench/listening.sh: what a held dictation key needs and nothing more. The
// program's own microphone capture (the default source, converted to 16 kHz mono PCM) and
// its gateway client streaming every chunk to a running gateway, without windows.
//
//   capture_stream SECONDS GATEWAY_URL
//
// Prints one line: "capture and stream: N ms CPU in S s of audio (M chunks)", counted from
// the first captured chunk for SECONDS seconds, over every thread of this process.
#include "audio/capture.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "gateway/client.h"
#include "support/fake_app.h"
#include "support/run_task.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using namespace peld;

namespace {

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: capture_stream SECONDS GATEWAY_URL\n");
    return 2;
  }
  const auto seconds = std::chrono::duration<double>(std::atof(argv[1]));
  const std::string url = argv[2];
  log::install({"off", log::Style::Never, std::nullopt, 2});
  testing::FakeApp app;

  auto chunks = std::make_shared<Channel<audio::PcmChunk>>();
  auto errors = std::make_shared<Channel<std::string>>();
  std::thread capture([chunks, errors] {
    if (auto err = audio::capture_audio(chunks, errors)) std::fprintf(stderr, "capture failed: %s\n", err->c_str());
    chunks->close();
  });

  struct Figures {
    double cpu_ms = 0;
    double audio_s = 0;
    long chunks = 0;
  };
  auto figures = testing::run_task([&]() -> Task<Figures> {
    Figures f;
    auto opened = co_await peld::gateway::open_gateway_stream(url, std::nullopt, app);
    if (!opened.ok()) {
      std::fprintf(stderr, "open failed: %s\n", opened.error.c_str());
      std::exit(1);
    }
    auto& s = *opened.stream;
    const peld::gateway::SessionStart start;
    co_await peld::gateway::send_session_start(s, start);
    std::optional<Clock::time_point> first;
    double cpu_at_first = 0;
    for (;;) {
      auto chunk = co_await chunks->receive();
      if (!chunk) break;
      if (!first) {
        first = Clock::now();
        cpu_at_first = cpu_ms();
      }
      co_await peld::gateway::send_audio_chunk(s, *chunk);
      ++f.chunks;
      if (Clock::now() - *first >= seconds) break;
    }
    f.cpu_ms = cpu_ms() - cpu_at_first;
    f.audio_s = first ? std::chrono::duration<double>(Clock::now() - *first).count() : 0;
    chunks->close();  // ends the capture
    co_await peld::gateway::send_stop_message(s);
    peld::gateway::LlmCancelChannel cancel;
    co_await peld::gateway::wait_for_final_answer(s, peld::gateway::SessionKind::Dictation, cancel);
    co_await peld::gateway::close_outbound(s);
    co_return f;
  }(), std::chrono::duration_cast<std::chrono::milliseconds>(seconds) + 60s);
  capture.join();
  std::printf("capture and stream: %.0f ms CPU in %.1f s of audio (%ld chunks)\n", figures.cpu_ms, figures.audio_s,
              figures.chunks);
  runtime().shutdown();
  return figures.chunks > 0 ? 0 : 1;
}

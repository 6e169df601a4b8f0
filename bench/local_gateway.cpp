// The local speech gateway: how soon the answer follows the stop message when the audio
// streams at the pace it is spoken, beside two floors of the bare PocketSphinx decoder: fed
// the same audio and then ending the utterance (the work that is left after the last sample
// whoever does it), and decoding the whole utterance at once with its own feature mean (the
// recognition the gateway gives, done in one go after the last sample). Also the decoder's
// real-time factor.
//
//   local_gateway [runs=5]
#include "recognizer.h"
#include "speech_gateway.h"

#include "core/logging.h"
#include "gateway.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <pocketsphinx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChunkBytes = 3200;  // 100 ms of 16 kHz mono 16-bit PCM

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string speech(const char* sentence) {
  const std::string cmd = std::string("espeak-ng -v en-us+klatt --stdout '") + sentence +
                          "' | sox -t wav - -r 16000 -c 1 -b 16 -e signed -t raw - pad 0.3 0.3";
  std::string pcm;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[8192];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) pcm.append(buf, n);
    pclose(p);
  }
  return pcm;
}

// One session at the pace of speech; the time from the stop message to LlmComplete.
double session(int port, const std::string& pcm) {
  auto stub = gateway::SpeechGateway::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  auto stream = stub->StreamingSpeech(&ctx);
  gateway::SpeechRequest start;
  auto* f = start.mutable_start_request()->mutable_audio_format();
  f->set_encoding(1);
  f->set_sample_rate_hz(16000);
  f->set_channels(1);
  stream->Write(start);
  auto next = Clock::now();
  for (std::size_t at = 0; at < pcm.size(); at += kChunkBytes) {
    gateway::SpeechRequest chunk;
    chunk.mutable_audio_chunk()->set_data(pcm.substr(at, kChunkBytes));
    stream->Write(chunk);
    next += 100ms;
    std::this_thread::sleep_until(next);
  }
  gateway::SpeechRequest stop;
  stop.mutable_stop_request();
  const auto stopped = Clock::now();
  stream->Write(stop);
  gateway::SpeechResponse r;
  double latency = -1;
  while (stream->Read(&r)) {
    if (r.has_event() && r.event().type() == gateway::EVENT_TYPE_LLM_COMPLETE) {
      latency = ms(Clock::now() - stopped);
      stream->WritesDone();
    }
  }
  stream->Finish();
  return latency;
}

struct Floor {
  double decode_ms = 0;  // feeding every chunk
  double end_ms = 0;     // ending the utterance and reading the words
  double whole_ms = 0;   // the whole utterance at once, normalised by its own mean
};

Floor bare_decoder(ps_decoder_t* ps, const std::string& pcm) {
  std::vector<std::int16_t> samples(pcm.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[2 * i]) |
                                           (static_cast<std::uint8_t>(pcm[2 * i + 1]) << 8));
  }
  Floor f;
  const auto t0 = Clock::now();
  ps_start_utt(ps);
  for (std::size_t at = 0; at < samples.size(); at += kChunkBytes / 2) {
    ps_process_raw(ps, samples.data() + at, std::min(kChunkBytes / 2, samples.size() - at), FALSE, FALSE);
  }
  const auto t1 = Clock::now();
  ps_end_utt(ps);
  std::int32_t score = 0;
  ps_get_hyp(ps, &score);
  f.decode_ms = ms(t1 - t0);
  const auto t2 = Clock::now();
  f.end_ms = ms(t2 - t1);
  ps_start_utt(ps);
  ps_process_raw(ps, samples.data(), samples.size(), FALSE, TRUE);
  ps_end_utt(ps);
  ps_get_hyp(ps, &score);
  f.whole_ms = ms(Clock::now() - t2);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  peld::log::install({"off", peld::log::Style::Never, std::nullopt, 2});
  const std::string pcm = speech("We will meet at the office on Monday morning.");
  if (pcm.empty()) {
    std::fprintf(stderr, "espeak-ng and sox are needed\n");
    return 1;
  }
  const double audio_ms = static_cast<double>(pcm.size() / 2) / 16.0;

  // Loading a model touches the library's process-wide state: the bare decoder is loaded
  // first, and the gateway (which loads its first decoder before it listens) after it.
  const auto model = peld::localsvc::default_model_dir();
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (model / "en-us").c_str(), "-lm",
                                 (model / "en-us.lm.bin").c_str(), "-dict", (model / "cmudict-en-us.dict").c_str(),
                                 "-logfn", "/dev/null", "-maxhmmpf", "3000", nullptr);
  ps_decoder_t* ps = ps_init(config);
  peld::localsvc::SpeechGateway gw(peld::localsvc::SpeechGatewayOptions{});

  std::vector<double> program, floor_end, floor_whole, decode;
  session(gw.port(), pcm);
  bare_decoder(ps, pcm);
  for (int i = 0; i < runs; ++i) {
    program.push_back(session(gw.port(), pcm));
    const auto f = bare_decoder(ps, pcm);
    floor_end.push_back(f.end_ms);
    floor_whole.push_back(f.whole_ms);
    decode.push_back(f.decode_ms);
  }
  ps_free(ps);
  cmd_ln_free_r(config);

  std::printf("local speech gateway, %d sessions of %.0f ms of speech streamed at speaking pace (medians):\n", runs,
              audio_ms);
  std::printf("  stop message to LlmComplete:              %7.1f ms\n", median(program));
  std::printf("  floor, bare decoder ending the utterance: %7.1f ms\n", median(floor_end));
  std::printf("  floor, bare decoder, whole utterance:     %7.1f ms\n", median(floor_whole));
  std::printf("  decoding speed: %.2f x real time (%.0f ms for %.0f ms of audio)\n", median(decode) / audio_ms,
              median(decode), audio_ms);
  return 0;
}

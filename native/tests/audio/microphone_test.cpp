// The real microphone path under the headless desktop: PortAudio's default input fed by the
// audio server's virtual microphone ($VIRTMIC_WAV played into virtmic_sink).
#include "audio/capture.h"

#include "core/runtime.h"
#include "platform/audio_input.h"
#include "support/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <numeric>
#include <thread>

namespace peld::audio {
namespace {

using testing::envelope;
using testing::pearson;
using testing::read_wav;
using testing::Wav;

class MicrophoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CAPTURING.store(false);
    if (!std::getenv("VIRTMIC_WAV")) GTEST_SKIP() << "needs the headless desktop (scripts/desktop-up.sh)";
  }
  void TearDown() override {
    CAPTURING.store(false);
    platform::force_native_sample_format(std::nullopt);
  }
};

TEST_F(MicrophoneTest, SpeechPlayedIntoTheVirtualMicrophoneArrivesAsSixteenKilohertzPcm) {
  const Wav wav = read_wav(std::getenv("VIRTMIC_WAV"));
  ASSERT_GT(wav.rate, 0u);
  ASSERT_GT(wav.mono.size(), wav.rate / 2);

  auto chunks = std::make_shared<Channel<PcmChunk>>();
  auto errors = std::make_shared<Channel<std::string>>();
  auto done = std::async(std::launch::async, [&] { return capture_audio(chunks, errors); });

  std::vector<float> captured;
  auto take = [&](const PcmChunk& c) {
    ASSERT_EQ(c.size() % 2, 0u);
    for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
      captured.push_back(static_cast<float>(static_cast<std::int16_t>(c[i] | c[i + 1] << 8)) / 32767.0f);
    }
  };
  // The stream runs once the first chunk is there; time is counted from then on.
  auto first = chunks->receive_blocking_for(std::chrono::seconds(5));
  ASSERT_TRUE(first) << "no audio from the default input device";
  const auto started = std::chrono::steady_clock::now();

  // Half a second of silence, the speech, then a second of silence.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string play = std::string("paplay --device=virtmic_sink '") + std::getenv("VIRTMIC_WAV") + "'";
  ASSERT_EQ(std::system(play.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  CAPTURING.store(false);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  while (auto c = chunks->try_receive()) take(*c);
  EXPECT_FALSE(errors->try_receive());

  // 16,000 samples a second of wall time.
  EXPECT_NEAR(static_cast<double>(captured.size()) / 16000.0, seconds, seconds * 0.15);

  const auto cap_env = envelope(captured, 1600);  // 100 ms windows
  const auto wav_env = envelope(wav.mono, wav.rate / 10);
  ASSERT_GT(cap_env.size(), wav_env.size());
  EXPECT_LT(cap_env[0], 0.005) << "silence before the speech";
  EXPECT_LT(cap_env.back(), 0.005) << "silence after the speech";
  EXPECT_GT(*std::max_element(cap_env.begin(), cap_env.end()), 0.02);
  // The energy follows the speech: about as long as the recording's voiced part, and shaped
  // like it at some lag (the player's start-up). A loaded machine makes the player stutter,
  // so the bounds leave room for that.
  auto voiced = [](const std::vector<double>& env) {
    return std::count_if(env.begin(), env.end(), [](double v) { return v > 0.01; });
  };
  const auto wav_voiced = voiced(wav_env);
  EXPECT_GE(voiced(cap_env), wav_voiced * 7 / 10);
  EXPECT_LE(voiced(cap_env), wav_voiced * 2);
  double best = -1;
  for (std::size_t lag = 0; lag + wav_env.size() <= cap_env.size(); ++lag) {
    best = std::max(best, pearson({cap_env.begin() + static_cast<std::ptrdiff_t>(lag), cap_env.end()}, wav_env));
  }
  EXPECT_GT(best, 0.6) << "envelope correlation";
}

TEST_F(MicrophoneTest, WithoutAnAudioServerTheNoDeviceTextArrives) {
  // libpulse (behind ALSA's default device) then finds no server to talk to.
  setenv("PULSE_SERVER", "unix:/nonexistent/peld-no-audio-server", 1);
  auto chunks = std::make_shared<Channel<PcmChunk>>();
  const auto err = capture_audio(chunks, nullptr);
  unsetenv("PULSE_SERVER");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, kNoInputDeviceText);
  EXPECT_FALSE(CAPTURING.load());
}

TEST_F(MicrophoneTest, ADeviceInAnotherSampleFormatFailsAfterTheFlagWasSet) {
  platform::force_native_sample_format(platform::SampleFormat::U8);
  auto chunks = std::make_shared<Channel<PcmChunk>>();
  const auto err = capture_audio(chunks, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "Unsupported sample format: U8");
  EXPECT_TRUE(CAPTURING.load());
  EXPECT_EQ(chunks->size(), 0u);
}

}  // namespace
}  // namespace peld::audio

// capture_audio over a fake audio host: the order of its steps, its failure texts and what
// reaches the two channels.
#include "audio/capture.h"

#include "core/runtime.h"
#include "platform/fake/fake_audio_host.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace peld::audio {
namespace {

using platform::SampleFormat;
using platform::fake::FakeAudioHost;

// Polls the predicate on the calling thread, sleeping a millisecond between tries. It is tested
// before the deadline is, so a condition that already holds returns at once, even with a zero
// timeout. The tests use it to see what the capture thread has done, so whatever a predicate reads
// must be readable from two threads.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A fresh pair for each run. Both are shared pointers, so the test keeps its own hold on the
// channels that it hands to capture_audio and can read or close them while the capture runs.
struct Channels {
  ChunkSender chunks = std::make_shared<Channel<PcmChunk>>();
  ErrorSender errors = std::make_shared<Channel<std::string>>();
};

// CAPTURING is one flag for the whole process, and several tests end with it still raised.
// Clearing it on both sides of every test keeps one test's outcome from deciding the next one's.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { CAPTURING.store(false); }
  void TearDown() override { CAPTURING.store(false); }
  testing::LogCapture logs{"debug"};
};

TEST_F(CaptureTest, NoDefaultDeviceAnswersThePermissionTextAfterLoggingTheEmptyList) {
  FakeAudioHost host;
  host.devices.clear();
  host.has_default = false;
  Channels ch;
  // Called straight on the test thread: without a device the function returns at once instead of
  // staying in its capture loop.
  const auto err = capture_audio(host, ch.chunks, ch.errors);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err,
            "No input device available. On Windows, go to Settings > Privacy & Security > Microphone, scroll to the "
            "bottom, and turn on 'Let desktop apps access your microphone'.");
  // The expected text is joined from two literals; the length check also pins the joint between
  // them, where a space is easily lost or doubled.
  EXPECT_EQ(err->size(), 165u);
  EXPECT_TRUE(logs.has("INFO", "peld::audio::capture", "Audio host: FakeHost"));
  EXPECT_TRUE(logs.has("WARN", "peld::audio::capture", "No input devices found by audio host"));
  // The refusal comes before the flag is raised, so there is nothing to clear afterwards.
  EXPECT_FALSE(CAPTURING.load());
}

TEST_F(CaptureTest, FailuresBeforeTheStreamRuns) {
  struct Case {
    const char* what;
    std::function<void(FakeAudioHost&)> setup;
    std::string error;
    bool capturing_after;
  };
  // The last column fixes where the flag goes up. A failure to read the device's config leaves it
  // down; a format that is not supported, a stream that cannot be built and one that cannot be
  // started all come after it was raised.
  const Case cases[] = {
      {"config", [](FakeAudioHost& h) { h.config_error = "device busy"; }, "device busy", false},
      {"U8", [](FakeAudioHost& h) { h.config.format = SampleFormat::U8; }, "Unsupported sample format: U8", true},
      {"I32", [](FakeAudioHost& h) { h.config.format = SampleFormat::I32; }, "Unsupported sample format: I32", true},
      {"build", [](FakeAudioHost& h) { h.build_error = "cannot open"; }, "cannot open", true},
      {"start", [](FakeAudioHost& h) { h.start_error = "cannot start"; }, "cannot start", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Most rows leave the flag up, so without this a row could pass on the value left by the row
    // before.
    CAPTURING.store(false);
    FakeAudioHost host;
    c.setup(host);
    Channels ch;
    const auto err = capture_audio(host, ch.chunks, ch.errors);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, c.error);
    // The flag is left for the session to clear.
    EXPECT_EQ(CAPTURING.load(), c.capturing_after);
  }
}

TEST_F(CaptureTest, ForwardsConvertedBuffersWhileCapturingAndStopsWhenCleared) {
  FakeAudioHost host;
  host.devices = {"Mic \"A\"", "Line In"};
  host.config = {48000, 2, SampleFormat::I16};
  Channels ch;
  // capture_audio blocks until it is told to stop, so it runs on its own thread. The host and the
  // channels are declared before the future, whose destructor waits for the task; they therefore
  // outlive every use the task makes of them.
  auto done = std::async(std::launch::async, [&] { return capture_audio(host, ch.chunks, ch.errors); });
  // Buffers are pushed only once the stream runs. The next check relies on this order too: the
  // flag is raised before the stream starts, so a started stream means a raised flag.
  ASSERT_TRUE(wait_until([&] { return host.stream->is_started(); }));
  EXPECT_TRUE(CAPTURING.load());

  std::vector<std::int16_t> stereo(960, 1000);  // 10 ms of 48 kHz stereo
  host.stream->push_i16(stereo);
  // If this lone sample made a chunk, it would wait in the channel behind the first one and the
  // size check at the end would find it.
  host.stream->push_i16(std::vector<std::int16_t>{5});  // less than a frame: no chunk
  auto first = ch.chunks->receive_blocking_for(std::chrono::seconds(1));
  ASSERT_TRUE(first);
  // 960 samples are 480 stereo frames; at a third of the rate they become 160 mono samples of two
  // bytes each, 320 bytes.
  EXPECT_EQ(first->size(), 320u);
  // The low byte comes first. 1000 comes back as 999 because it is divided by 32768, multiplied by
  // 32767 (999.97) and then truncated.
  EXPECT_EQ((*first)[0] | ((*first)[1] << 8), 999);

  CAPTURING.store(false);
  host.stream->push_i16(stereo);  // after the flag: dropped unconverted
  ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  // An empty result means the capture ended without an error; stopping by the flag is the normal
  // way out.
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(host.stream->is_closed());
  EXPECT_EQ(ch.chunks->size(), 0u);

  // The list shows the host's device names, with inner quotes escaped. The device in use is logged
  // under its own default name, which need not be in that list.
  EXPECT_TRUE(logs.has("INFO", "peld::audio::capture", R"(Available input devices: ["Mic \"A\"", "Line In"])"));
  EXPECT_TRUE(logs.has("INFO", "peld::audio::capture", "Using input device: Fake Mic"));
  EXPECT_TRUE(logs.has("INFO", "peld::audio::capture", "Device native config: 48000Hz, 2 ch, format I16"));
  EXPECT_TRUE(
      logs.has("INFO", "peld::audio::capture", "Audio capture started (resampling 48000Hz 2ch → 16kHz mono)"));
  EXPECT_TRUE(logs.has("INFO", "peld::audio::capture", "Audio capture stopped"));
}

TEST_F(CaptureTest, StreamErrorsGoToTheErrorChannelAndCaptureGoesOn) {
  FakeAudioHost host;
  // A default device without a name is still used; only the log line changes, to "unknown".
  host.default_name.reset();
  Channels ch;
  auto done = std::async(std::launch::async, [&] { return capture_audio(host, ch.chunks, ch.errors); });
  ASSERT_TRUE(wait_until([&] { return host.stream->is_started(); }));
  host.stream->report_error("device unplugged");
  auto text = ch.errors->receive_blocking_for(std::chrono::seconds(1));
  ASSERT_TRUE(text);
  // The channel receives the same prefixed text that goes to the log, not the bare message of the
  // host.
  EXPECT_EQ(*text, "Audio stream error: device unplugged");

  host.stream->push_f32(std::vector<float>(480, 0.5f));
  auto chunk = ch.chunks->receive_blocking_for(std::chrono::seconds(1));
  ASSERT_TRUE(chunk);
  // This host keeps its default config. 480 samples giving 320 bytes, or 160 samples, shows that
  // the error left the conversion working.
  EXPECT_EQ(chunk->size(), 320u);

  CAPTURING.store(false);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(logs.has("ERROR", "peld::audio::capture", "Audio stream error: device unplugged"));
  EXPECT_TRUE(logs.has("INFO", "peld::audio::capture", "Using input device: unknown"));
}

TEST_F(CaptureTest, AClosedErrorReceiverDoesNotDisturbTheCapture) {
  FakeAudioHost host;
  Channels ch;
  // Closed before the capture starts, so the error report below finds no one to take it.
  ch.errors->close();
  auto done = std::async(std::launch::async, [&] { return capture_audio(host, ch.chunks, ch.errors); });
  ASSERT_TRUE(wait_until([&] { return host.stream->is_started(); }));
  host.stream->report_error("glitch");  // logged only
  host.stream->push_f32(std::vector<float>(480, 0.5f));
  // The count is read without waiting, so the chunk must be queued by the time push_f32 returns.
  EXPECT_EQ(ch.chunks->size(), 1u);
  EXPECT_TRUE(host.stream->is_started());
  CAPTURING.store(false);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

// The chunk channel belongs to the session: once the session has closed it, the capture
// ends (or never opens its device), whatever the flag says, and nothing more is converted.
TEST_F(CaptureTest, AClosedChunkReceiverEndsTheCaptureWhileTheFlagStaysUp) {
  {
    SCOPED_TRACE("closed before the device opened");
    FakeAudioHost host;
    Channels ch;
    ch.chunks->close();
    // Run on the test thread with nobody to clear the flag: the call has to notice the closed
    // channel by itself, and it reports no error.
    EXPECT_FALSE(capture_audio(host, ch.chunks, ch.errors));
    EXPECT_FALSE(host.stream->built);
    // Checked inside this block because both blocks share one log, and the second capture starts
    // normally.
    EXPECT_FALSE(logs.has("INFO", "peld::audio::capture", "Audio capture started (resampling 48000Hz 1ch → 16kHz mono)"));
  }
  {
    SCOPED_TRACE("closed while running");
    FakeAudioHost host;
    Channels ch;
    auto done = std::async(std::launch::async, [&] { return capture_audio(host, ch.chunks, ch.errors); });
    ASSERT_TRUE(wait_until([&] { return host.stream->is_started(); }));
    // Nothing is pushed and the flag is not touched, so the capture must notice the closing by
    // itself, not through a failed send.
    ch.chunks->close();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_FALSE(done.get());
    EXPECT_TRUE(host.stream->is_closed());
    EXPECT_TRUE(CAPTURING.load()) << "the flag is the newest session's, not this capture's";
    EXPECT_TRUE(logs.has("INFO", "peld::audio::capture", "Audio capture stopped"));
  }
}

}  // namespace
}  // namespace peld::audio

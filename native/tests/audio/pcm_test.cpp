/*
 * Checks how captured buffers become 16 kHz mono PCM bytes, first stage by stage and then as a
 * whole. Resampling is tried alone on ramps and encoding on single samples, while the ConvertChunk
 * tests cover the downmix and then run the stages together, turning the bytes back into numbers to
 * compare. Many expected values lie one below the input because 16-bit input is divided by 32768,
 * while output is multiplied by 32767 and truncated toward zero. The tests share no state and can
 * run in any order.
 */
#include "audio/pcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace peld::audio {
namespace {

// Joins byte pairs, low byte first; the cast restores the sign, so 0x01 0x80 gives -32767. Testing
// i + 1 skips an odd last byte and, on empty input, avoids the wrap that size() - 1 would cause.
std::vector<std::int16_t> decode(const PcmChunk& bytes) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return out;
}

// Rises from 0 to just below 1, so a value tells which index it was taken from: ramp(4) is 0,
// 0.25, 0.5, 0.75.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) / static_cast<float>(n);
  return v;
}

TEST(ResampleTo16k, OutputLengthsAndSamplePositions) {
  struct Case {
    std::uint32_t rate;
    std::size_t in, out;
  };
  // A fractional length goes up here: 1024 samples at 44100 Hz would be 371.5 and give 372, and
  // one sample at 32000 Hz still gives one.
  for (const Case c : {Case{48000, 480, 160}, Case{44100, 1024, 372}, Case{8000, 100, 200}, Case{16000, 37, 37},
                       Case{32000, 1, 1}, Case{44100, 441, 160}}) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(resample_to_16k(ramp(c.in), c.rate).size(), c.out);
  }
}

TEST(ResampleTo16k, FortyEightKilohertzTakesEveryThirdSampleExactly) {
  const auto in = ramp(480);
  const auto out = resample_to_16k(in, 48000);
  // Exact equality holds because every output position falls on a whole input index, so no
  // interpolation rounds the value.
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], in[3 * i]) << i;
}

TEST(ResampleTo16k, UpsamplingInterpolatesAndRepeatsTheLastSample) {
  std::vector<float> in(100);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) * 0.01f;
  const auto out = resample_to_16k(in, 8000);
  ASSERT_EQ(out.size(), 200u);
  // Output i sits at input position i / 2, so out[1] is halfway between the first two samples. The
  // last one, at 99.5, has no right neighbour and repeats in[99].
  EXPECT_FLOAT_EQ(out[1], static_cast<float>(0.5 * in[0] + 0.5 * in[1]));
  EXPECT_EQ(out[198], in[99]);
  EXPECT_EQ(out[199], in[99]);
}

TEST(ResampleTo16k, SixteenKilohertzAndEmptyInputPassUnchanged) {
  const std::vector<float> in{0.25f, -0.5f, 0.125f};
  EXPECT_EQ(resample_to_16k(in, 16000), in);
  EXPECT_TRUE(resample_to_16k({}, 48000).empty());
}

TEST(ResampleTo16k, EveryBufferStartsAtItsOwnFirstSample) {
  // Two halves resampled apart equal two independent runs: nothing carries over.
  const auto in = ramp(882);
  const std::vector<float> a(in.begin(), in.begin() + 441), b(in.begin() + 441, in.end());
  const auto out_b = resample_to_16k(b, 44100);
  EXPECT_EQ(out_b.front(), b.front());
  // 441 samples at 44100 Hz are exactly 10 ms, so each half gives 160.
  EXPECT_EQ(resample_to_16k(a, 44100).size() + out_b.size(), 320u);
}

TEST(EncodePcm16, ScaleClampTruncationAndByteOrder) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // Out-of-range values clamp to 32767 on both sides, so -32768 never appears, and NaN becomes
  // silence. The rest shows truncation: 0.5 gives 16383.5 and ends as 16383, 0.99999 gives
  // 32766.67 and ends as 32766.
  const Case cases[] = {
      {0.0f, 0},          {0.5f, 16383},      {-0.5f, -16383},     {1.0f, 32767},
      {-1.0f, -32767},    {2.0f, 32767},      {-3.0f, -32767},     {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767}, {-std::numeric_limits<float>::infinity(), -32767},
      {0.99999f, 32766},  {-0.00001f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto bytes = encode_pcm16(std::vector<float>{c.in});
    ASSERT_EQ(bytes.size(), 2u);
    // Going through the unsigned type gives the two's complement bits: -16383 is 0xC001, stored as
    // 0x01, 0xC0.
    EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(static_cast<std::uint16_t>(c.out) & 0xff));
    EXPECT_EQ(bytes[1], static_cast<std::uint8_t>(static_cast<std::uint16_t>(c.out) >> 8));
  }
}

TEST(ConvertChunk, SixteenBitInputAtSixteenKilohertz) {
  struct Case {
    std::vector<std::int16_t> in;
    std::uint16_t channels;
    std::vector<std::int16_t> out;
  };
  // The rate is already 16 kHz, so only downmix and scaling act. For 1000 and 3000 the mean is
  // 2000, which scales to 1999.94 and is cut to 1999.
  const Case cases[] = {
      {{1000}, 1, {999}},
      {{32767}, 1, {32766}},
      {{-32768}, 1, {-32767}},
      {{1000, 3000}, 2, {1999}},
      {{1000, 3000, 5000, 7000, 9}, 2, {1999, 5999}},  // the trailing half frame is dropped
      {{-32768, -32768, -32768}, 3, {-32767}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(convert_i16_chunk(c.in, c.channels, 16000)), c.out);
  }
}

TEST(ConvertChunk, DownmixIsTheMeanOfTheScaledSamples) {
  const std::vector<std::int16_t> in{1000, 3000};
  const auto mono = downmix_i16_to_mono(in, 2);
  ASSERT_EQ(mono.size(), 1u);
  EXPECT_EQ(mono[0], (1000.0f / 32768.0f + 3000.0f / 32768.0f) / 2.0f);
  EXPECT_EQ(downmix_i16_to_mono(std::vector<std::int16_t>{-32768}, 1)[0], -1.0f);
}

TEST(ConvertChunk, NothingComesOfAnEmptyBufferOrNoChannels) {
  EXPECT_TRUE(convert_i16_chunk({}, 1, 48000).empty());
  EXPECT_TRUE(convert_f32_chunk({}, 2, 48000).empty());
  // Zero channels must be caught before the sample count is divided by it.
  EXPECT_TRUE(convert_i16_chunk(std::vector<std::int16_t>{1, 2}, 0, 16000).empty());
  EXPECT_TRUE(convert_f32_chunk(std::vector<float>{0.5f}, 0, 16000).empty());
  EXPECT_TRUE(convert_f32_chunk(std::vector<float>{0.5f}, 2, 48000).empty());  // shorter than a frame
}

TEST(ConvertChunk, StereoFloatAtFortyEightKilohertz) {
  // Left and right differ; the mono mean of frame 3i is what comes out.
  std::vector<float> in(960);
  for (std::size_t f = 0; f < 480; ++f) {
    in[2 * f] = 0.5f;
    // Only frames 0, 3, 6 and so on have the mean 0.125; the others have 0.625. A resampler that
    // took or blended in a neighbouring frame would show at once.
    in[2 * f + 1] = (f % 3 == 0) ? -0.25f : 0.75f;
  }
  const auto out = decode(convert_f32_chunk(in, 2, 48000));
  ASSERT_EQ(out.size(), 160u);
  for (auto s : out) ASSERT_EQ(s, static_cast<std::int16_t>(0.125f * 32767.0f));
}

}  // namespace
}  // namespace peld::audio

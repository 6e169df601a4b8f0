/*
 * Turns interleaved microphone samples into 16-bit little-endian mono at 16 kHz. Each buffer
 * passes through three steps in order: channels are averaged into one, the rate is changed by
 * linear interpolation, and the floats are clamped and packed into bytes. No state is kept between
 * calls, so every buffer is resampled from its own first sample.
 */
#include "audio/pcm.h"

#include <cmath>
#include <limits>

namespace peld::audio {

namespace {

// Averages each frame's channels after scaling: stereo 0.5 and -0.25 give 0.125. The integer
// division drops an incomplete last frame, so 7 stereo samples yield 3 values.
template <class T, class Scale>
std::vector<float> downmix(std::span<const T> samples, std::uint16_t channel_count, Scale scale) {
  std::vector<float> mono;
  if (channel_count == 0) return mono;
  const std::size_t frames = samples.size() / channel_count;
  mono.reserve(frames);
  const auto divisor = static_cast<float>(channel_count);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channel_count; ++c) sum += scale(samples[f * channel_count + c]);
    mono.push_back(sum / divisor);
  }
  return mono;
}

// Float to unsigned with saturation, the way a checked cast would do it.
std::size_t saturating_index(double v) {
  // Written as a negated comparison so that NaN, like zero and negatives, gives 0.
  if (!(v > 0.0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

}  // namespace

std::vector<float> downmix_i16_to_mono(std::span<const std::int16_t> samples, std::uint16_t channel_count) {
  // Dividing by 32768 maps -32768 to exactly -1.0 and keeps 32767 just below 1.0.
  constexpr float kScale = 1.0f / 32768.0f;
  return downmix(samples, channel_count, [](std::int16_t s) { return static_cast<float>(s) * kScale; });
}

std::vector<float> downmix_f32_to_mono(std::span<const float> samples, std::uint16_t channel_count) {
  return downmix(samples, channel_count, [](float s) { return s; });
}

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t sample_rate) {
  const std::size_t n = samples.size();
  if (sample_rate == 16000 || n == 0) return {samples.begin(), samples.end()};
  const double ratio = static_cast<double>(sample_rate) / 16000.0;
  // Rounded up so a partial last step still gets a sample: 441 samples at 44100 Hz have a ratio of
  // 2.75625 and give 160.
  const std::size_t out_len = saturating_index(std::ceil(static_cast<double>(n) / ratio));
  std::vector<float> out;
  out.reserve(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    // Computed from the index rather than summed, so rounding errors don't build up. At 44100 Hz,
    // output 1 lies at 2.75625: 0.24375 of sample 2 plus 0.75625 of sample 3.
    const double pos = static_cast<double>(i) * ratio;
    const std::size_t idx = saturating_index(pos);
    const double frac = pos - static_cast<double>(idx);
    if (idx + 1 < n) {
      out.push_back(static_cast<float>((1.0 - frac) * static_cast<double>(samples[idx]) +
                                       frac * static_cast<double>(samples[idx + 1])));
    } else if (idx < n) {
      out.push_back(samples[idx]);
    } else {
      out.push_back(0.0f);
    }
  }
  return out;
}

PcmChunk encode_pcm16(std::span<const float> samples) {
  PcmChunk bytes;
  bytes.reserve(samples.size() * 2);
  for (float x : samples) {
    std::int16_t v = 0;
    if (!std::isnan(x)) {
      const float y = (x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x)) * 32767.0f;
      v = static_cast<std::int16_t>(std::trunc(y));  // within range after the clamp
    }
    const auto u = static_cast<std::uint16_t>(v);
    bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

PcmChunk convert_i16_chunk(std::span<const std::int16_t> samples, std::uint16_t channel_count,
                           std::uint32_t sample_rate) {
  if (channel_count == 0 || samples.empty()) return {};
  // Downmixing comes first because the resampler blends neighbouring values, which in interleaved
  // data would belong to different channels.
  auto mono = downmix_i16_to_mono(samples, channel_count);
  return encode_pcm16(resample_to_16k(mono, sample_rate));
}

PcmChunk convert_f32_chunk(std::span<const float> samples, std::uint16_t channel_count, std::uint32_t sample_rate) {
  if (channel_count == 0 || samples.empty()) return {};
  auto mono = downmix_f32_to_mono(samples, channel_count);
  return encode_pcm16(resample_to_16k(mono, sample_rate));
}

}  // namespace peld::audio

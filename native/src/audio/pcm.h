// Conversion of captured buffers to the gateway's audio format: 16 kHz, mono, signed 16-bit
// little-endian PCM. Every buffer is converted on its own; nothing carries over.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace peld::audio {

// One captured buffer as 16 kHz mono s16le bytes (even length, never empty when sent).
using PcmChunk = std::vector<std::uint8_t>;

// Per frame, the mean of its samples; 16-bit samples are scaled by 2^-15 first. A trailing
// partial frame is dropped; a channel count of 0 gives nothing.
std::vector<float> downmix_i16_to_mono(std::span<const std::int16_t> samples, std::uint16_t channel_count);
std::vector<float> downmix_f32_to_mono(std::span<const float> samples, std::uint16_t channel_count);

// Linear interpolation from any rate to 16,000 Hz.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t sample_rate);

// Clamps to [-1, 1], scales by 32767 and truncates toward zero (NaN gives 0).
PcmChunk encode_pcm16(std::span<const float> samples);

// Interleaved buffer to PcmChunk bytes: downmix, resample_to_16k, encode_pcm16.
PcmChunk convert_i16_chunk(std::span<const std::int16_t> samples, std::uint16_t channel_count,
                           std::uint32_t sample_rate);
PcmChunk convert_f32_chunk(std::span<const float> samples, std::uint16_t channel_count, std::uint32_t sample_rate);

}  // namespace peld::audio

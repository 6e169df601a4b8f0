// The audio input service: the default host's input devices and a capture stream on the
// default input device with its own configuration. One AudioHost per capture: it looks the
// devices up anew, and the device is open only while its stream lives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace peld::platform {

// Sample formats with the short names the capture logs and reports.
enum class SampleFormat { I8 = 1, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
  std::uint32_t sample_rate_hz = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// Called on the audio library's stream thread. Buffers are interleaved frames; exactly the
// variant matching the stream's format is called.
struct StreamCallbacks {
  std::function<void(std::span<const std::int16_t> samples)> on_i16;
  std::function<void(std::span<const float> samples)> on_f32;
  // An error on the running stream (the stream is not stopped by the caller because of it).
  std::function<void(std::string_view error)> on_error;
};

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts delivering buffers; the error text on failure.
  virtual std::optional<std::string> start() = 0;
  // Stops and releases the stream; no callback runs after it returns. Idempotent.
  virtual void close() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual std::string host_name() = 0;
  // Names of the input devices whose name can be read (empty when listing fails).
  virtual std::vector<std::string> input_device_names() = 0;
  // Whether there is a default input device.
  virtual bool has_default_input() = 0;
  // The default input device's name; nullopt when it cannot be read.
  virtual std::optional<std::string> default_input_name() = 0;
  // The default input device's own configuration; nullopt and *error on failure.
  virtual std::optional<InputConfig> default_input_config(std::string* error) = 0;
  // A stream in the given configuration (only I16 and F32 are ever asked for); nullptr and
  // *error on failure.
  virtual std::unique_ptr<InputStream> build_input_stream(const InputConfig& config, StreamCallbacks callbacks,
                                                          std::string* error) = 0;
};

// The machine's audio host: the PulseAudio server (PipeWire's too) when one answers, else
// ALSA's default host.
std::unique_ptr<AudioHost> open_audio_host();

// Test seam: with a format set, open_audio_host() reports it as the default device's
// native format, as a device would that offers neither 16-bit integer nor float samples.
void force_native_sample_format(std::optional<SampleFormat> format);

}  // namespace peld::platform

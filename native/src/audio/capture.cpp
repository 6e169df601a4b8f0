/*
 * Opens the default microphone, converts its buffers to 16 kHz mono bytes and sends them down the
 * session's channel. The calling thread sets everything up and then polls, while the stream's
 * callbacks convert and send the data. Two things end a running capture: the shared CAPTURING flag
 * going false or the chunk channel being closed. The channel is checked before the device is
 * opened, again after it, and then on every poll.
 */
#include "audio/capture.h"

#include "core/logging.h"
#include "core/runtime.h"
#include "platform/audio_input.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace peld::audio {

std::atomic<bool> CAPTURING{false};

const char* const kNoInputDeviceText =
    "No input device available. On Windows, go to Settings > Privacy & Security > Microphone, scroll to the "
    "bottom, and turn on 'Let desktop apps access your microphone'.";

namespace {

spdlog::logger& logger() { return log::target("peld::audio::capture"); }

// Quotes each name and puts a backslash before quotes and backslashes inside it, so a name
// containing a comma still reads as one entry: ["USB, front", "Line"].
std::string bracketed_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

template <class Sample>
void forward_buffer(const ChunkSender& chunks, std::span<const Sample> samples, std::uint16_t channels,
                    std::uint32_t rate) {
  // Tested before the conversion, so buffers arriving after the flag is cleared cost no work.
  if (!CAPTURING.load()) return;
  PcmChunk chunk;
  if constexpr (std::is_same_v<Sample, std::int16_t>) {
    chunk = convert_i16_chunk(samples, channels, rate);
  } else {
    chunk = convert_f32_chunk(samples, channels, rate);
  }
  // An empty buffer or a channel count of zero converts to nothing and sends no chunk. A buffer of
  // 480 stereo frames at 48000 Hz becomes 160 samples, sent as 320 bytes.
  if (!chunk.empty()) chunks->send(std::move(chunk));
}

}  // namespace

std::optional<std::string> capture_audio(ChunkSender chunks, ErrorSender errors) {
  // The host is held here for the whole capture, because the call below returns only when the
  // capture is over.
  auto host = platform::open_audio_host();
  return capture_audio(*host, std::move(chunks), std::move(errors));
}

std::optional<std::string> capture_audio(platform::AudioHost& host, ChunkSender chunks, ErrorSender errors) {
  const std::string host_name = host.host_name();
  const auto names = host.input_device_names();
  const bool has_default = host.has_default_input();
  std::optional<std::string> device_name;
  if (has_default) device_name = host.default_input_name();

  logger().info("Audio host: {}", host_name);
  if (!names.empty()) {
    logger().info("Available input devices: {}", bracketed_names(names));
  } else {
    logger().warn("No input devices found by audio host");
  }
  // Checked after the device list is logged, so the log shows what the host did find.
  if (!has_default) return std::string(kNoInputDeviceText);
  logger().info("Using input device: {}", device_name.value_or("unknown"));

  std::string error;
  auto config = host.default_input_config(&error);
  if (!config) return error;
  const std::uint32_t rate = config->sample_rate_hz;
  const std::uint16_t channels = config->channels;
  logger().info("Device native config: {}Hz, {} ch, format {}", rate, channels,
                platform::sample_format_name(config->format));

  // The chunk channel belongs to the session that asked for this capture; once that session
  // has closed it (it ended, or a newer session took over), the microphone is not opened.
  if (chunks->closed()) return std::nullopt;
  // Raised before the stream starts; otherwise forward_buffer would drop the first buffers.
  CAPTURING.store(true);

  platform::StreamCallbacks callbacks;
  // The callback holds its own reference to the error channel, which may be null. It reports the
  // error but does not end the capture: the loop below keeps running until the flag or the channel
  // says stop.
  callbacks.on_error = [errors](std::string_view e) {
    std::string text = fmt::format("Audio stream error: {}", e);
    logger().error("{}", text);
    if (errors) errors->send(std::move(text));
  };
  // Only the callback matching the device's format is set, and it captures the channel count and
  // rate by value for each conversion.
  if (config->format == platform::SampleFormat::I16) {
    callbacks.on_i16 = [chunks, channels, rate](std::span<const std::int16_t> s) {
      forward_buffer(chunks, s, channels, rate);
    };
  } else if (config->format == platform::SampleFormat::F32) {
    callbacks.on_f32 = [chunks, channels, rate](std::span<const float> s) { forward_buffer(chunks, s, channels, rate); };
  } else {
    return fmt::format("Unsupported sample format: {}", platform::sample_format_name(config->format));
  }

  auto stream = host.build_input_stream(*config, std::move(callbacks), &error);
  if (!stream) return error;
  // The session may have ended while the device was being opened, so the channel is checked again
  // before any sound is taken.
  if (chunks->closed()) {
    stream->close();
    return std::nullopt;
  }
  // A stream that fails to start is closed before its error text is returned.
  if (auto start_error = stream->start()) {
    stream->close();
    return *start_error;
  }
  logger().info("Audio capture started (resampling {}Hz {}ch → 16kHz mono)", rate, channels);

  // A newer session raises the flag again for its own capture; this one still ends when its
  // own session closes the channel.
  while (CAPTURING.load() && !chunks->closed()) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  logger().info("Audio capture stopped");
  stream->close();
  return std::nullopt;
}

}  // namespace peld::audio

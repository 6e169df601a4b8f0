// The ALSA fall-back of the audio input service, over PortAudio. PortAudio has no notion of a device's native
// sample format, so the first format the default device accepts, in the order below, is
// taken as its own; the rate is the device's default rate, the channel count its input
// channels up to stereo (ALSA's "default" advertises 32, which only means "up to").
#include "platform/audio_input.h"
#include "platform/x11/audio_hosts.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace peld::platform {

namespace {

// Atomic, so it can be set while another thread asks for the configuration.
std::atomic<int> g_forced_format{0};

// For an unanticipated host error PortAudio's own text is generic, so the host API's message is
// preferred when there is one that isn't empty.
std::string pa_error_text(PaError err) {
  if (err == paUnanticipatedHostError) {
    if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo(); info && info->errorText && *info->errorText) {
      return info->errorText;
    }
  }
  return Pa_GetErrorText(err);
}

// PortAudio, initialised once for the process and never terminated: its device list is the
// one it found then.
struct PaLibrary {
  // Runs as the object is constructed. The result is kept because a failure is not retried: later
  // calls report this same error.
  PaError init_error = Pa_Initialize();
  bool ok() const { return init_error == paNoError; }
};

// The function-local static makes concurrent first callers wait for a single initialisation.
std::shared_ptr<PaLibrary> pa_library() {
  static const auto lib = std::make_shared<PaLibrary>();
  return lib;
}

// Serves both as the order of preference when probing and as the lookup table of to_pa, so a
// format without a row can be neither chosen nor opened.
constexpr struct {
  SampleFormat format;
  PaSampleFormat pa;
} kProbeOrder[] = {
    {SampleFormat::F32, paFloat32}, {SampleFormat::I16, paInt16}, {SampleFormat::I32, paInt32},
    {SampleFormat::I8, paInt8},     {SampleFormat::U8, paUInt8},
};

std::optional<PaSampleFormat> to_pa(SampleFormat f) {
  for (const auto& p : kProbeOrder) {
    if (p.format == f) return p.pa;
  }
  return std::nullopt;
}

// Goes through open(), start() and close() once each, and cannot be reopened because closing_
// stays set. PortAudio holds a raw pointer to the object as user data, so it must stay at its
// address until the stream is closed, which the destructor ensures.
class PaInputStream final : public InputStream {
 public:
  PaInputStream(std::shared_ptr<PaLibrary> lib, SampleFormat format, std::uint16_t channels,
                StreamCallbacks callbacks)
      : lib_(std::move(lib)), format_(format), channels_(channels), callbacks_(std::move(callbacks)) {}
  ~PaInputStream() override { close(); }

  bool open(PaDeviceIndex device, double rate, double latency, std::string* error) {
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = channels_;
    // Dereferenced unchecked: build_input_stream has already turned away formats that to_pa
    // doesn't know.
    in.sampleFormat = *to_pa(format_);
    in.suggestedLatency = latency;
    // Ten-millisecond buffers: 160 output samples each at the usual 16, 32, 44.1 and 48 kHz.
    const auto frames = static_cast<unsigned long>(std::max(1.0, std::floor(rate / 100.0)));
    // At 44100 Hz frames is 441, at 11025 Hz floor(110.25) = 110. The lower bound of 1 matters
    // because PortAudio reads 0 as leave to choose the buffer size itself.
    PaError err = Pa_OpenStream(&stream_, &in, nullptr, rate, frames, paNoFlag, &PaInputStream::on_buffer, this);
    if (err != paNoError) {
      // Keeps the destructor's close() from touching a stream that was never opened.
      stream_ = nullptr;
      if (error) *error = pa_error_text(err);
      return false;
    }
    // Has to come before the start, as PortAudio accepts this callback only while the stream is
    // stopped.
    Pa_SetStreamFinishedCallback(stream_, &PaInputStream::on_finished);
    return true;
  }

  std::optional<std::string> start() override {
    std::lock_guard lk(m_);
    if (!stream_) return std::string("stream is closed");
    PaError err = Pa_StartStream(stream_);
    if (err != paNoError) return pa_error_text(err);
    return std::nullopt;
  }

  void close() override {
    std::lock_guard lk(m_);
    if (!stream_) return;
    // Set before the abort, because stopping the stream makes PortAudio call on_finished, which
    // would otherwise report a lost device.
    closing_.store(true);
    // Abort doesn't wait for pending buffers as a normal stop would. m_ is held meanwhile, so the
    // PortAudio callbacks here must not take it; they look at the atomic closing_ instead.
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
    stream_ = nullptr;
  }

 private:
  static int on_buffer(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                       PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PaInputStream*>(user);
    // Still answers paContinue when there is nothing to deliver, since another result would end
    // the stream.
    if (!input || self->closing_.load(std::memory_order_relaxed)) return paContinue;
    // Samples are interleaved, so 441 stereo frames make 882 values. The buffer belongs to
    // PortAudio and is valid only during this call.
    const std::size_t n = frames * self->channels_;
    if (self->format_ == SampleFormat::I16) {
      if (self->callbacks_.on_i16) self->callbacks_.on_i16({static_cast<const std::int16_t*>(input), n});
    } else if (self->format_ == SampleFormat::F32) {
      if (self->callbacks_.on_f32) self->callbacks_.on_f32({static_cast<const float*>(input), n});
    }
    return paContinue;
  }

  // A stream that ends while nobody closes it has lost its device.
  static void on_finished(void* user) {
    auto* self = static_cast<PaInputStream*>(user);
    if (self->closing_.load()) return;
    if (self->callbacks_.on_error) self->callbacks_.on_error("the input stream stopped unexpectedly");
  }

  std::shared_ptr<PaLibrary> lib_;
  SampleFormat format_;
  std::uint16_t channels_;
  StreamCallbacks callbacks_;
  std::mutex m_;
  PaStream* stream_ = nullptr;
  std::atomic<bool> closing_{false};
};

// Cheap to create after the first, as the instances share one library. The methods check ok()
// before asking PortAudio about devices, so a failed initialisation shows up as no devices or as
// an error text.
class PaHost final : public AudioHost {
 public:
  PaHost() : lib_(pa_library()) {}

  std::string host_name() override {
    if (!lib_->ok()) return "PortAudio";
    const PaHostApiInfo* info = Pa_GetHostApiInfo(Pa_GetDefaultHostApi());
    return info && info->name ? info->name : "PortAudio";
  }

  std::vector<std::string> input_device_names() override {
    std::vector<std::string> names;
    if (!lib_->ok()) return names;
    const PaHostApiIndex host = Pa_GetDefaultHostApi();
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
      const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
      // Device indexes run across all host APIs; keeping to the default one avoids listing the
      // same hardware again under another.
      if (!d || d->hostApi != host || d->maxInputChannels <= 0 || !d->name) continue;
      names.emplace_back(d->name);
    }
    return names;
  }

  bool has_default_input() override { return lib_->ok() && Pa_GetDefaultInputDevice() != paNoDevice; }

  std::optional<std::string> default_input_name() override {
    const PaDeviceInfo* d = default_device();
    if (!d || !d->name) return std::nullopt;
    return std::string(d->name);
  }

  std::optional<InputConfig> default_input_config(std::string* error) override {
    const PaDeviceInfo* d = default_device();
    if (!d || d->maxInputChannels <= 0) {
      if (error) *error = lib_->ok() ? "The default input device has no input channels" : pa_error_text(lib_->init_error);
      return std::nullopt;
    }
    InputConfig config;
    config.sample_rate_hz = static_cast<std::uint32_t>(std::lround(d->defaultSampleRate));
    // A device advertising 32 channels gives 2, a mono one 1.
    config.channels = static_cast<std::uint16_t>(std::min(d->maxInputChannels, 2));
    // A forced format skips the probe, so nothing here checks that the device accepts it.
    if (int forced = g_forced_format.load()) {
      config.format = static_cast<SampleFormat>(forced);
      return config;
    }
    PaStreamParameters in{};
    in.device = Pa_GetDefaultInputDevice();
    in.channelCount = config.channels;
    in.suggestedLatency = d->defaultLowInputLatency;
    for (const auto& p : kProbeOrder) {
      in.sampleFormat = p.pa;
      // Asks with the channel count and rate put into the config, so the answer holds for that
      // combination and not for the format alone.
      if (Pa_IsFormatSupported(&in, nullptr, d->defaultSampleRate) == paFormatIsSupported) {
        config.format = p.format;
        return config;
      }
    }
    if (error) *error = "The default input device supports none of the known sample formats";
    return std::nullopt;
  }

  std::unique_ptr<InputStream> build_input_stream(const InputConfig& config, StreamCallbacks callbacks,
                                                  std::string* error) override {
    // Looks the default device up anew, so it may differ from the one the config was made from.
    const PaDeviceInfo* d = default_device();
    if (!d) {
      if (error) *error = "The default input device is gone";
      return nullptr;
    }
    if (!to_pa(config.format)) {
      if (error) *error = "Sample format not available in PortAudio";
      return nullptr;
    }
    auto stream = std::make_unique<PaInputStream>(lib_, config.format, config.channels, std::move(callbacks));
    if (!stream->open(Pa_GetDefaultInputDevice(), config.sample_rate_hz, d->defaultLowInputLatency, error)) {
      return nullptr;
    }
    return stream;
  }

 private:
  // Null both when initialisation failed and when there is no default input. The info belongs to
  // PortAudio and must not be freed.
  const PaDeviceInfo* default_device() {
    if (!lib_->ok()) return nullptr;
    PaDeviceIndex i = Pa_GetDefaultInputDevice();
    return i == paNoDevice ? nullptr : Pa_GetDeviceInfo(i);
  }

  std::shared_ptr<PaLibrary> lib_;
};

}  // namespace

std::unique_ptr<AudioHost> open_alsa_host() { return std::make_unique<PaHost>(); }

// Affects later default_input_config calls only; streams already built keep their format.
void force_alsa_sample_format(int format) { g_forced_format.store(format); }

}  // namespace peld::platform

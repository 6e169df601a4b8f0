// The audio input service over the PulseAudio client API, spoken by PulseAudio itself and by
// PipeWire's PulseAudio server. Each host is one connection of its own: it reads the server's
// sources and its default source once, at connect time, and its stream records from that
// source in ten-millisecond fragments. Nothing is kept between captures, so the microphone is
// closed whenever no capture runs. Where no server answers, open_audio_host falls back to ALSA.
//
// The record stream is what takes long to get going (the source's first fragment), so the
// host asks for it at connect time, ahead of the look-ups, in the default source's own
// configuration; the stream built later for that configuration is that one, and whatever it
// recorded meanwhile is handed over first. A stream that turns out not to match (another
// sample format, a default source that changed) is closed and a new one asked for.
#include "platform/audio_input.h"
#include "platform/x11/audio_hosts.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace peld::platform {

namespace {

constexpr auto kConnectBound = std::chrono::seconds(2);
constexpr auto kStreamBound = std::chrono::seconds(3);

std::atomic<int> g_forced_format{0};

// The threaded main loop and its context. The loop's thread runs every callback; the rest
// is done under the loop's lock.
class PulseConnection {
 public:
  PulseConnection() : loop_(pa_threaded_mainloop_new()) {}
  ~PulseConnection() {
    if (!loop_) return;
    pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  class Lock {
   public:
    explicit Lock(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Connects without starting a server of its own; the error text on failure.
  std::optional<std::string> connect() {
    if (!loop_) return std::string("cannot create the PulseAudio main loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Peld");
    if (!context_) return std::string("cannot create the PulseAudio context");
    pa_context_set_state_callback(context_, &PulseConnection::on_context_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::string(pa_strerror(pa_context_errno(context_)));
    }
    if (pa_threaded_mainloop_start(loop_) < 0) return std::string("cannot start the PulseAudio main loop");
    Lock lk(*this);
    const bool ready = wait([this] {
      const auto s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    }, kConnectBound);
    if (!ready) return std::string("the PulseAudio server did not answer");
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return std::string(pa_strerror(pa_context_errno(context_)));
    return std::nullopt;
  }

  // Under the lock: waits for the loop's signals until `done` holds or `bound` has passed
  // (a timer of the loop's own wakes the wait). Answers whether `done` holds.
  template <class Pred>
  bool wait(Pred done, std::chrono::milliseconds bound) {
    if (done()) return true;
    bool expired = false;
    struct Timer {
      pa_threaded_mainloop* loop;
      bool* expired;
    } timer{loop_, &expired};
    pa_time_event* ev = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(bound.count()) * PA_USEC_PER_MSEC,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
          auto* t = static_cast<Timer*>(user);
          *t->expired = true;
          pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    while (!done() && !expired) pa_threaded_mainloop_wait(loop_);
    if (ev) pa_threaded_mainloop_get_api(loop_)->time_free(ev);
    return done();
  }

  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  pa_context* context() const { return context_; }
  std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }

 private:
  static void on_context_state(pa_context*, void* user) { static_cast<PulseConnection*>(user)->signal(); }

  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
};

struct SourceEntry {
  std::string name;         // the server's name, used to record from it
  std::string description;  // what people call it
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool monitor = false;
};

class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<PulseConnection> conn, std::string source, SampleFormat format,
                   const pa_sample_spec& spec, StreamCallbacks callbacks)
      : conn_(std::move(conn)), source_(std::move(source)), format_(format), spec_(spec),
        callbacks_(std::move(callbacks)), buffer_bytes_(ten_ms_bytes(spec_)), attached_(true) {}
  ~PulseInputStream() override { close(); }

  // A stream on the server's default source in that source's own format, rate and channels,
  // asked for now without waiting; it records but hands nothing over until adopted. Under
  // the connection's lock. Null when the request cannot even be sent.
  static std::unique_ptr<PulseInputStream> ask_early(std::shared_ptr<PulseConnection> conn) {
    // The server replaces every field of this sample format by the source's own; it only
    // sizes the fragment asked for until the stream is adopted.
    const pa_sample_spec hint{PA_SAMPLE_S16LE, 48000, 1};
    auto s = std::make_unique<PulseInputStream>(std::move(conn), std::string(), SampleFormat::I16, hint,
                                                StreamCallbacks{});
    s->attached_ = false;
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_FIX_FORMAT |
                                                      PA_STREAM_FIX_RATE | PA_STREAM_FIX_CHANNELS);
    if (!s->connect(flags)) return nullptr;
    return s;
  }

  // Waits for an early stream to be up; answers whether it records from `source` in exactly
  // `config`, and if so takes it over with these callbacks.
  bool adopt(const std::string& source, const InputConfig& config, StreamCallbacks& callbacks) {
    std::lock_guard guard(m_);
    PulseConnection::Lock lk(*conn_);
    if (closed_ || !stream_ || !wait_ready()) return false;
    const pa_sample_spec* actual = pa_stream_get_sample_spec(stream_);
    const char* device = pa_stream_get_device_name(stream_);
    const pa_sample_format_t wanted = config.format == SampleFormat::I16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
    if (!actual || actual->format != wanted || actual->rate != config.sample_rate_hz ||
        actual->channels != config.channels || !device || source != device) {
      return false;
    }
    if (pa_frame_size(actual) != pa_frame_size(&spec_)) {
      // The fragment was sized in the hint's frames: ask for ten milliseconds of the real
      // ones. Nothing waits for the answer.
      pa_buffer_attr attr = fragment_attr(*actual);
      if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) pa_operation_unref(op);
    }
    spec_ = *actual;
    source_ = source;
    format_ = config.format;
    buffer_bytes_ = ten_ms_bytes(spec_);
    callbacks_ = std::move(callbacks);
    attached_ = true;
    return true;
  }

  std::optional<std::string> start() override {
    std::lock_guard guard(m_);
    PulseConnection::Lock lk(*conn_);
    if (closed_) return std::string("stream is closed");
    if (!stream_) {
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
      if (!connect(flags)) return conn_->last_error();
    }
    if (!wait_ready()) {
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
        return std::string("the PulseAudio server did not open the stream in time");
      }
      return conn_->last_error();
    }
    running_ = true;
    // An adopted stream has been recording since it was asked for: that audio goes first.
    read_available(stream_);
    return std::nullopt;
  }

  void close() override {
    std::lock_guard guard(m_);
    if (closed_) return;
    PulseConnection::Lock lk(*conn_);
    closed_ = true;
    running_ = false;
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }

 private:
  // On the loop's thread, under its lock.
  static void on_state(pa_stream* s, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    self->conn_->signal();
    const auto state = pa_stream_get_state(s);
    if (self->running_ && !self->closed_ && !PA_STREAM_IS_GOOD(state)) {
      self->running_ = false;
      if (self->callbacks_.on_error) {
        self->callbacks_.on_error(state == PA_STREAM_FAILED ? self->conn_->last_error()
                                                            : std::string("the input stream stopped unexpectedly"));
      }
    }
  }

  // The server hands over whatever pieces its source produced, down to a frame or two (a
  // remapped monitor does that); they are gathered into whole ten-millisecond buffers, so the
  // receiver gets a hundred buffers a second however the source is built.
  static void on_read(pa_stream* s, std::size_t, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    // A stream not yet adopted keeps what it recorded in its queue.
    if (self->attached_) self->read_available(s);
  }

  // Under the loop's lock.
  void read_available(pa_stream* s) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      if (data && !closed_) gather(static_cast<const std::uint8_t*>(data), bytes);  // none: a hole
      pa_stream_drop(s);
    }
  }

  static std::size_t ten_ms_bytes(const pa_sample_spec& spec) {
    return pa_frame_size(&spec) * std::max<std::size_t>(1, spec.rate / 100);
  }

  static pa_buffer_attr fragment_attr(const pa_sample_spec& spec) {
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // Ten-millisecond fragments: the first one arrives about that long after the stream is up.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
    return attr;
  }

  // Under the loop's lock: asks the server for the stream; false when the request fails.
  bool connect(pa_stream_flags_t flags) {
    stream_ = pa_stream_new(conn_->context(), "Peld microphone", &spec_, nullptr);
    if (!stream_) return false;
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    const pa_buffer_attr attr = fragment_attr(spec_);
    if (pa_stream_connect_record(stream_, source_.empty() ? nullptr : source_.c_str(), &attr, flags) < 0) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_unref(stream_);
      stream_ = nullptr;
      return false;
    }
    return true;
  }

  // Under the loop's lock: whether the stream came up within the bound.
  bool wait_ready() {
    conn_->wait([this] {
      const auto st = pa_stream_get_state(stream_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    }, kStreamBound);
    return pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

  void gather(const std::uint8_t* data, std::size_t bytes) {
    pending_.insert(pending_.end(), data, data + bytes);
    std::size_t at = 0;
    while (pending_.size() - at >= buffer_bytes_) {
      deliver(pending_.data() + at, buffer_bytes_);
      at += buffer_bytes_;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void deliver(const std::uint8_t* data, std::size_t bytes) {
    if (format_ == SampleFormat::I16) {
      if (!callbacks_.on_i16) return;
      i16_.resize(bytes / sizeof(std::int16_t));
      std::memcpy(i16_.data(), data, i16_.size() * sizeof(std::int16_t));
      callbacks_.on_i16(i16_);
    } else if (callbacks_.on_f32) {
      f32_.resize(bytes / sizeof(float));
      std::memcpy(f32_.data(), data, f32_.size() * sizeof(float));
      callbacks_.on_f32(f32_);
    }
  }

  std::shared_ptr<PulseConnection> conn_;
  std::string source_;
  SampleFormat format_;
  pa_sample_spec spec_;
  StreamCallbacks callbacks_;
  std::mutex m_;
  pa_stream* stream_ = nullptr;
  std::size_t buffer_bytes_;
  bool attached_;                      // under the loop's lock: callbacks in place
  std::vector<std::uint8_t> pending_;  // under the loop's lock
  std::vector<std::int16_t> i16_;      // the buffer handed over, in its sample type
  std::vector<float> f32_;
  bool closed_ = false;   // under the loop's lock
  bool running_ = false;  // under the loop's lock
};

class PulseHost final : public AudioHost {
 public:
  explicit PulseHost(std::shared_ptr<PulseConnection> conn) : conn_(std::move(conn)) {}

  // Asks for the record stream, then reads the server's name, its default source and its
  // sources in one round trip while the stream gets going.
  bool load(std::string* error) {
    PulseConnection::Lock lk(*conn_);
    early_ = PulseInputStream::ask_early(conn_);
    int pending = 2;
    struct Ctx {
      PulseHost* host;
      int* pending;
    } ctx{this, &pending};
    pa_operation* info = pa_context_get_server_info(
        conn_->context(),
        [](pa_context*, const pa_server_info* i, void* user) {
          auto* c = static_cast<Ctx*>(user);
          if (i) {
            c->host->server_name_ = i->server_name ? i->server_name : "";
            c->host->default_source_ = i->default_source_name ? i->default_source_name : "";
          }
          --*c->pending;
          c->host->conn_->signal();
        },
        &ctx);
    pa_operation* list = pa_context_get_source_info_list(
        conn_->context(),
        [](pa_context*, const pa_source_info* i, int eol, void* user) {
          auto* c = static_cast<Ctx*>(user);
          if (eol) {
            --*c->pending;
            c->host->conn_->signal();
            return;
          }
          if (!i) return;
          SourceEntry e;
          e.name = i->name ? i->name : "";
          e.description = i->description ? i->description : e.name;
          e.spec = i->sample_spec;
          e.map = i->channel_map;
          e.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
          c->host->sources_.push_back(std::move(e));
        },
        &ctx);
    if (!info || !list) {
      // Without its operations nothing will call back; the wait must not count on them.
      if (info) pa_operation_cancel(info);
      if (list) pa_operation_cancel(list);
      if (info) pa_operation_unref(info);
      if (list) pa_operation_unref(list);
      if (error) *error = conn_->last_error();
      return false;
    }
    const bool done = conn_->wait([&] { return pending == 0; }, std::chrono::duration_cast<std::chrono::milliseconds>(kConnectBound));
    if (!done) {
      pa_operation_cancel(info);
      pa_operation_cancel(list);
    }
    pa_operation_unref(info);
    pa_operation_unref(list);
    if (!done && error) *error = "the PulseAudio server did not list its sources";
    return done;
  }

  std::string host_name() override { return server_name_.empty() ? "PulseAudio" : server_name_; }

  std::vector<std::string> input_device_names() override {
    std::vector<std::string> names;
    for (const auto& s : sources_) {
      if (!s.monitor) names.push_back(s.description);
    }
    return names;
  }

  bool has_default_input() override { return default_entry() != nullptr; }

  std::optional<std::string> default_input_name() override {
    const SourceEntry* s = default_entry();
    if (!s) return std::nullopt;
    return s->description;
  }

  // The source's own rate and channels. The server hands samples over in any format asked
  // for, so a source of 16-bit samples is read as such and every other one as float, which
  // holds 8-, 24- and 32-bit samples without loss that matters for speech.
  std::optional<InputConfig> default_input_config(std::string* error) override {
    const SourceEntry* s = default_entry();
    if (!s) {
      if (error) *error = "The default input device is gone";
      return std::nullopt;
    }
    InputConfig config;
    config.sample_rate_hz = s->spec.rate;
    config.channels = static_cast<std::uint16_t>(s->spec.channels);
    config.format = s->spec.format == PA_SAMPLE_S16LE ? SampleFormat::I16 : SampleFormat::F32;
    if (int forced = g_forced_format.load()) config.format = static_cast<SampleFormat>(forced);
    return config;
  }

  std::unique_ptr<InputStream> build_input_stream(const InputConfig& config, StreamCallbacks callbacks,
                                                  std::string* error) override {
    if (config.format != SampleFormat::I16 && config.format != SampleFormat::F32) {
      if (error) *error = "Sample format not available from the PulseAudio server";
      return nullptr;
    }
    pa_sample_spec spec;
    spec.format = config.format == SampleFormat::I16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
    spec.rate = config.sample_rate_hz;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    if (!pa_sample_spec_valid(&spec)) {
      if (error) *error = "The default input device's configuration is not valid";
      return nullptr;
    }
    const SourceEntry* s = default_entry();
    const std::string source = s ? s->name : std::string();
    if (auto early = std::move(early_)) {
      if (early->adopt(source, config, callbacks)) return early;
    }
    return std::make_unique<PulseInputStream>(conn_, source, config.format, spec, std::move(callbacks));
  }

 private:
  const SourceEntry* default_entry() const {
    for (const auto& s : sources_) {
      if (!default_source_.empty() && s.name == default_source_) return &s;
    }
    return nullptr;
  }

  std::shared_ptr<PulseConnection> conn_;
  std::unique_ptr<PulseInputStream> early_;  // asked for at connect time, until adopted or dropped
  std::string server_name_;
  std::string default_source_;
  std::vector<SourceEntry> sources_;
};

}  // namespace

std::unique_ptr<AudioHost> open_pulse_host(std::string* error) {
  auto conn = std::make_shared<PulseConnection>();
  if (auto err = conn->connect()) {
    if (error) *error = *err;
    return nullptr;
  }
  auto host = std::make_unique<PulseHost>(std::move(conn));
  if (!host->load(error)) return nullptr;
  return host;
}

std::unique_ptr<AudioHost> open_audio_host() {
  if (auto host = open_pulse_host(nullptr)) return host;
  return open_alsa_host();
}

void force_native_sample_format(std::optional<SampleFormat> format) {
  const int value = format ? static_cast<int>(*format) : 0;
  g_forced_format.store(value);
  force_alsa_sample_format(value);
}

}  // namespace peld::platform

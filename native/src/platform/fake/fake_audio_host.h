// An audio host whose device and stream the test describes; the test pushes buffers
// through the stream's callbacks as the audio library's thread would.
#pragma once

#include "platform/audio_input.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace peld::platform::fake {

// Shared by the host, its stream and the test, so a test can still push or query after the stream
// object is gone; the methods here take `m` for every access.
struct FakeStreamState {
  std::mutex m;
  StreamCallbacks callbacks;
  bool built = false, started = false, closed = false;

  // Runs the callback with `m` held: close() waits for a buffer in progress, and the callback must
  // not start, close or query this stream, which would lock the same mutex again. Buffers are
  // dropped before start() and after close().
  void push_i16(std::span<const std::int16_t> s) {
    std::lock_guard lk(m);
    if (started && !closed && callbacks.on_i16) callbacks.on_i16(s);
  }
  void push_f32(std::span<const float> s) {
    std::lock_guard lk(m);
    if (started && !closed && callbacks.on_f32) callbacks.on_f32(s);
  }
  // Needs no started stream, so a test can report an error between building and starting; after
  // close() the callback is empty and nothing happens.
  void report_error(std::string_view e) {
    std::lock_guard lk(m);
    if (callbacks.on_error) callbacks.on_error(e);
  }
  bool is_started() {
    std::lock_guard lk(m);
    return started && !closed;
  }
  bool is_closed() {
    std::lock_guard lk(m);
    return closed;
  }
};

class FakeAudioHost : public AudioHost {
 public:
  std::string host_name() override { return "FakeHost"; }
  std::vector<std::string> input_device_names() override { return devices; }
  bool has_default_input() override { return has_default; }
  std::optional<std::string> default_input_name() override { return default_name; }
  std::optional<InputConfig> default_input_config(std::string* error) override {
    if (!config_error.empty()) {
      if (error) *error = config_error;
      return std::nullopt;
    }
    return config;
  }
  std::unique_ptr<InputStream> build_input_stream(const InputConfig&, StreamCallbacks callbacks,
                                                  std::string* error) override {
    // Sleeps before `m` is taken, so the state can be queried during a slow open.
    std::this_thread::sleep_for(open_delay);  // a device that is slow to open
    if (!build_error.empty()) {
      if (error) *error = build_error;
      return nullptr;
    }
    {
      // The flags of an earlier stream are not reset here, so a test that opens again after a
      // close gives the host a fresh `stream` first.
      std::lock_guard lk(stream->m);
      stream->callbacks = std::move(callbacks);
      stream->built = true;
    }
    return std::make_unique<Stream>(stream, start_error);
  }

  std::vector<std::string> devices{"Fake Mic"};
  bool has_default = true;
  std::optional<std::string> default_name = "Fake Mic";
  InputConfig config{48000, 1, SampleFormat::F32};
  std::string config_error, build_error, start_error;
  std::chrono::milliseconds open_delay{0};
  std::shared_ptr<FakeStreamState> stream = std::make_shared<FakeStreamState>();

 private:
  class Stream : public InputStream {
   public:
    Stream(std::shared_ptr<FakeStreamState> s, std::string start_error)
        : s_(std::move(s)), start_error_(std::move(start_error)) {}
    ~Stream() override { close(); }
    std::optional<std::string> start() override {
      // A refused start leaves `started` false, so later pushes are still dropped.
      if (!start_error_.empty()) return start_error_;
      std::lock_guard lk(s_->m);
      s_->started = true;
      return std::nullopt;
    }
    void close() override {
      std::lock_guard lk(s_->m);
      s_->closed = true;
      // Releases whatever the callbacks captured; a second close(), as from the destructor,
      // changes nothing.
      s_->callbacks = {};
    }

   private:
    std::shared_ptr<FakeStreamState> s_;
    std::string start_error_;
  };
};

}  // namespace peld::platform::fake

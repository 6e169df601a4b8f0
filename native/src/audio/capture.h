// Microphone capture: the default input device, converted buffer by buffer to PcmChunks.
//
// The session creates two unbounded channels and runs capture_audio on a thread of its own:
//
//   auto chunks = std::make_shared<Channel<audio::PcmChunk>>();
//   auto errors = std::make_shared<Channel<std::string>>();
//   std::thread([=] {
//     if (auto err = audio::capture_audio(chunks, errors)) { ... "Audio capture failed: {}" ... }
//     chunks->close(); errors->close();   // the stream is gone: nothing sends any more
//   }).detach();
//   ... receive chunks ...
//   audio::CAPTURING.store(false);         // ends the capture within 50 ms
#pragma once

#include "audio/pcm.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace peld {
template <class T>
class Channel;
}

namespace peld::platform {
class AudioHost;
}

namespace peld::audio {

// True while a capture runs: set by capture_audio once the device is known, cleared only by
// the session. Buffers that arrive while it is false are dropped unconverted.
extern std::atomic<bool> CAPTURING;

using ChunkSender = std::shared_ptr<Channel<PcmChunk>>;
using ErrorSender = std::shared_ptr<Channel<std::string>>;  // may be null

// The text returned when the machine has no default input device.
extern const char* const kNoInputDeviceText;

// Blocks until CAPTURING is cleared and the stream is closed (nullopt), or answers the
// failure text. Stream errors while running go to `errors` as "Audio stream error: {}".
// The capture's life is also tied to `chunks`: once its receiver closes the channel, the
// capture ends as if the flag had been cleared (a device that is still opening is closed
// again without being started), whatever the flag says by then.
std::optional<std::string> capture_audio(ChunkSender chunks, ErrorSender errors);
// The same on a given host (tests).
std::optional<std::string> capture_audio(platform::AudioHost& host, ChunkSender chunks, ErrorSender errors);

}  // namespace peld::audio

// Each session's microphone: the capture thread its session owns, ended however the session ends.
#include "session/session_shared.h"

#include "audio/capture.h"

#include <fmt/format.h>

#include <map>
#include <thread>

namespace peld::session::detail {

// The chunk channel of each session whose capture may still run. Closing it ends that
// capture (audio::capture_audio), so the microphone belongs to its session: it is closed
// when the session ends however it ends, and at once when a newer session cleans it up by
// force, whatever the stale session's task is still waiting for.
Guarded<std::map<SessionId, std::shared_ptr<Channel<Chunk>>>>& capture_owners() {
  static Guarded<std::map<SessionId, std::shared_ptr<Channel<Chunk>>>> s;
  return s;
}

// Ends the capture of session `id`; what it had already captured can still be read.
void end_capture_of(SessionId id) {
  auto chunks = capture_owners().update([id](auto& owners) {
    std::shared_ptr<Channel<Chunk>> found;
    if (auto it = owners.find(id); it != owners.end()) {
      found = std::move(it->second);
      owners.erase(it);
    }
    return found;
  });
  if (chunks) chunks->close();
}

CaptureChannels start_capture_thread(SessionId id) {
  CaptureChannels c{std::make_shared<Channel<Chunk>>(), std::make_shared<Channel<std::string>>()};
  capture_owners().update([&](auto& owners) { owners[id] = c.chunks; });
  auto capture = session_services().capture_audio;
  std::thread([c, capture] {
    std::optional<std::string> err;
    try {
      err = capture(c.chunks, c.errors);
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (err) {
      auto text = fmt::format("Audio capture failed: {}", *err);
      logger().error("{}", text);
      c.errors->send(std::move(text));
    }
    c.chunks->close();
    c.errors->close();
  }).detach();
  return c;
}

// Stops the capture of session `id`: the capture flag is cleared while the session still
// owns it, and the capture is ended. Chunks nobody read are dropped; a device still opening
// is closed again as soon as it opens.
void stop_capture(SessionId id) {
  if (owns(id)) audio::CAPTURING.store(false);
  end_capture_of(id);
}

}  // namespace peld::session::detail

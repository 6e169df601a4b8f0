// Monitors and their pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace peld::platform {

struct Monitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  std::optional<bool> primary;  // nullopt: the system could not say
};

// The order of the four bytes of a pixel: red, green, blue, alpha; or blue, green, red and an
// unused byte, the X server's own layout of true-colour pixels, which is handed over as the
// server wrote it.
enum class PixelOrder { Rgba = 1, Bgrx };

// A picture of four bytes a pixel, rows `stride_bytes` apart. `pixels` stays valid while the
// image (or a copy of it) lives: `storage` holds whatever they are in (a buffer of their own,
// the shared memory the server wrote them to).
struct ScreenImage {
  int width = 0, height = 0;
  std::size_t stride_bytes = 0;
  PixelOrder order = PixelOrder::Rgba;
  const std::uint8_t* pixels = nullptr;
  std::shared_ptr<const void> storage;

  // An image owning `rgba`: rows of RGBA bytes, no padding.
  static ScreenImage from_rgba(int width, int height, std::vector<std::uint8_t> rgba);
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual std::optional<std::vector<Monitor>> monitors(std::string* error) = 0;
  virtual std::optional<ScreenImage> capture(const Monitor& monitor, std::string* error) = 0;
};

// The machine's screen, shared by the whole process (its operations may be called from any
// thread, one at a time). It keeps its connection, and the shared memory a capture was taken
// into for the next capture: the server writing into fresh memory costs several times what
// the whole picture's encoding does. Nothing larger than 16 MiB is kept.
ScreenCapture& system_screen_capture();

}  // namespace peld::platform

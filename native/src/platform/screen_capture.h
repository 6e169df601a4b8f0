// Monitors and their pictures.
#pragma once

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

struct RgbaImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // rows of RGBA bytes, no padding
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual std::optional<std::vector<Monitor>> monitors(std::string* error) = 0;
  virtual std::optional<RgbaImage> capture(const Monitor& monitor, std::string* error) = 0;
};

std::unique_ptr<ScreenCapture> make_screen_capture();

}  // namespace peld::platform

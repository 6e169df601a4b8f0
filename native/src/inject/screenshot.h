// The wand's picture of the screen: the primary monitor (or the first), shrunk to fit
// within 1920 x 1920 and encoded as JPEG of about half a megabyte at most. Blocking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace peld::platform {
class ScreenCapture;
}

namespace peld::inject {

using JpegBytes = std::vector<std::uint8_t>;

struct ScreenshotResult {
  JpegBytes jpeg;     // set on success
  std::string error;  // set on failure
  bool ok() const { return error.empty(); }
};

ScreenshotResult capture_screenshot_jpeg();
ScreenshotResult capture_screenshot_jpeg(platform::ScreenCapture& capture);

// Pure pieces, exposed for tests and the benchmark.
struct RgbImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // rows of RGB bytes, no padding
};

// The size that fits within max x max keeping the aspect ratio; never enlarged.
std::pair<int, int> fit_within(int width, int height, int max_side);
// Triangle-filter (bilinear) resampling to the given size.
RgbImage resize_triangle(const RgbImage& src, int width, int height);
// nullopt and *error when the encoder fails.
std::optional<JpegBytes> encode_jpeg(const RgbImage& image, int quality, std::string* error);

}  // namespace peld::inject

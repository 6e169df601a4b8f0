/*
 * Wraps a finished RGBA buffer as an image that shares ownership of its pixels with its copies.
 */
#include "platform/screen_capture.h"

namespace peld::platform {

ScreenImage ScreenImage::from_rgba(int width, int height, std::vector<std::uint8_t> rgba) {
  auto owned = std::make_shared<std::vector<std::uint8_t>>(std::move(rgba));
  ScreenImage img;
  img.width = width;
  img.height = height;
  img.stride_bytes = static_cast<std::size_t>(width) * 4;
  img.order = PixelOrder::Rgba;
  // Read before the move below, which leaves `owned` null.
  img.pixels = owned->data();
  img.storage = std::move(owned);
  return img;
}

}  // namespace peld::platform

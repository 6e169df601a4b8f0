// Monitors and pictures made up by the test.
#pragma once

#include "platform/screen_capture.h"

#include <functional>
#include <set>

namespace peld::platform::fake {

class FakeScreenCapture : public ScreenCapture {
 public:
  std::optional<std::vector<Monitor>> monitors(std::string* error) override {
    ++listings;
    if (failing_listings.count(listings)) {
      if (error) *error = "monitor listing failed";
      return std::nullopt;
    }
    return list;
  }
  std::optional<ScreenImage> capture(const Monitor& m, std::string* error) override {
    captured.push_back(m.name);
    if (!capture_error.empty()) {
      if (error) *error = capture_error;
      return std::nullopt;
    }
    if (paint) return paint(m);
    return ScreenImage::from_rgba(m.width, m.height,
                                  std::vector<std::uint8_t>(static_cast<std::size_t>(m.width) * m.height * 4, 128));
  }

  std::vector<Monitor> list;
  std::set<int> failing_listings;  // which listings fail, counted from 1
  int listings = 0;
  std::string capture_error;
  std::function<ScreenImage(const Monitor&)> paint;  // the picture; a flat grey when unset
  std::vector<std::string> captured;
};

}  // namespace peld::platform::fake

// The wand screenshot over a fake screen: monitor choice, sizing, the size limit and the
// failure texts.
#include "inject/screenshot.h"

#include "jpeg_decode.h"
#include "platform/fake/fake_screen_capture.h"

#include <gtest/gtest.h>

#include <random>

namespace peld::inject {
namespace {

using platform::Monitor;
using platform::fake::FakeScreenCapture;

// The longer side is brought down to the bound and the other side follows in proportion: 1080x2400
// scales by 1920/2400 = 0.8 to 864x1920. Sizes already inside the bound come back unchanged, and
// 1920 itself counts as inside.
TEST(Screenshot, SizesFitWithinNineteenTwentySquareAndAreNeverEnlarged) {
  struct Case {
    int w, h, out_w, out_h;
  };
  // The 5000x2 case guards the lower end: 2 * 1920 / 5000 is about 0.77, and a height cut down to
  // 0 would leave no picture, so 1 is expected. 1921x1921 is one pixel over the bound on both
  // sides.
  for (const Case c : {Case{3840, 2160, 1920, 1080}, Case{2560, 1600, 1920, 1200}, Case{1080, 2400, 864, 1920},
                       Case{1920, 1080, 1920, 1080}, Case{1366, 768, 1366, 768}, Case{1920, 1920, 1920, 1920},
                       Case{5000, 2, 1920, 1}, Case{1921, 1921, 1920, 1920}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(fit_within(c.w, c.h, 1920), std::make_pair(c.out_w, c.out_h));
  }
}

TEST(Screenshot, TriangleResizeAveragesNeighbours) {
  // A 4x2 checkerboard of black and white shrinks to mid-grey; a flat colour stays flat.
  RgbImage board{4, 2, {}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      const std::uint8_t v = ((x + y) % 2) ? 255 : 0;
      board.pixels.insert(board.pixels.end(), {v, v, v});
    }
  }
  // The two rows are each other's inverse, so weighing them equally gives 127.5 whatever the
  // weights across a row are. The tolerance of 1 accepts rounding either way.
  const auto grey = resize_triangle(board, 2, 1);
  ASSERT_EQ(grey.pixels.size(), 6u);
  for (auto v : grey.pixels) EXPECT_NEAR(v, 128, 1);

  RgbImage flat{30, 20, std::vector<std::uint8_t>(30 * 20 * 3)};
  for (std::size_t i = 0; i < flat.pixels.size(); i += 3) {
    flat.pixels[i] = 200;
    flat.pixels[i + 1] = 10;
    flat.pixels[i + 2] = 90;
  }
  // 30 to 7 is not a whole ratio, so source pixels are shared between output pixels with
  // fractional weights. The exact comparison holds if those weights add up to one for each output
  // pixel, and three different channel values would show channels being mixed up.
  const auto small = resize_triangle(flat, 7, 5);
  for (std::size_t i = 0; i < small.pixels.size(); i += 3) {
    ASSERT_EQ(small.pixels[i], 200);
    ASSERT_EQ(small.pixels[i + 1], 10);
    ASSERT_EQ(small.pixels[i + 2], 90);
  }
}

TEST(Screenshot, TakesThePrimaryMonitorOrElseTheFirst) {
  struct Case {
    const char* what;
    std::vector<Monitor> monitors;
    std::string captured;
  };
  // An unknown primary flag must not win over a later monitor that is known to be primary, which
  // is why the third case expects B although A is listed first.
  const Case cases[] = {
      {"primary second", {{"A", 0, 0, 800, 600, false}, {"B", 800, 0, 1024, 768, true}}, "B"},
      {"none primary", {{"A", 0, 0, 800, 600, false}, {"B", 800, 0, 1024, 768, false}}, "A"},
      {"unknown counts as not primary", {{"A", 0, 0, 800, 600, std::nullopt}, {"B", 0, 0, 640, 480, true}}, "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeScreenCapture screen;
    screen.list = c.monitors;
    const auto shot = capture_screenshot_jpeg(screen);
    ASSERT_TRUE(shot.ok()) << shot.error;
    // The fake notes the name of each monitor it is asked to capture, so comparing the whole list
    // also proves that exactly one capture was made.
    EXPECT_EQ(screen.captured, std::vector<std::string>{c.captured});
  }
}

TEST(Screenshot, ALargeMonitorGivesAResizedJpeg) {
  FakeScreenCapture screen;
  screen.list = {{"4k", 0, 0, 3840, 2160, true}};
  const auto shot = capture_screenshot_jpeg(screen);
  ASSERT_TRUE(shot.ok()) << shot.error;
  const auto decoded = testing::decode_jpeg(shot.jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 1920);
  EXPECT_EQ(decoded->height, 1080);
  EXPECT_EQ(decoded->components, 3);
  // No paint function is set here, so the fake supplies its own picture. JPEG is lossy, hence a
  // tolerance instead of an exact value.
  EXPECT_NEAR(decoded->pixels[0], 128, 2);
}

TEST(Screenshot, APictureOverTheLimitIsEncodedAgainAtQualitySixty) {
  // Noise compresses badly: the first encoding is far over 512,000 bytes.
  FakeScreenCapture screen;
  screen.list = {{"noisy", 0, 0, 1600, 1000, true}};
  std::vector<std::uint8_t> noise(1600 * 1000 * 4);
  // The fixed seed gives the same noise on each run, so the encoded sizes and bytes compared below
  // repeat too.
  std::mt19937 rng(7);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  screen.paint = [&](const Monitor&) { return platform::ScreenImage::from_rgba(1600, 1000, noise); };

  // 1600x1000 lies within the 1920 bound, so the capture is encoded without resizing and can be
  // compared byte for byte with what encode_jpeg makes of the same pixels here.
  RgbImage rgb{1600, 1000, {}};
  for (std::size_t i = 0; i < noise.size(); i += 4) {
    rgb.pixels.insert(rgb.pixels.end(), {noise[i], noise[i + 1], noise[i + 2]});
  }
  std::string error;
  const auto q80 = encode_jpeg(rgb, 80, &error);
  const auto q60 = encode_jpeg(rgb, 60, &error);
  ASSERT_TRUE(q80 && q60);
  // This is a precondition of the test: if quality 80 already fitted the limit, the second
  // encoding would not be reached and the comparison below would prove nothing.
  ASSERT_GT(q80->size(), 512000u);

  const auto shot = capture_screenshot_jpeg(screen);
  ASSERT_TRUE(shot.ok()) << shot.error;
  EXPECT_EQ(shot.jpeg, *q60);  // returned even though it may still be over the limit
}

// The server's own pixel layout (blue, green, red, an unused byte; rows padded) is encoded as
// it is: the same picture as RGB gives the same bytes.
TEST(Screenshot, PixelsInTheServersLayoutEncodeAsTheSamePictureInRgb) {
  constexpr int kWidth = 333, kHeight = 201;
  // A row takes 333 * 4 + 12 = 1344 bytes, of which 1332 are pixels. Code that took the rows as
  // packed would read the second row 12 bytes too early and slant the picture.
  constexpr std::size_t kStride = kWidth * 4 + 12;
  RgbImage rgb{kWidth, kHeight, {}};
  // The 0xEE fill stays in the padding at the end of each row, so reading padding as pixels would
  // change the encoded bytes.
  auto bgrx = std::make_shared<std::vector<std::uint8_t>>(kStride * kHeight, 0xEE);
  std::mt19937 rng(11);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Smooth gradients with some noise, like a screen.
      const auto r = static_cast<std::uint8_t>(x * 255 / kWidth);
      const auto g = static_cast<std::uint8_t>(y * 255 / kHeight);
      const auto b = static_cast<std::uint8_t>(rng() % 64 + 96);
      rgb.pixels.insert(rgb.pixels.end(), {r, g, b});
      std::uint8_t* p = bgrx->data() + static_cast<std::size_t>(y) * kStride + static_cast<std::size_t>(x) * 4;
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = static_cast<std::uint8_t>(rng());  // not alpha: never looked at
    }
  }
  std::string error;
  const auto want = encode_jpeg(rgb, 80, &error);
  ASSERT_TRUE(want) << error;

  FakeScreenCapture screen;
  screen.list = {{"server", 0, 0, kWidth, kHeight, true}};
  screen.paint = [&](const Monitor&) {
    platform::ScreenImage img;
    img.width = kWidth;
    img.height = kHeight;
    img.stride_bytes = kStride;
    img.order = platform::PixelOrder::Bgrx;
    img.pixels = bgrx->data();
    // The pixels member is a bare pointer into the vector; storing the shared pointer next to it
    // keeps that memory alive as long as the image is in use.
    img.storage = bgrx;
    return img;
  };
  const auto shot = capture_screenshot_jpeg(screen);
  ASSERT_TRUE(shot.ok()) << shot.error;
  EXPECT_EQ(shot.jpeg, *want);

  std::vector<std::uint8_t> rgba;
  for (std::size_t i = 0; i < rgb.pixels.size(); i += 3) {
    rgba.insert(rgba.end(), {rgb.pixels[i], rgb.pixels[i + 1], rgb.pixels[i + 2], 255});
  }
  screen.paint = [&](const Monitor&) { return platform::ScreenImage::from_rgba(kWidth, kHeight, rgba); };
  // The third route, packed RGBA, must give the same bytes again, so neither the channel order nor
  // the padding leaves a trace in the result.
  EXPECT_EQ(capture_screenshot_jpeg(screen).jpeg, *want);
}

TEST(Screenshot, FailureTexts) {
  struct Case {
    const char* what;
    std::function<void(FakeScreenCapture&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"listing fails", [](FakeScreenCapture& s) { s.failing_listings = {1}; },
       "Failed to enumerate monitors: monitor listing failed"},
      {"no monitors", [](FakeScreenCapture&) {}, "No monitors found"},
      {"no primary, second listing fails",
       [](FakeScreenCapture& s) {
         s.list = {{"A", 0, 0, 10, 10, false}};
         // The number says which listing fails. The first succeeds but shows no primary monitor,
         // so the list is fetched again for its first entry; a failure there is reported as "No
         // monitors found", not as a listing error.
         s.failing_listings = {2};
       },
       "No monitors found"},
      {"capture fails",
       [](FakeScreenCapture& s) {
         s.list = {{"A", 0, 0, 10, 10, true}};
         s.capture_error = "BadMatch";
       },
       "Screen capture failed: BadMatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeScreenCapture screen;
    c.setup(screen);
    const auto shot = capture_screenshot_jpeg(screen);
    EXPECT_FALSE(shot.ok());
    EXPECT_EQ(shot.error, c.error);
    EXPECT_TRUE(shot.jpeg.empty());
  }
}

}  // namespace
}  // namespace peld::inject

// The screenshot of the headless desktop's X screen (1920 x 1080).
// gtest first: Xlib defines macros (None, Bool) that clash with it.
#include <gtest/gtest.h>

#include "inject/screenshot.h"

#include "jpeg_decode.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace peld::inject {
namespace {

TEST(ScreenshotDesktop, TheXScreenDecodesAsAJpegOfItsSizeWithItsColours) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the headless desktop (scripts/desktop-up.sh)";
  // A pure red square at a known place shows the channel order.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  const int s = DefaultScreen(d);
  XColor red{};
  red.red = 0xffff;
  red.flags = DoRed | DoGreen | DoBlue;
  ASSERT_TRUE(XAllocColor(d, DefaultColormap(d, s), &red));
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = red.pixel;
  const ::Window w = XCreateWindow(d, RootWindow(d, s), 100, 200, 300, 300, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XSelectInput(d, w, ExposureMask);
  XMapRaised(d, w);
  XEvent e;
  do {
    XNextEvent(d, &e);
  } while (e.type != Expose);
  XSync(d, False);

  const auto shot = capture_screenshot_jpeg();
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  ASSERT_TRUE(shot.ok()) << shot.error;
  const auto img = testing::decode_jpeg(shot.jpeg);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 1920);
  EXPECT_EQ(img->height, 1080);
  EXPECT_EQ(img->components, 3);
  const std::uint8_t* center = &img->pixels[(static_cast<std::size_t>(350) * 1920 + 250) * 3];
  EXPECT_GT(center[0], 230);
  EXPECT_LT(center[1], 30);
  EXPECT_LT(center[2], 30);
}

}  // namespace
}  // namespace peld::inject

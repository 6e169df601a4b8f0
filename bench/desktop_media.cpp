// Desktop media costs: converting captured audio to the gateway's PCM, and the wand
// screenshot (needs an X display; run under scripts/desktop-up.sh).
//
//   desktop_media            prints both figures
#include "audio/pcm.h"
#include "inject/screenshot.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void bench_conversion() {
  // 10 ms buffers of 48 kHz stereo float, as the capture delivers them.
  constexpr std::size_t kFrames = 480;
  std::vector<float> buffer(kFrames * 2);
  for (std::size_t i = 0; i < kFrames; ++i) {
    buffer[2 * i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
    buffer[2 * i + 1] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
  }
  constexpr int kSeconds = 600;
  std::size_t bytes = 0;
  const auto t = Clock::now();
  for (int b = 0; b < kSeconds * 100; ++b) bytes += peld::audio::convert_f32_chunk(buffer, 2, 48000).size();
  const double total_ms = ms_since(t);
  std::printf("audio conversion, 48 kHz stereo float -> 16 kHz s16 mono, 10 ms buffers:\n");
  std::printf("  %.1f us per second of audio (%.0fx real time), %zu bytes out per second\n",
              total_ms * 1000.0 / kSeconds, kSeconds * 1000.0 / total_ms, bytes / kSeconds);
}

void bench_screenshot() {
  if (!std::getenv("DISPLAY")) {
    std::printf("screenshot: skipped (no DISPLAY)\n");
    return;
  }
  // The running program always holds a connection (its windows). Without one, the X server
  // resets whenever the screenshot closes the last connection and refuses the next.
  Display* keep = XOpenDisplay(nullptr);
  std::vector<double> times;
  std::size_t size = 0;
  for (int i = 0; i < 20; ++i) {
    const auto t = Clock::now();
    const auto shot = peld::inject::capture_screenshot_jpeg();
    times.push_back(ms_since(t));
    if (!shot.ok()) {
      std::printf("screenshot: failed at run %d: %s\n", i + 1, shot.error.c_str());
      break;
    }
    size = shot.jpeg.size();
  }
  if (keep) XCloseDisplay(keep);
  if (times.size() < 20) return;
  std::sort(times.begin(), times.end());
  std::printf("screenshot of the primary monitor to JPEG (20 runs):\n");
  std::printf("  min/median/max %.1f / %.1f / %.1f ms, %zu bytes\n", times.front(), times[times.size() / 2],
              times.back(), size);
}

}  // namespace

int main() {
  bench_conversion();
  bench_screenshot();
  return 0;
}

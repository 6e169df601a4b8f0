// Desktop media costs: converting captured audio to the gateway's PCM, and the wand
// screenshot (needs an X display; run under scripts/desktop-up.sh).
//
//   desktop_media            prints both figures
//
// The screenshot is timed beside its floor, the two alternated in the same run: one shared
// memory segment made once and reused, the screen copied into it by the server and encoded
// at quality 80 by libjpeg-turbo straight from the server's pixels.
#include "audio/pcm.h"
#include "inject/screenshot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <jpeglib.h>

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

// The floor of the screenshot: the bare X and JPEG libraries, their set-up made once.
class ScreenshotFloor {
 public:
  explicit ScreenshotFloor(Display* d) : d_(d) {
    const int s = DefaultScreen(d_);
    img_ = XShmCreateImage(d_, DefaultVisual(d_, s), static_cast<unsigned>(DefaultDepth(d_, s)), ZPixmap, nullptr,
                           &shm_, static_cast<unsigned>(DisplayWidth(d_, s)), static_cast<unsigned>(DisplayHeight(d_, s)));
    if (!img_ || img_->bits_per_pixel != 32) return;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img_->bytes_per_line) * img_->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return;
    shm_.shmaddr = img_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    ok_ = XShmAttach(d_, &shm_);
    XSync(d_, False);
  }
  ~ScreenshotFloor() {
    if (ok_) XShmDetach(d_, &shm_);
    XSync(d_, False);
    if (shm_.shmaddr) shmdt(shm_.shmaddr);
    if (shm_.shmid > 0) shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (img_) {
      img_->data = nullptr;
      XDestroyImage(img_);
    }
  }
  ScreenshotFloor(const ScreenshotFloor&) = delete;
  ScreenshotFloor& operator=(const ScreenshotFloor&) = delete;

  bool ok() const { return ok_; }

  // The JPEG's size in bytes.
  std::size_t shoot() {
    XShmGetImage(d_, DefaultRootWindow(d_), img_, 0, 0, AllPlanes);
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = static_cast<JDIMENSION>(img_->width);
    c.image_height = static_cast<JDIMENSION>(img_->height);
    c.input_components = 4;
    c.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 80, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      JSAMPROW row = reinterpret_cast<JSAMPROW>(img_->data) + static_cast<std::size_t>(c.next_scanline) * img_->bytes_per_line;
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return size;
  }

 private:
  Display* d_;
  XShmSegmentInfo shm_{};
  XImage* img_ = nullptr;
  bool ok_ = false;
};

// The first run is shown apart: it makes the shared memory the later ones reuse.
void print_times(const char* what, std::vector<double> times, std::size_t bytes) {
  const double first = times.front();
  std::sort(times.begin(), times.end());
  std::printf("  %-44s first %6.1f, min/median/max %6.1f / %6.1f / %6.1f ms, %zu bytes\n", what, first,
              times.front(), times[times.size() / 2], times.back(), bytes);
}

void shoot_beside_floor(ScreenshotFloor& floor);

void bench_screenshot() {
  if (!std::getenv("DISPLAY")) {
    std::printf("screenshot: skipped (no DISPLAY)\n");
    return;
  }
  // The running program always holds a connection (its windows). Without one, the X server
  // resets whenever the screenshot closes the last connection and refuses the next.
  Display* keep = XOpenDisplay(nullptr);
  if (!keep) return;
  {
    ScreenshotFloor floor(keep);
    shoot_beside_floor(floor);
  }
  XCloseDisplay(keep);
}

void shoot_beside_floor(ScreenshotFloor& floor) {
  constexpr int kRuns = 20;
  std::vector<double> times, floor_times;
  std::size_t size = 0, floor_size = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto t = Clock::now();
    const auto shot = peld::inject::capture_screenshot_jpeg();
    times.push_back(ms_since(t));
    if (!shot.ok()) {
      std::printf("screenshot: failed at run %d: %s\n", i + 1, shot.error.c_str());
      break;
    }
    size = shot.jpeg.size();
    if (floor.ok()) {
      t = Clock::now();
      floor_size = floor.shoot();
      floor_times.push_back(ms_since(t));
    }
  }
  if (times.size() < kRuns) return;
  std::printf("screenshot of the primary monitor to JPEG (%d runs each, alternated):\n", kRuns);
  print_times("program: capture_screenshot_jpeg", times, size);
  if (!floor_times.empty()) {
    print_times("floor: reused segment, libjpeg-turbo on BGRX", floor_times, floor_size);
    std::sort(times.begin(), times.end());
    std::sort(floor_times.begin(), floor_times.end());
    std::printf("  program / floor (medians): %.2fx\n", times[times.size() / 2] / floor_times[floor_times.size() / 2]);
  }
}

}  // namespace

int main() {
  bench_conversion();
  bench_screenshot();
  return 0;
}

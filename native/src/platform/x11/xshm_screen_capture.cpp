// Monitors through RandR, pictures through MIT-SHM (plain XGetImage where shared memory is
// not available, as on a remote display).
#include "platform/screen_capture.h"
#include "platform/x11/x11_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>

namespace peld::platform {

namespace {

struct ChannelMask {
  unsigned long mask;
  int shift;
  int bits;
  std::uint8_t get(unsigned long pixel) const {
    unsigned long v = (pixel & mask) >> shift;
    if (bits == 8) return static_cast<std::uint8_t>(v);
    if (bits <= 0) return 0;
    return static_cast<std::uint8_t>(v * 255 / ((1ul << bits) - 1));
  }
  static ChannelMask of(unsigned long mask) {
    return {mask, mask ? std::countr_zero(mask) : 0, std::popcount(mask)};
  }
};

RgbaImage to_rgba(XImage* img, const Visual* visual) {
  RgbaImage out;
  out.width = img->width;
  out.height = img->height;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  const auto r = ChannelMask::of(visual->red_mask);
  const auto g = ChannelMask::of(visual->green_mask);
  const auto b = ChannelMask::of(visual->blue_mask);
  const bool fast = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && r.mask == 0xff0000 &&
                    g.mask == 0xff00 && b.mask == 0xff;
  std::uint8_t* dst = out.pixels.data();
  for (int y = 0; y < img->height; ++y) {
    if (fast) {
      const auto* row = reinterpret_cast<const std::uint8_t*>(img->data + static_cast<std::ptrdiff_t>(y) * img->bytes_per_line);
      for (int x = 0; x < img->width; ++x, row += 4, dst += 4) {
        dst[0] = row[2];
        dst[1] = row[1];
        dst[2] = row[0];
        dst[3] = 255;
      }
    } else {
      for (int x = 0; x < img->width; ++x, dst += 4) {
        const unsigned long p = XGetPixel(img, x, y);
        dst[0] = r.get(p);
        dst[1] = g.get(p);
        dst[2] = b.get(p);
        dst[3] = 255;
      }
    }
  }
  return out;
}

class XShmScreenCapture final : public ScreenCapture {
 public:
  XShmScreenCapture() : d_(x11::open_display()) {}
  ~XShmScreenCapture() override {
    if (d_) XCloseDisplay(d_);
  }

  std::optional<std::vector<Monitor>> monitors(std::string* error) override {
    if (!d_) {
      if (error) *error = "Cannot open the X display";
      return std::nullopt;
    }
    std::vector<Monitor> list;
    const ::Window root = DefaultRootWindow(d_);
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(d_, &event_base, &error_base)) {
      int n = 0;
      if (XRRMonitorInfo* info = XRRGetMonitors(d_, root, True, &n)) {
        for (int i = 0; i < n; ++i) {
          Monitor m;
          if (char* name = XGetAtomName(d_, info[i].name)) {
            m.name = name;
            XFree(name);
          }
          m.x = info[i].x;
          m.y = info[i].y;
          m.width = info[i].width;
          m.height = info[i].height;
          m.primary = info[i].primary != 0;
          list.push_back(std::move(m));
        }
        XRRFreeMonitors(info);
      }
    }
    if (list.empty()) {
      // No RandR: the screen is the one monitor there is.
      const int s = DefaultScreen(d_);
      list.push_back({"screen", 0, 0, DisplayWidth(d_, s), DisplayHeight(d_, s), std::nullopt});
    }
    x11::take_last_error();
    return list;
  }

  std::optional<RgbaImage> capture(const Monitor& m, std::string* error) override {
    if (!d_) {
      if (error) *error = "Cannot open the X display";
      return std::nullopt;
    }
    if (m.width <= 0 || m.height <= 0) {
      if (error) *error = "The monitor has no area";
      return std::nullopt;
    }
    const int s = DefaultScreen(d_);
    Visual* visual = DefaultVisual(d_, s);
    const ::Window root = RootWindow(d_, s);
    if (XShmQueryExtension(d_)) {
      if (auto img = capture_shm(root, visual, DefaultDepth(d_, s), m)) return img;
    }
    XImage* img = XGetImage(d_, root, m.x, m.y, static_cast<unsigned>(m.width), static_cast<unsigned>(m.height),
                            AllPlanes, ZPixmap);
    if (!img) {
      x11::take_last_error();
      if (error) *error = "XGetImage failed";
      return std::nullopt;
    }
    RgbaImage out = to_rgba(img, visual);
    XDestroyImage(img);
    return out;
  }

 private:
  std::optional<RgbaImage> capture_shm(::Window root, Visual* visual, int depth, const Monitor& m) {
    XShmSegmentInfo shm{};
    XImage* img = XShmCreateImage(d_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                                  static_cast<unsigned>(m.width), static_cast<unsigned>(m.height));
    if (!img) return std::nullopt;
    std::optional<RgbaImage> out;
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
    if (shm.shmid >= 0) {
      void* addr = shmat(shm.shmid, nullptr, 0);
      if (addr != reinterpret_cast<void*>(-1)) {
        shm.shmaddr = img->data = static_cast<char*>(addr);
        shm.readOnly = False;
        if (XShmAttach(d_, &shm)) {
          XSync(d_, False);
          if (x11::take_last_error() == 0 && XShmGetImage(d_, root, img, m.x, m.y, AllPlanes)) {
            out = to_rgba(img, visual);
          }
          XShmDetach(d_, &shm);
          XSync(d_, False);
        }
        shmdt(addr);
      }
      shmctl(shm.shmid, IPC_RMID, nullptr);
    }
    img->data = nullptr;
    XDestroyImage(img);
    x11::take_last_error();
    return out;
  }

  Display* d_;
};

}  // namespace

std::unique_ptr<ScreenCapture> make_screen_capture() { return std::make_unique<XShmScreenCapture>(); }

}  // namespace peld::platform

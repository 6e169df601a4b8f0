// Monitors through RandR, pictures through MIT-SHM (plain XGetImage where shared memory is
// not available, as on a remote display). Pixels in the usual true-colour layout (32 bits,
// least significant byte first, red in the third byte) are handed over where the server put
// them; any other layout is converted to RGBA.
#include "platform/screen_capture.h"
#include "platform/x11/x11_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <memory>
#include <mutex>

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

bool is_bgrx(const XImage* img, const Visual* visual) {
  return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && visual->red_mask == 0xff0000 &&
         visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
}

ScreenImage to_rgba(XImage* img, const Visual* visual) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(img->width) * img->height * 4);
  const auto r = ChannelMask::of(visual->red_mask);
  const auto g = ChannelMask::of(visual->green_mask);
  const auto b = ChannelMask::of(visual->blue_mask);
  std::uint8_t* dst = pixels.data();
  for (int y = 0; y < img->height; ++y) {
    for (int x = 0; x < img->width; ++x, dst += 4) {
      const unsigned long p = XGetPixel(img, x, y);
      dst[0] = r.get(p);
      dst[1] = g.get(p);
      dst[2] = b.get(p);
      dst[3] = 255;
    }
  }
  return ScreenImage::from_rgba(img->width, img->height, std::move(pixels));
}

// The server's pixels as they are, held by `storage` (which frees them).
ScreenImage server_pixels(const XImage* img, std::shared_ptr<const void> storage) {
  ScreenImage out;
  out.width = img->width;
  out.height = img->height;
  out.stride_bytes = static_cast<std::size_t>(img->bytes_per_line);
  out.order = PixelOrder::Bgrx;
  out.pixels = reinterpret_cast<const std::uint8_t*>(img->data);
  out.storage = std::move(storage);
  return out;
}

// An image of the server's with its pixels; freeing it frees them.
struct ImageHolder {
  explicit ImageHolder(XImage* i) : img(i) {}
  ~ImageHolder() { XDestroyImage(img); }
  ImageHolder(const ImageHolder&) = delete;
  ImageHolder& operator=(const ImageHolder&) = delete;
  XImage* img;
};

// A shared memory segment the server wrote a picture to, and its image; freeing it detaches
// the segment from the server (on the connection it was attached on) and removes it.
struct SegmentHolder {
  SegmentHolder() = default;
  SegmentHolder(const SegmentHolder&) = delete;
  SegmentHolder& operator=(const SegmentHolder&) = delete;
  std::shared_ptr<Display> display;
  XShmSegmentInfo shm{};
  XImage* img = nullptr;
  bool attached = false;
  const Visual* visual = nullptr;
  int depth = 0;
  ~SegmentHolder() {
    if (attached) {
      XShmDetach(display.get(), &shm);
      XSync(display.get(), False);
      x11::take_last_error();
    }
    if (shm.shmaddr) shmdt(shm.shmaddr);
    if (shm.shmid >= 0) shmctl(shm.shmid, IPC_RMID, nullptr);
    if (img) {
      img->data = nullptr;
      XDestroyImage(img);
    }
  }
};

class XShmScreenCapture final : public ScreenCapture {
 public:
  XShmScreenCapture() {
    if (Display* d = x11::open_display()) display_ = std::shared_ptr<Display>(d, [](Display* p) { XCloseDisplay(p); });
    d_ = display_.get();
  }

  std::optional<std::vector<Monitor>> monitors(std::string* error) override {
    std::lock_guard lk(m_);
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

  std::optional<ScreenImage> capture(const Monitor& m, std::string* error) override {
    std::lock_guard lk(m_);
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
    auto holder = std::make_shared<ImageHolder>(img);
    if (is_bgrx(img, visual)) return server_pixels(img, std::move(holder));
    return to_rgba(img, visual);
  }

 private:
  static constexpr std::size_t kKeptSegmentBytes = 16u << 20;

  // The segment kept from the last capture when it fits this one and no picture taken into it
  // is still held; else a new one, kept in turn if it is not too large.
  std::shared_ptr<SegmentHolder> segment_for(Visual* visual, int depth, const Monitor& m) {
    if (kept_ && kept_.use_count() == 1 && kept_->visual == visual && kept_->depth == depth &&
        kept_->img->width == m.width && kept_->img->height == m.height) {
      return kept_;
    }
    kept_.reset();
    auto seg = std::make_shared<SegmentHolder>();
    seg->display = display_;
    seg->shm.shmid = -1;
    seg->visual = visual;
    seg->depth = depth;
    seg->img = XShmCreateImage(d_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &seg->shm,
                               static_cast<unsigned>(m.width), static_cast<unsigned>(m.height));
    if (!seg->img) return nullptr;
    XImage* img = seg->img;
    const std::size_t bytes = static_cast<std::size_t>(img->bytes_per_line) * img->height;
    seg->shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (seg->shm.shmid < 0) return nullptr;
    void* addr = shmat(seg->shm.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) return nullptr;
    seg->shm.shmaddr = img->data = static_cast<char*>(addr);
    seg->shm.readOnly = False;
    if (!XShmAttach(d_, &seg->shm)) return nullptr;
    seg->attached = true;
    XSync(d_, False);
    if (x11::take_last_error() != 0) return nullptr;
    if (bytes <= kKeptSegmentBytes) kept_ = seg;
    return seg;
  }

  std::optional<ScreenImage> capture_shm(::Window root, Visual* visual, int depth, const Monitor& m) {
    auto seg = segment_for(visual, depth, m);
    if (!seg) return std::nullopt;
    XImage* img = seg->img;
    if (!XShmGetImage(d_, root, img, m.x, m.y, AllPlanes)) {
      x11::take_last_error();
      if (kept_ == seg) kept_.reset();
      return std::nullopt;
    }
    if (is_bgrx(img, visual)) return server_pixels(img, std::move(seg));
    return to_rgba(img, visual);
  }

  std::mutex m_;
  std::shared_ptr<SegmentHolder> kept_;
  std::shared_ptr<Display> display_;
  Display* d_;
};

}  // namespace

ScreenCapture& system_screen_capture() {
  static XShmScreenCapture capture;
  return capture;
}

}  // namespace peld::platform

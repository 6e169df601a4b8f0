/*
 * Takes a picture of one monitor and turns it into JPEG bytes held in memory. The capture function
 * picks the monitor, asks `fit_within` for the target size and, if that differs from the captured
 * size, runs the pixels through `to_rgb` and `resize_triangle`. Both the shrunk and the untouched
 * picture end in `encode_rows`, which differs between them only in stride, bytes per pixel and
 * colour space. The encoder runs at the first quality and, if the result is over the size limit,
 * once more at the second. Failures travel back as text in the result instead of exceptions.
 */
#include "inject/screenshot.h"

#include "platform/screen_capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace peld::inject {

namespace {

constexpr int kMaxSide = 1920;
constexpr int kFirstQuality = 80;
constexpr int kSecondQuality = 60;
// In bytes and inclusive: a JPEG of exactly 512000 bytes is kept, one of 512001 is encoded again.
constexpr std::size_t kSizeLimit = 512000;

// Only a picture that must be shrunk is copied: the resize works on RGB.
RgbImage to_rgb(const platform::ScreenImage& src) {
  RgbImage out;
  out.width = src.width;
  out.height = src.height;
  // The cast comes first so that the whole product is computed in `std::size_t`, not in `int`.
  out.pixels.resize(static_cast<std::size_t>(src.width) * src.height * 3);
  const bool bgrx = src.order == platform::PixelOrder::Bgrx;
  std::uint8_t* dst = out.pixels.data();
  for (int y = 0; y < src.height; ++y) {
    // Each row starts from the stride, because a captured row may be longer than width * 4 bytes.
    // Walking `p` on from the previous row would read such padding as pixels.
    const std::uint8_t* p = src.pixels + static_cast<std::size_t>(y) * src.stride_bytes;
    for (int x = 0; x < src.width; ++x, p += 4, dst += 3) {
      dst[0] = bgrx ? p[2] : p[0];
      dst[1] = p[1];
      dst[2] = bgrx ? p[0] : p[2];
    }
  }
  return out;
}

// Weights of one output position along one axis.
struct Taps {
  int first = 0;
  std::vector<float> weights;
};

// For each output position, finds the source pixels under a triangle centred on it, with weights
// that add up to 1. Going from 4 pixels to 2, the ratio is 2 and output 0 has its centre at 1.0.
// It covers sources 0 to 2 with raw weights 0.75, 0.75 and 0.25, which become 3/7, 3/7 and 1/7.
std::vector<Taps> triangle_taps(int src_len, int dst_len) {
  std::vector<Taps> taps(static_cast<std::size_t>(dst_len));
  const double ratio = static_cast<double>(src_len) / dst_len;
  const double scale = std::max(1.0, ratio);  // widen the kernel when shrinking
  const double support = scale;
  for (int o = 0; o < dst_len; ++o) {
    // The half offsets here and in `x` measure between pixel centres; without them the picture
    // would shift.
    const double center = (o + 0.5) * ratio;
    const int left = std::max(0, static_cast<int>(std::floor(center - support)));
    const int right = std::min(src_len, static_cast<int>(std::ceil(center + support)));
    Taps& t = taps[static_cast<std::size_t>(o)];
    t.first = left;
    double sum = 0;
    for (int i = left; i < right; ++i) {
      const double x = (i + 0.5 - center) / scale;
      const double w = std::max(0.0, 1.0 - std::abs(x));
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum > 0) {
      // At the borders part of the triangle falls outside the source, so the raw sum varies.
      // Dividing by it keeps the brightness even up to the edges.
      for (float& w : t.weights) w = static_cast<float>(w / sum);
    } else {
      // With no positive weight, one source pixel counts in full, so a tap list is never left
      // empty.
      t.weights.assign(1, 1.0f);
      t.first = std::clamp(static_cast<int>(center), 0, src_len - 1);
    }
  }
  return taps;
}

// Rounds before it clamps: 254.6 becomes 255, where a plain cast would cut it to 254.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

struct JpegError {
  // Must stay the first member: `on_jpeg_error` casts the library's pointer to `mgr` back to the
  // whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which ends the process. The library expects this function
// not to return, so it jumps to the `setjmp` in `encode_rows`, with the message formatted
// beforehand while the failing state is intact.
void on_jpeg_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

}  // namespace

std::pair<int, int> fit_within(int width, int height, int max_side) {
  if (width <= max_side && height <= max_side) return {width, height};
  // The tighter side decides. For 3840 x 2160 and a limit of 1920 the ratios are 0.5 and about
  // 0.89, so 0.5 gives 1920 x 1080.
  const double ratio = std::min(static_cast<double>(max_side) / width, static_cast<double>(max_side) / height);
  // A very thin picture could round to zero: 10000 x 2 scales its height to 0.38, which is raised
  // to 1.
  const int w = std::max(1, static_cast<int>(std::lround(width * ratio)));
  const int h = std::max(1, static_cast<int>(std::lround(height * ratio)));
  return {w, h};
}

RgbImage resize_triangle(const RgbImage& src, int width, int height) {
  // Horizontal pass into a float buffer, then vertical.
  const auto htaps = triangle_taps(src.width, width);
  const auto vtaps = triangle_taps(src.height, height);
  // Has the new width but still the old height. Keeping floats here means that values are rounded
  // once, at the end of the vertical pass.
  std::vector<float> mid(static_cast<std::size_t>(width) * src.height * 3);
  for (int y = 0; y < src.height; ++y) {
    const std::uint8_t* row = &src.pixels[static_cast<std::size_t>(y) * src.width * 3];
    float* out = &mid[static_cast<std::size_t>(y) * width * 3];
    for (int x = 0; x < width; ++x) {
      const Taps& t = htaps[static_cast<std::size_t>(x)];
      float r = 0, g = 0, b = 0;
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::uint8_t* p = row + (t.first + static_cast<int>(k)) * 3;
        r += t.weights[k] * p[0];
        g += t.weights[k] * p[1];
        b += t.weights[k] * p[2];
      }
      out[x * 3] = r;
      out[x * 3 + 1] = g;
      out[x * 3 + 2] = b;
    }
  }
  RgbImage dst;
  dst.width = width;
  dst.height = height;
  dst.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  std::vector<float> acc(stride);
  for (int y = 0; y < height; ++y) {
    const Taps& t = vtaps[static_cast<std::size_t>(y)];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float* in = &mid[static_cast<std::size_t>(t.first + static_cast<int>(k)) * stride];
      const float w = t.weights[k];
      // Adds whole rows, so memory is read in order; the channels need no separate handling
      // because a row's weight is the same for all three.
      for (std::size_t i = 0; i < stride; ++i) acc[i] += w * in[i];
    }
    std::uint8_t* out = &dst.pixels[static_cast<std::size_t>(y) * stride];
    for (std::size_t i = 0; i < stride; ++i) out[i] = to_byte(acc[i]);
  }
  return dst;
}

namespace {

// Rows of `components` bytes a pixel in `space`, `stride` bytes apart. The encoder reads four-
// byte pixels as they are and leaves their fourth byte out, as it would after a conversion
// to RGB: the same picture gives the same bytes either way.
std::optional<JpegBytes> encode_rows(const std::uint8_t* pixels, int width, int height, std::size_t stride,
                                     int components, J_COLOR_SPACE space, int quality, std::string* error) {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = &on_jpeg_error;
  // Must come before `jpeg_create_compress`, which can already report an error. The zeroed `cinfo`
  // lets the destroy call work even if creation did not get far.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    if (error) *error = err.message;
    return std::nullopt;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  // Reads `in_color_space` to choose its defaults, so the input format has to be set above and the
  // quality below.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // The library takes a non-const row pointer but only reads from it when compressing.
    auto* row = const_cast<JSAMPLE*>(pixels + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // `buffer` and `size` are final only after `jpeg_finish_compress`. The bytes are copied because
  // the library allocated the buffer with `malloc`, and it is freed below.
  JpegBytes out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

std::optional<JpegBytes> encode_screen_jpeg(const platform::ScreenImage& image, int quality, std::string* error) {
  // These colour spaces are libjpeg-turbo extensions; they let the encoder sort the channels
  // itself, without an RGB copy.
  const J_COLOR_SPACE space = image.order == platform::PixelOrder::Bgrx ? JCS_EXT_BGRX : JCS_EXT_RGBX;
  return encode_rows(image.pixels, image.width, image.height, image.stride_bytes, 4, space, quality, error);
}

}  // namespace

std::optional<JpegBytes> encode_jpeg(const RgbImage& image, int quality, std::string* error) {
  return encode_rows(image.pixels.data(), image.width, image.height, static_cast<std::size_t>(image.width) * 3, 3,
                     JCS_RGB, quality, error);
}

ScreenshotResult capture_screenshot_jpeg() { return capture_screenshot_jpeg(platform::system_screen_capture()); }

ScreenshotResult capture_screenshot_jpeg(platform::ScreenCapture& capture) {
  std::string error;
  auto monitors = capture.monitors(&error);
  if (!monitors) return {{}, fmt::format("Failed to enumerate monitors: {}", error)};
  std::optional<platform::Monitor> chosen;
  for (const auto& m : *monitors) {
    // A monitor whose primary flag is unknown counts as not primary.
    if (m.primary.value_or(false)) {
      chosen = m;
      break;
    }
  }
  if (!chosen) {
    // Reached when no monitor is marked primary, also when the first list was empty. The monitors
    // are listed anew and the first of that list is taken.
    auto again = capture.monitors(&error);
    if (!again || again->empty()) return {{}, "No monitors found"};
    chosen = again->front();
  }
  auto shot = capture.capture(*chosen, &error);
  if (!shot) return {{}, fmt::format("Screen capture failed: {}", error)};

  // A picture that fits is encoded straight from the captured pixels, the alpha or unused
  // byte left out by the encoder; a larger one is converted to RGB and shrunk first.
  std::optional<RgbImage> resized;
  const auto [w, h] = fit_within(shot->width, shot->height, kMaxSide);
  if (w != shot->width || h != shot->height) {
    resized = resize_triangle(to_rgb(*shot), w, h);
    // Frees the full-size capture before encoding. From here on `encode` must take the `resized`
    // branch, since `shot` is empty.
    shot.reset();
  }
  auto encode = [&](int quality) {
    return resized ? encode_jpeg(*resized, quality, &error) : encode_screen_jpeg(*shot, quality, &error);
  };

  auto jpeg = encode(kFirstQuality);
  if (!jpeg) return {{}, fmt::format("JPEG encode failed: {}", error)};
  if (jpeg->size() <= kSizeLimit) return {std::move(*jpeg), {}};
  // Starts again from the pixels, not from the first JPEG, so losses do not add up. This second
  // result is returned whatever its size.
  jpeg = encode(kSecondQuality);
  if (!jpeg) return {{}, fmt::format("JPEG re-encode failed: {}", error)};
  return {std::move(*jpeg), {}};
}

}  // namespace peld::inject

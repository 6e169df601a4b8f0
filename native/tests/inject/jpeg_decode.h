// Decoding a JPEG in tests, to look at what the screenshot produced.
#pragma once

#include <jpeglib.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace peld::testing {

// Turns JPEG bytes in memory into raw pixels with libjpeg, so that tests can check the size and
// colours of an image. The rows are packed without padding, top row first.
struct DecodedJpeg {
  int width = 0, height = 0, components = 0;
  std::vector<std::uint8_t> pixels;  // rows of `components` bytes per pixel
};

inline std::optional<DecodedJpeg> decode_jpeg(const std::vector<std::uint8_t>& bytes) {
  // Anything too short or without the two-byte JPEG start marker gives nullopt before libjpeg sees
  // it.
  if (bytes.size() < 4 || bytes[0] != 0xff || bytes[1] != 0xd8) return std::nullopt;
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  DecodedJpeg out;
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.components = cinfo.output_components;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * out.components);
  while (cinfo.output_scanline < cinfo.output_height) {
    // At width 10 with 3 components, row 2 starts at byte 60. jpeg_read_scanlines advances
    // output_scanline, which ends the loop.
    JSAMPROW row = &out.pixels[static_cast<std::size_t>(cinfo.output_scanline) * out.width * out.components];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

}  // namespace peld::testing

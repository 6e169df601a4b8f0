/*
 * Looks up embedded front-end files by key, unpacks them and picks the file that answers a request
 * path. A request goes through serve, which cleans the path and tries several keys with get; get
 * finds the table entry and decompresses it into a fresh string. Nothing is cached and no state is
 * kept between calls, so each request pays for its own decoding.
 */
#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "core/text.h"
#include "shell/asset_table.h"

namespace peld::assets {

namespace {

// A binary search that depends on the table being sorted by the byte order of its keys.
// lower_bound stops at the first key not less than the wanted one, which may be a different key,
// hence the equality test.
const Entry* find(std::string_view key) {
  auto t = table();
  auto it = std::lower_bound(t.begin(), t.end(), key,
                             [](const Entry& e, std::string_view k) { return std::string_view(e.key) < k; });
  if (it == t.end() || std::string_view(it->key) != key) return nullptr;
  return &*it;
}

}  // namespace

std::optional<std::string> decompress(std::span<const unsigned char> data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(data.size());
  const uint8_t* next_in = data.data();
  size_t avail_in = 0;
  size_t offered = 0;
  uint8_t buf[4096];
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // Leaving here keeps the result at "needs more input", so a stream that is cut short, or
      // empty, ends as nullopt rather than as partial text.
      if (offered >= data.size()) break;  // truncated stream
      avail_in = std::min<size_t>(4096, data.size() - offered);
      next_in = data.data() + offered;
      offered += avail_in;
    }
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder lowers avail_out by what it wrote, so the difference is the filled part of the
    // buffer. When it wants more output room, the loop comes round with an empty buffer and feeds
    // no new input.
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS || r == BROTLI_DECODER_RESULT_ERROR) break;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in != 0) break;
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<std::string> get(std::string_view key) {
  const Entry* e = find(key);
  if (!e) return std::nullopt;
  return decompress({e->data, e->data_size});
}

std::optional<std::span<const unsigned char>> raw(std::string_view key) {
  const Entry* e = find(key);
  if (!e) return std::nullopt;
  // A view into the table's own bytes, still compressed; nothing is copied.
  return std::span<const unsigned char>(e->data, e->data_size);
}

std::string mime_for(std::string_view key) {
  auto dot = key.rfind('.');
  // The extension is compared as written, so capitals do not match and end, like a key without a
  // dot, at the general binary type.
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  if (ext == "ico") return "image/x-icon";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "wav") return "audio/wav";
  return "application/octet-stream";
}

std::optional<Served> serve(std::string_view request_path) {
  std::string_view path = request_path;
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Decoding comes after the cuts, so an encoded "?" or "#" stays part of the name. For example
  // "/help/?x=1" becomes "help" and then the key "/help".
  std::string decoded = text::percent_decode(path);
  if (decoded.empty()) decoded = "index.html";
  std::string key = "/" + decoded;

  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    // The type comes from the key that answered, not the one requested: "/help" answered by
    // "/help.html" goes out as text/html.
    if (auto body = get(candidate)) return Served{candidate, std::move(*body), mime_for(candidate)};
  }
  return std::nullopt;
}

}  // namespace peld::assets

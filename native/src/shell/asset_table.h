// The front-end, embedded: every page, script, style sheet and image, brotli-compressed
// and keyed by "/" + its path under the repository's src/ folder.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace peld::assets {

struct Entry {
  const char* key;
  const unsigned char* data;  // brotli stream
  std::size_t data_size;
  std::size_t raw_size;
};

// Generated at build time (tools/assetpack.cpp); sorted by key.
std::span<const Entry> table();
// CSP hashes of the script files; nothing uses them while pages carry no policy.
std::span<const char* const> script_hash_list();

// The whole file for an exact key, decompressed anew; nullopt when the key is missing or
// its data does not decode.
std::optional<std::string> get(std::string_view key);

// The compressed bytes of a key as stored (identical files share one block).
std::optional<std::span<const unsigned char>> raw(std::string_view key);

struct Served {
  std::string key;  // the key that answered, after fall-backs
  std::string body;
  std::string mime;
};

// Serves a request path the way the window shell does: query and fragment are ignored,
// one trailing "/" dropped, the path percent-decoded, "" means "index.html"; a missing key
// falls back to key + ".html", key + "/index.html", then "/index.html".
std::optional<Served> serve(std::string_view request_path);

// Content type for a key, by extension.
std::string mime_for(std::string_view key);

// Decompresses one brotli stream (4 KiB buffers); nullopt on a decoding error.
std::optional<std::string> decompress(std::span<const unsigned char> data);

}  // namespace peld::assets

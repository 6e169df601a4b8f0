// Speech recordings in the desktop tests: 16-bit PCM WAV files and the 16 kHz PCM the
// gateway receives, reduced to loudness envelopes that can be laid over each other.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace peld::testing {

struct Wav {
  std::uint32_t rate = 0;
  std::vector<float> mono;
};

// A 16-bit PCM WAV file, channels averaged.
inline Wav read_wav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> all((std::istreambuf_iterator<char>(f)), {});
  Wav wav;
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(all[at]) | static_cast<unsigned char>(all[at + 1]) << 8 |
                                      static_cast<unsigned char>(all[at + 2]) << 16 |
                                      static_cast<unsigned char>(all[at + 3]) << 24);
  };
  std::uint16_t channels = 1;
  for (std::size_t at = 12; at + 8 <= all.size();) {
    const std::string id(&all[at], 4);
    const std::uint32_t size = u32(at + 4);
    if (id == "fmt ") {
      channels = static_cast<std::uint16_t>(static_cast<unsigned char>(all[at + 10]));
      wav.rate = u32(at + 12);
    } else if (id == "data") {
      const std::size_t end = std::min(all.size(), at + 8 + size);
      for (std::size_t p = at + 8; p + 2 * channels <= end; p += 2 * channels) {
        float sum = 0;
        for (std::uint16_t c = 0; c < channels; ++c) {
          sum += static_cast<float>(static_cast<std::int16_t>(static_cast<unsigned char>(all[p + 2 * c]) |
                                                              static_cast<unsigned char>(all[p + 2 * c + 1]) << 8)) /
                 32768.0f;
        }
        wav.mono.push_back(sum / channels);
      }
    }
    at += 8 + size + (size & 1);
  }
  return wav;
}

// Little-endian signed 16-bit PCM bytes as samples in [-1, 1].
inline std::vector<float> pcm16_samples(const std::string& bytes) {
  std::vector<float> out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<float>(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                               static_cast<unsigned char>(bytes[i + 1]) << 8)) /
                  32767.0f);
  }
  return out;
}

// Root mean square per window of `window` samples.
inline std::vector<double> envelope(const std::vector<float>& s, std::size_t window) {
  std::vector<double> env;
  for (std::size_t i = 0; i + window <= s.size(); i += window) {
    double sum = 0;
    for (std::size_t k = i; k < i + window; ++k) sum += static_cast<double>(s[k]) * s[k];
    env.push_back(std::sqrt(sum / window));
  }
  return env;
}

inline double pearson(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n < 2) return 0;
  const double ma = std::accumulate(a.begin(), a.begin() + n, 0.0) / n;
  const double mb = std::accumulate(b.begin(), b.begin() + n, 0.0) / n;
  double num = 0, da = 0, db = 0;
  for (std::size_t i = 0; i < n; ++i) {
    num += (a[i] - ma) * (b[i] - mb);
    da += (a[i] - ma) * (a[i] - ma);
    db += (b[i] - mb) * (b[i] - mb);
  }
  return da > 0 && db > 0 ? num / std::sqrt(da * db) : 0;
}

// Where the recording `played` sits in `heard` (envelopes of equal window length): the
// offset, in windows, that lines them up best, with its correlation. A negative offset means
// `heard` began after the recording had started: that many windows of it are missing.
struct Alignment {
  int offset = 0;
  double correlation = -1;
};
inline Alignment align(const std::vector<double>& heard, const std::vector<double>& played, int min_offset,
                       int max_offset) {
  Alignment best;
  for (int off = min_offset; off <= max_offset; ++off) {
    std::vector<double> a, b;
    for (std::size_t i = 0; i < played.size(); ++i) {
      const long at = static_cast<long>(i) + off;
      if (at < 0) continue;
      if (at >= static_cast<long>(heard.size())) break;
      a.push_back(heard[static_cast<std::size_t>(at)]);
      b.push_back(played[i]);
    }
    if (a.size() < played.size() / 2) continue;
    const double r = pearson(a, b);
    if (r > best.correlation) best = {off, r};
  }
  return best;
}

}  // namespace peld::testing

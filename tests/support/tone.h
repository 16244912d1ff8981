// Signal-to-noise ratio of 8 kHz samples against the best-fitting tone.
#pragma once
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace fsrv::test {

// dB; the first and last `skip` samples (the resampler's edges) are left out.
inline double ToneSnr(const std::vector<int16_t>& s, double hz, size_t skip) {
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (size_t i = skip; i + skip < s.size(); ++i) {
    const double w = 2 * std::numbers::pi * hz * double(i) / 8000;
    const double si = std::sin(w), ci = std::cos(w);
    ss += si * si; cc += ci * ci; sc += si * ci; ys += s[i] * si; yc += s[i] * ci;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double sig = 0, noise = 0;
  for (size_t i = skip; i + skip < s.size(); ++i) {
    const double w = 2 * std::numbers::pi * hz * double(i) / 8000;
    const double fit = a * std::sin(w) + b * std::cos(w);
    sig += fit * fit;
    noise += (s[i] - fit) * (s[i] - fit);
  }
  return 10 * std::log10(sig / noise);
}

}  // namespace fsrv::test

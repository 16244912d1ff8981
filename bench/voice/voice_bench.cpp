// Conversion quality and speed of the sound routines, driven through the
// upload stream the way an administrator's upload drives them: the file
// arrives in reads of up to 64 KiB after its 8-byte head.
//
//   voice_bench convert <in.wav> <out.al>   convert like an upload
//   voice_bench snr <in.al> <hz>            SNR (dB) against the best-fit tone
//   voice_bench speed <in.wav> <repeats>    MB of input per second
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "admin/upload_stream.h"
#include "store/voice_lib.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kReadSize = 64 * 1024;
constexpr uint32_t kId = 1;

Bytes Load(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Returns false unless the upload ends converted.
bool UploadConvert(const Bytes& file, Bytes& out) {
  using fsrv::admin::TUploadState;
  out.clear();
  fsrv::admin::TUploadStream upload(true, kId);
  uint8_t head[fsrv::admin::kFileHeadSize];
  fsrv::admin::PutFileHead(head, {kId, uint32_t(file.size())});
  TUploadState state = upload.Feed(head, sizeof head, out).State;
  for (size_t off = 0; off < file.size() && state == TUploadState::More; off += kReadSize)
    state = upload.Feed(file.data() + off, std::min(kReadSize, file.size() - off), out).State;
  return state == TUploadState::Done;
}

// Least-squares fit of a*sin + b*cos over [from, to); returns signal and
// residual energy.
void Fit(const std::vector<double>& s, size_t from, size_t to, double hz, double& sig, double& noise) {
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (size_t i = from; i < to; ++i) {
    const double w = 2 * std::numbers::pi * hz * double(i) / 8000;
    const double si = std::sin(w), ci = std::cos(w);
    ss += si * si; cc += ci * ci; sc += si * ci; ys += s[i] * si; yc += s[i] * ci;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  for (size_t i = from; i < to; ++i) {
    const double w = 2 * std::numbers::pi * hz * double(i) / 8000;
    const double fit = a * std::sin(w) + b * std::cos(w);
    sig += fit * fit;
    noise += (s[i] - fit) * (s[i] - fit);
  }
}

int Snr(const char* path, double hz) {
  using namespace fsrv;
  Bytes alaw = Load(path);
  const TWaveFormat pcm{1, 1, 8000, 16000, 2, 16, 0};
  TSoundBuffer src{uint32_t(alaw.size()), alaw.data()}, dst;
  Bytes linear(alaw.size() * 2);
  dst = {uint32_t(linear.size()), linear.data()};
  if (alaw.empty() || ConvertSound(&ALawFormat(), &pcm, src, 0, dst) != vrOk) return 1;
  std::vector<double> s(dst.Count / 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(linear[2 * i] | linear[2 * i + 1] << 8);
  // Skip 10 ms at either end: every converter has its edges there.
  const size_t edge = 80;
  if (s.size() < 4 * edge) return 1;
  double sig = 0, noise = 0;
  Fit(s, edge, s.size() - edge, hz, sig, noise);
  // Windows of 100 ms fitted separately: noise and glitches only, without
  // the slow time-base drift of converting block by block.
  double wsig = 0, wnoise = 0;
  for (size_t from = edge; from + 800 <= s.size() - edge; from += 800) Fit(s, from, from + 800, hz, wsig, wnoise);
  std::printf("%.1f %.1f\n", 10 * std::log10(sig / noise), 10 * std::log10(wsig / wnoise));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "convert") == 0) {
    Bytes out;
    if (!UploadConvert(Load(argv[2]), out)) return std::fprintf(stderr, "conversion failed\n"), 1;
    std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<const char*>(out.data()), out.size());
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "snr") == 0) return Snr(argv[2], std::atof(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "speed") == 0) {
    const Bytes file = Load(argv[2]);
    const int repeats = std::max(1, std::atoi(argv[3]));
    Bytes out;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i)
      if (!UploadConvert(file, out)) return std::fprintf(stderr, "conversion failed\n"), 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f\n", double(file.size()) * repeats / 1e6 / seconds);
    return 0;
  }
  std::fprintf(stderr, "usage: voice_bench convert IN.wav OUT.al | snr IN.al HZ | speed IN.wav REPEATS\n");
  return 2;
}

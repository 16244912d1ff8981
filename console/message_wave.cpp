/*
 * Computes the sizes of an A-law WAV file and turns a Range header into inclusive byte positions
 * within it.
 */
#include "console/message_wave.h"

#include <charconv>
#include <cstring>

#include "store/voice_lib.h"

namespace fsrv {

namespace {

// Takes digits only, to the end of the text: a sign, a space or a value beyond 64 bits gives
// false.
bool Number(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// A-law has one byte a sample, so the fact chunk gets the exact count.
std::string AlawWaveHead(uint32_t dataBytes) { return AlawWaveHead(dataBytes, dataBytes); }

// Widened before adding, so a size near 4 GiB does not wrap; 5 data bytes count as 6 with the pad.
uint64_t AlawWaveSize(uint32_t dataBytes) { return kAlawWaveHeadSize + uint64_t(dataBytes) + (dataBytes & 1); }

TByteRange ParseRange(const std::string& header, uint64_t size) {
  TByteRange r;
  std::string_view h(header);
  if (h.substr(0, 6) != "bytes=" || h.find(',') != std::string_view::npos) return r;
  h.remove_prefix(6);
  const size_t dash = h.find('-');
  if (dash == std::string_view::npos) return r;
  const std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  uint64_t x = 0, y = 0;
  if (a.empty()) {  // the last y bytes
    if (!Number(b, y)) return r;
    if (y == 0 || size == 0) return {TByteRange::Kind::Unsatisfiable};
    // For size 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" the whole 0 to 999.
    return {TByteRange::Kind::Part, size - std::min(y, size), size - 1};
  }
  if (!Number(a, x) || (!b.empty() && !Number(b, y))) return r;
  if (!b.empty() && y < x) return r;  // not a valid range: ignored
  // This also catches size 0, so size - 1 below cannot wrap.
  if (x >= size) return {TByteRange::Kind::Unsatisfiable};
  return {TByteRange::Kind::Part, x, b.empty() ? size - 1 : std::min(y, size - 1)};
}

}  // namespace fsrv

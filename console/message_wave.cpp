/*
 * Makes the head of an A-law WAV file, computes the whole file's size and resolves a Range header
 * to byte positions. The head and the size both rest on kHeadSize, and both count a pad byte that
 * the head itself does not contain.
 */
#include "console/message_wave.h"

#include <charconv>
#include <cstring>

#include "common/byte_order.h"
#include "store/voice_lib.h"

namespace fsrv {

namespace {

// RIFF, size and WAVE; the "fmt " chunk's head and body; the "fact" chunk's head and value; the
// "data" chunk's head. It must match what AlawWaveHead appends.
constexpr uint32_t kHeadSize = 12 + 8 + sizeof(TWaveFormat) + 8 + 4 + 8;

void Put(std::string& out, const char* fourcc, uint32_t value) {
  out.append(fourcc, 4);
  uint8_t le[4];
  le::Put32(le, value);
  out.append(reinterpret_cast<const char*>(le), 4);
}

bool Number(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string AlawWaveHead(uint32_t dataBytes) {
  std::string out;
  out.reserve(kHeadSize);
  const uint32_t pad = dataBytes & 1;
  // The RIFF size leaves out its own first 8 bytes but counts the pad; the data chunk's size below
  // does not.
  Put(out, "RIFF", kHeadSize - 8 + dataBytes + pad);
  out.append("WAVE");
  Put(out, "fmt ", sizeof(TWaveFormat));
  out.append(reinterpret_cast<const char*>(&ALawFormat()), sizeof(TWaveFormat));
  Put(out, "fact", 4);
  uint8_t le[4];
  le::Put32(le, dataBytes);  // A-law: one byte a sample
  out.append(reinterpret_cast<const char*>(le), 4);
  Put(out, "data", dataBytes);
  return out;
}

uint64_t AlawWaveSize(uint32_t dataBytes) { return kHeadSize + uint64_t(dataBytes) + (dataBytes & 1); }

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
    // "bytes=-500" of 2000 bytes gives 1500 to 1999; asking for more than there is gives
    // everything.
    return {TByteRange::Kind::Part, size - std::min(y, size), size - 1};
  }
  if (!Number(a, x) || (!b.empty() && !Number(b, y))) return r;
  if (!b.empty() && y < x) return r;  // not a valid range: ignored
  if (x >= size) return {TByteRange::Kind::Unsatisfiable};
  // An end past the resource is cut: "bytes=1500-9999" of 2000 bytes gives 1500 to 1999.
  return {TByteRange::Kind::Part, x, b.empty() ? size - 1 : std::min(y, size - 1)};
}

}  // namespace fsrv

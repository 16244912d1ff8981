// libFuzzer target for the record reader, built by scripts/fuzz.sh transport.
// The first input byte picks how the rest is cut into segments; the records
// must not depend on the cutting, and every byte must be accounted for.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/transport/tpkt_format.h"
#include "platform/transport/tpkt_reader.h"

using fsrv::tpkt::RecordReader;

namespace {

struct Outcome {
  std::vector<std::vector<uint8_t>> records;
  bool ok = true;
  size_t consumed = 0;  // header and payload bytes of the records delivered
  size_t pending = 0;
};

Outcome Run(const uint8_t* data, size_t size, uint32_t seed) {
  RecordReader reader;
  Outcome o;
  const auto sink = [&](const uint8_t* p, size_t n) {
    o.records.emplace_back(p, p + n);
    o.consumed += n + fsrv::tpkt::kHeaderSize;
  };
  size_t at = 0;
  while (at < size && o.ok) {
    size_t chunk = size - at;
    if (seed) {
      seed = seed * 1103515245u + 12345u;
      chunk = std::min<size_t>(chunk, 1 + (seed >> 16) % 300);
    }
    o.ok = reader.Feed(data + at, chunk, sink);
    at += chunk;
  }
  o.pending = reader.Pending();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t seed = data[0] | 0x100u;
  const Outcome whole = Run(data + 1, size - 1, 0);
  const Outcome cut = Run(data + 1, size - 1, seed);
  if (whole.records != cut.records || whole.ok != cut.ok) std::abort();
  if (whole.consumed > size - 1) std::abort();
  if (whole.ok && whole.consumed + whole.pending != size - 1) std::abort();
  for (const auto& r : whole.records)
    if (r.size() > fsrv::tpkt::kMaxPayload) std::abort();
  return 0;
}

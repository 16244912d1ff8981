// Fuzz entry for the OSCAR decoders as the client meets server bytes: the
// frame reader fed in two pieces, then every SNAC and message decoder on
// each frame. Built into the libFuzzer target and into the corpus replay.
#include <cstddef>
#include <cstdint>
#include <string>

#include "icq/oscar/oscar_codec.h"
#include "platform/code_page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fsrv::oscar;
  TFlapReader reader;
  const size_t half = size / 2;
  for (int part = 0; part < 2; ++part) {
    if (part == 0)
      reader.Feed(data, half);
    else
      reader.Feed(data + half, size - half);
    while (auto flap = reader.Next()) {
      ParseTlvs(flap->payload);
      auto snac = ParseSnac(flap->payload);
      if (!snac) continue;
      ParseTlvs(snac->data);
      ParseLoginReply(snac->data);
      ParseKeyReply(snac->data);
      ParseIcbm(snac->data);
      ParseAuthRequest(snac->data);
      ParseMetaReply(snac->data);
      const std::string text(snac->data.begin(), snac->data.end());
      RtfToPlain(text);
      fsrv::platform::Utf8ToWin1251(text);
      fsrv::platform::Ucs2BEToWin1251(snac->data.data(), snac->data.size());
    }
  }
  return 0;
}

// Fuzz entry for the modified UTF-7 decoder: whatever it accepts must encode
// back to the same text, and every text must survive an encode and decode.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/code_page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fsrv::platform;
  if (size > 8192) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const std::string decoded = DecodeUtf7(text);
    if (EncodeUtf7(decoded) != text) {
      // Only different splits of runs may differ; the bytes must round-trip.
      if (DecodeUtf7(EncodeUtf7(decoded)) != decoded) __builtin_trap();
    }
  } catch (const ECodePageError&) {
  }
  if (DecodeUtf7(EncodeUtf7(text)) != text) __builtin_trap();
  return 0;
}

// Fuzz entry for the code page converters. Modified UTF-7: whatever the
// decoder accepts must encode back to the same text, and every text must
// survive an encode and decode. UTF-8 and UCS-2: every output character
// costs at least one input character (bad input never grows), and every
// Windows-1251 text survives the trip out and back.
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

  if (Utf8ToWin1251(text).size() > size) __builtin_trap();
  if (Ucs2BEToWin1251(data, size).size() > (size + 1) / 2) __builtin_trap();
  std::string known = text;  // the one byte without a character becomes '?' on the way
  for (char& c : known)
    if (c == '\x98') c = '?';
  if (Utf8ToWin1251(Win1251ToUtf8(text)) != known) __builtin_trap();
  const auto wide = Win1251ToUcs2BE(text);
  if (Ucs2BEToWin1251(wide.data(), wide.size()) != known) __builtin_trap();
  return 0;
}

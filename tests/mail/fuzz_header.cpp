// Fuzz entry for the header decoder and the charset conversion a received
// header then goes through. Built into the libFuzzer target and into the
// corpus replay test.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mail/uCodePage.h"
#include "mail/uMailUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fsrv;
  if (size > 8192) return 0;
  const std::string header(reinterpret_cast<const char*>(data), size);
  try {
    const TDecodedHeader d = DecodeHeader(header);
    if (d.Text.size() > header.size()) __builtin_trap();  // decoding never grows the text
    if (d.Text.find('\0') != std::string::npos) __builtin_trap();
    DecodeText(d.Charset, d.Text);
  } catch (const EMailDecodeError&) {
  } catch (const ECodePageError&) {
  }
  return 0;
}

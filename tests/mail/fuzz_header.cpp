// Fuzz entry for the header decoder and the charset conversion. Built into
// the libFuzzer target and into the corpus replay test.
//
// Each input is decoded as it is and again repeated up to the decoder's
// limit: a shape whose cost grows faster than its length then takes seconds
// and shows as a libFuzzer time-out (scripts/fuzz.sh runs this target with a
// short -timeout), where a small input alone would hide it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/keyvalue.h"
#include "platform/code_page.h"
#include "mail/mail_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fsrv;
  if (size == 0 || size > 8192) return 0;
  const std::string header(reinterpret_cast<const char*>(data), size);
  std::string repeated;
  while (repeated.size() < kMaxDecodedHeader) repeated += header;
  for (const std::string* h : {&header, static_cast<const std::string*>(&repeated)}) {
    try {
      const TDecodedHeader d = DecodeHeader(*h);
      // Converted text may take more bytes than its encoded form only a little.
      if (d.Text.size() > 4 * h->size() + 64) __builtin_trap();
      if (d.Text.find('\0') != std::string::npos) __builtin_trap();
      if (FoldControls(d.Text).find_first_of("\r\n") != std::string::npos) __builtin_trap();
      platform::DecodeText(d.Charset, d.Text);
    } catch (const EMailDecodeError&) {
    } catch (const platform::ECodePageError&) {
    }
  }
  return 0;
}

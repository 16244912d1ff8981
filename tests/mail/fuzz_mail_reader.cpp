// Fuzz entry for reading a held mail as get_msg_info does: MIME parsing,
// header decoding and the charset conversion of texts. Built into the
// libFuzzer target and into the corpus replay test.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "mail/mail_box.h"
#include "platform/code_page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  fsrv::TMailInfo info;
  try {
    fsrv::ReadMailInfo(std::string(reinterpret_cast<const char*>(data), size), info);
  } catch (const fsrv::Exception&) {
  } catch (const fsrv::platform::ECodePageError&) {  // a text part in malformed modified UTF-7
  }
  return 0;
}

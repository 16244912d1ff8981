// Text helpers of the mail gateway: the MIME encoded-word decoder for header
// values. Pure functions; any thread may call them.
#pragma once
#include <string>
#include <vector>

#include "common/error.h"

namespace fsrv {

// Raised by DecodeHeader on a malformed "=" escape in a "Q" word.
class EMailDecodeError : public Exception {
 public:
  using Exception::Exception;
};

struct TDecodedHeader {
  std::string Text;     // in the server's code page (Windows-1251)
  std::string Charset;  // charset of the last decoded encoded word; "" when none
};

// Only this much of a header value is decoded; the rest is cut (at the last
// blank within the limit, so no encoded word is left half). Longer values
// are no header a mail program writes, and the reply carrying the text could
// not hold them anyway.
constexpr size_t kMaxDecodedHeader = 64 * 1024;

// Decodes the encoded words (RFC 2047) of one header value, left to right in
// one pass (time linear in the length). Each word is converted from its own
// charset to the server's code page, so a subject mixing charsets reads
// right; adjacent words of one charset are converted together, so a
// character split across two words survives. A word whose charset neither
// the table nor iconv knows stays as written, as does a malformed word.
// Adjacent decoded words are joined without the blanks between them, and
// every byte 0 is removed from the result.
TDecodedHeader DecodeHeader(const std::string& header);

// The "Q" and "B" word decoders DecodeHeader uses.
std::string DecodeQWord(const std::string& encoded);  // throws EMailDecodeError
std::string DecodeBase64(const std::string& encoded);


}  // namespace fsrv

// Text helpers of the mail gateway: the MIME encoded-word decoder for header
// values and the list texts of the gateway payloads. Pure functions; any
// thread may call them.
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
  std::string Text;     // the decoded bytes, still in the charset below
  std::string Charset;  // charset of the last well-formed encoded word; "" when none
};

// Decodes the encoded words of one header value. Words are found by family
// ("=?ISO", "=?WINDOWS", "=?KOI8", "=?UTF-8", "=?UTF-7", in that priority),
// adjacent decoded words are joined without the whitespace between them,
// and every byte 0 is removed from the result.
TDecodedHeader DecodeHeader(const std::string& header);

// The "Q" and "B" word decoders DecodeHeader uses.
std::string DecodeQWord(const std::string& encoded);  // throws EMailDecodeError
std::string DecodeBase64(const std::string& encoded);

// List text: the items joined by `delimiter`; an item holding a control
// character, a space, a double quote or the delimiter is enclosed in double
// quotes with inner quotes doubled. One empty item gives "\"\"".
std::string ListText(const std::vector<std::string>& items, char delimiter = ',');

// Splits comma list text: items end at commas, spaces and control
// characters; an item may be quoted; a comma at the very end adds an empty
// item.
std::vector<std::string> ParseCommaText(const std::string& text);

// Equal texts when ASCII letters are compared without regard to case (other
// bytes exactly): charset names, alias names, box types.
bool SameAscii(const std::string& a, const std::string& b);

}  // namespace fsrv

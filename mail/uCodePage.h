// Charset converters between the server's code page (Windows-1251) and the
// charsets mail comes and goes in. Pure functions without state beyond
// tables built once; any thread may call them.
#pragma once
#include <string>

#include "common/error.h"

namespace fsrv {

// Raised by the modified UTF-7 decoder on malformed input.
class ECodePageError : public Exception {
 public:
  using Exception::Exception;
};

enum TCharsetCode : int {
  ccNone = 0,    // passed unchanged
  ccKOI8R = 1,   // "koi8-r": the 66 Cyrillic letters
  ccUTF8 = 4,    // "utf-8"
  ccUTF7 = 5,    // "utf-7": the modified form of IMAP mailbox names, byte by byte
  ccMAC = 6,     // "MAC": Macintosh table
  ccEBCDIC = 7,  // "EBCDIC": printable ASCII only
};

// The converter of a charset name (ASCII letters compared case-blind).
TCharsetCode CharsetCode(const std::string& name);

// True for the names of the table above, of the server's code page
// (windows-1251, cp1251) and for every charset iconv knows.
bool CharsetKnown(const std::string& charset);

// From Windows-1251 to the named charset. Names outside the table go
// through iconv when it knows them ('?' for a character the charset lacks);
// the server's own code page and unknown names leave the text unchanged.
// KOI8-R goes through iconv too, so its dashes, quotes and signs are right.
std::string EncodeText(const std::string& charset, const std::string& text);
// From the named charset to Windows-1251, likewise ('?' for what Windows-1251
// lacks). Throws ECodePageError for malformed modified UTF-7.
std::string DecodeText(const std::string& charset, const std::string& text);

// The single converters, for callers that hold a code already.
std::string EncodeText(TCharsetCode code, const std::string& text);
std::string DecodeText(TCharsetCode code, const std::string& text);

std::string EncodeUtf7(const std::string& text);
std::string DecodeUtf7(const std::string& text);  // throws ECodePageError
// An IMAP mailbox name as the server expects it (RFC 3501 5.1.3): the
// Windows-1251 text's Unicode characters in modified UTF-7, so that a folder
// a mail client made with a Cyrillic name is found.
std::string EncodeImapMailboxName(const std::string& text);

// UTF-8 of Windows-1251 text and back; a text that is not well-formed UTF-8
// decodes to "", characters Windows-1251 lacks to '?'.
std::string Win1251ToUtf8(const std::string& text);
std::string Utf8ToWin1251(const std::string& text);

}  // namespace fsrv

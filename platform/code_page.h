// The server's code page (Windows-1251) and the charsets texts come and go
// in: UTF-8, UCS-2, KOI8-R, Macintosh, EBCDIC, modified UTF-7 and whatever
// iconv knows by name. Pure functions without state beyond tables built
// once; any thread may call them.
//
// One rule for bad input, the same for every caller: each sequence that is
// no character of its charset becomes one '?' and the rest of the text
// converts as usual (a reader loses one character, never the whole text);
// a character Windows-1251 lacks, and the one byte (0x98) it leaves
// undefined, become '?' as well. For UTF-8 an invalid sequence is its
// longest start that could still have become a character (a lead byte with
// the continuation bytes that fit it), so a cut or broken character costs
// one '?' and the byte that broke it is read again; for the charsets read
// through iconv it is each byte where no character starts. Modified UTF-7
// is the exception: it names mailboxes, where a guessed name is worse than
// none, so its decoder throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace fsrv::platform {

// Raised by the modified UTF-7 decoder on malformed input.
class ECodePageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum TCharsetCode : int {
  ccNone = 0,    // passed unchanged
  ccKOI8R = 1,   // "koi8-r"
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
// through iconv when it knows them; the server's own code page and unknown
// names leave the text unchanged. KOI8-R goes through iconv too, so its
// dashes, quotes and signs are right.
std::string EncodeText(const std::string& charset, const std::string& text);
// From the named charset to Windows-1251, likewise. Throws ECodePageError
// for malformed modified UTF-7.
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

// UTF-8 and UCS-2 (big-endian) of Windows-1251 text and back.
std::string Win1251ToUtf8(const std::string& text);
std::string Utf8ToWin1251(const std::string& text);
// True when the text is UTF-8 throughout (ASCII is).
bool IsUtf8(const std::string& text);
// Utf8ToWin1251 that tells whether the text came through whole: false when
// a sequence was no UTF-8 or a character has no Windows-1251 byte.
bool Utf8ToWin1251Exact(const std::string& text, std::string& out);
// The length of the longest prefix of UTF-8 `text`, at most `max` bytes,
// that ends at a character boundary (bytes that are no UTF-8 count alone).
size_t Utf8Prefix(const std::string& text, size_t max);
std::vector<uint8_t> Win1251ToUcs2BE(const std::string& text);
std::string Ucs2BEToWin1251(const uint8_t* data, size_t size);
// The Windows-1251 byte of one Unicode code point; '?' when it has none.
char Win1251Char(uint32_t codePoint);

// Any charset iconv knows to UTF-8, for documents read whole: false when
// the charset is unknown or the text is not in it (a document with a wrong
// declaration is refused rather than guessed at).
bool CharsetToUtf8(const std::string& text, const std::string& charset, std::string& out);

}  // namespace fsrv::platform

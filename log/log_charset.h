// The charset log lines are written in. Texts inside the server are
// Windows-1251; the log converts them once, where a line leaves the process.
#pragma once
#include <string>

namespace fsrv {

enum class TLogCharset { Utf8, Win1251 };

// The charset a [LOG] Charset value names: "cp1251" or "windows-1251" (any
// case) keep Windows-1251; anything else, empty included, is UTF-8.
TLogCharset LogCharsetOf(const std::string& value);

// A Windows-1251 text in the log's charset.
std::string LogEncoded(TLogCharset charset, const std::string& text);

}  // namespace fsrv

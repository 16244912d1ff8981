/*
 * Maps a trimmed setting to a log charset and encodes lines in it; the input is Windows-1251
 * already, so that choice returns the text unchanged.
 */
#include "log/log_charset.h"

#include "platform/code_page.h"
#include "platform/text.h"

namespace fsrv {

TLogCharset LogCharsetOf(const std::string& value) {
  const std::string v = platform::Trim(value);
  return platform::SameText(v, "cp1251") || platform::SameText(v, "windows-1251") ? TLogCharset::Win1251
                                                                                   : TLogCharset::Utf8;
}

std::string LogEncoded(TLogCharset charset, const std::string& text) {
  return charset == TLogCharset::Utf8 ? platform::Win1251ToUtf8(text) : text;
}

}  // namespace fsrv

// TEMPORARY: stands in for the charset converters and the header decoder
// until they land; removed then.
#pragma once
#include <gmime/gmime.h>
#include <iconv.h>

#include <string>

#include "platform/ini.h"

namespace fsrv::shim {

inline std::string Iconv(const char* to, const char* from, const std::string& text) {
  iconv_t cd = iconv_open(to, from);
  // A conversion iconv does not support returns the text unconverted.
  if (cd == (iconv_t)-1) return text;
  // Four output bytes per input byte plus 16 to spare; the unused tail is cut off at the end.
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* o = out.data();
  size_t oLeft = out.size();
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &o, &oLeft) == (size_t)-1) {
      if (oLeft == 0) break;
      *o++ = '?';
      // One '?' replaces the byte iconv stopped at, and conversion goes on from the next one,
      // keeping what was already converted.
      --oLeft;
      ++in;
      --inLeft;
    }
  }
  iconv_close(cd);
  out.resize(out.size() - oLeft);
  return out;
}

inline std::string DecodeText(const std::string& charset, const std::string& text) {
  // TRANSLIT lets iconv approximate characters that Windows-1251 lacks.
  if (platform::SameText(charset, "utf-8")) return Iconv("CP1251//TRANSLIT", "UTF-8", text);
  if (platform::SameText(charset, "koi8-r")) return Iconv("CP1251", "KOI8-R", text);
  return text;
}

inline std::string DecodeHeader(const std::string& text, std::string& charset) {
  charset.clear();
  // Encoded words in mail headers begin with "=?"; without one the text is returned as it is and
  // charset stays empty.
  if (text.find("=?") == std::string::npos) return text;
  char* d = g_mime_utils_header_decode_text(nullptr, text.c_str());
  std::string out = d ? d : text;
  // The decoded string is allocated by GMime and owned here; g_free accepts null.
  g_free(d);
  charset = "utf-8";
  return out;
}

}  // namespace fsrv::shim

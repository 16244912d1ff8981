/*
 * Formats in two passes: the first measures the text, the second writes it. An empty result or
 * formatting error returns an empty string.
 */
#include "common/error.h"

#include <cstdarg>
#include <cstdio>

namespace fsrv {

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s;
  if (n > 0) {
    s.resize(static_cast<size_t>(n));
    std::vsnprintf(s.data(), s.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  return s;
}

}  // namespace fsrv

/*
 * Picks numbers out of POP3 and IMAP4 answers line by line, skipping lines of other kinds. The
 * parsers share ReadInt, which moves the caller's pointer past each number it reads.
 */
#include "mail/mail_answers.h"

#include <cstdint>

#include "mail/mail_reader.h"
#include "platform/text.h"

namespace fsrv {

namespace {

bool ReadInt(const char*& p, int64_t& value) {
  while (*p == ' ') ++p;
  if (*p < '0' || *p > '9') return false;
  value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    // Checked after each digit, so a long run of digits stops here before it can overflow the
    // 64-bit value.
    if (value > INT32_MAX) return false;
    ++p;
  }
  return true;
}

}  // namespace

int32_t ParseStat(const std::string& lines) {
  int32_t count = -1;
  for (const auto& line : SplitLines(lines)) {
    if (line.compare(0, 4, "+OK ") != 0) continue;
    const char* p = line.c_str() + 4;
    int64_t n = 0, size = 0;
    // "+OK 3 1200" gives 3; "+OK 3 messages" is ignored because no size follows.
    if (ReadInt(p, n) && ReadInt(p, size) && (*p == 0 || *p == ' ')) count = static_cast<int32_t>(n);
  }
  return count;
}

int32_t ParseExists(const std::string& lines) {
  int32_t count = -1;
  for (const auto& line : SplitLines(lines)) {
    if (line.compare(0, 2, "* ") != 0) continue;
    const char* p = line.c_str() + 2;
    int64_t n = 0;
    if (ReadInt(p, n) && platform::SameAscii(p, " EXISTS")) count = static_cast<int32_t>(n);
  }
  return count;
}

std::vector<bool> ParseDeletedFlags(const std::string& answer, int32_t count) {
  std::vector<bool> deleted(count > 0 ? static_cast<size_t>(count) : 0, false);
  for (const auto& line : SplitLines(answer)) {
    if (!platform::StartsWithAscii(line, "* SEARCH")) continue;
    const char* p = line.c_str() + 8;
    int64_t n = 0;
    // Message numbers start at 1: with count 4, "* SEARCH 2 5" sets deleted[1] and ignores 5.
    while (ReadInt(p, n))
      if (n >= 1 && n <= count) deleted[static_cast<size_t>(n - 1)] = true;
  }
  return deleted;
}

}  // namespace fsrv

/*
 * Feeds literal POP3 and IMAP4 server answers to three parsers and compares what they make of
 * them. Both count parsers run over every text of the first table, so its rows also show that a
 * line of one protocol gives nothing in the other's parser. The flag parser turns message numbers,
 * which start at 1, into a vector that starts at 0.
 */
#include "mail/mail_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fsrv {
namespace {

TEST(MailServerAnswers, MessageCounts) {
  struct Case {
    const char* lines;
    // -1 means that no line was a valid answer of that kind. 4294967296 is 2^32 and gives -1
    // instead of wrapping to 0.
    int32_t stat, exists;
  } cases[] = {
      {"+OK Dovecot ready.\r\n+OK Logged in.\r\n+OK 12 3456\r\n", 12, -1},
      {"+OK Logged in.\r\n", -1, -1},
      {"+OK 99999999999 1\r\n", -1, -1},  // past 32 bits
      {"+OK 3 10 octets\r\n", 3, -1},
      {"+OK 3\r\n", -1, -1},        // no size: not a STAT answer
      {"+OK 3 x\r\n", -1, -1},
      {"+OK 1 5\n+OK 2 9\n", 2, -1},  // the last one counts
      {"* FLAGS (\\Seen)\r\n* 7 EXISTS\r\n* 0 RECENT\r\nA1 OK\r\n", -1, 7},
      {"* OK [UIDVALIDITY 1]\r\n", -1, -1},
      {"* 4 exists\r\n", -1, 4},
      {"* 4 EXISTS now\r\n", -1, -1},
      {"* 4294967296 EXISTS\r\n", -1, -1},
      {"* 2 EXISTS\r\n* 5 EXISTS\r\n", -1, 5},
      {"", -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseStat(c.lines), c.stat) << c.lines;
    EXPECT_EQ(ParseExists(c.lines), c.exists) << c.lines;
  }
}

TEST(MailServerAnswers, DeletedFlags) {
  using V = std::vector<bool>;
  struct Case {
    const char* answer;
    // The count alone sets the vector's length. With 5, the numbers 2 and 4 set indexes 1 and 3;
    // number 0 is skipped.
    int32_t count;
    V deleted;
  } cases[] = {
      {"* SEARCH 2 4 9\r\nA3 OK\r\n", 5, {false, true, false, true, false}},  // 9 is past the count
      {"* SEARCH\r\n", 2, {false, false}},
      {"* search 1\r\n", 2, {true, false}},
      {"* SEARCH 1\r\n* SEARCH 3\r\n", 3, {true, false, true}},  // split over lines
      {"* SEARCH 0 1\r\n", 1, {true}},
      {"* SEARCH 1\r\n", 0, {}},
      {"* SEARCH 1\r\n", -3, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDeletedFlags(c.answer, c.count), c.deleted) << c.answer;
}

}  // namespace
}  // namespace fsrv

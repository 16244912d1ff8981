/*
 * Calls the OSCAR builders and parsers directly on bytes written out by hand, with no connection
 * behind them. Where the edge cases are many, a table pairs each input with its expected result
 * and one loop runs the rows, so a new case is a new row. Expected bytes are spelled out rather
 * than taken from the matching parser, so a mistake shared by builder and parser still shows. Bad
 * input is reported in several ways: an empty optional, a flag, or std::length_error from a
 * builder.
 */
#include <gtest/gtest.h>

#include "icq/oscar/oscar_codec.h"

namespace fsrv::oscar {
namespace {

// Takes ints so that numbers and character literals mix without casts. The conversion keeps the
// low eight bits, so 256 would silently become 0.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(uint8_t(x));
  return b;
}

TEST(TFlapReader, FramesAcrossPiecesAndBrokenStart) {
  const Bytes stream = [] {
    Bytes s = BuildFlap(chSnac, 7, B({1, 2, 3}));
    Bytes e = BuildFlap(chKeepAlive, 8, {});
    s.insert(s.end(), e.begin(), e.end());
    return s;
  }();
  // Sequence and length are two bytes each, high byte first: sequence 7 is 0, 7 and a three-byte
  // payload gives 0, 3. The second frame is a bare six-byte header.
  EXPECT_EQ(stream, B({0x2A, 2, 0, 7, 0, 3, 1, 2, 3, 0x2A, 5, 0, 8, 0, 0}));
  TFlapReader r;
  std::vector<TFlap> got;
  // The reader has to keep a partial frame between calls: the first frame completes at byte 9 and
  // the second at byte 15.
  for (uint8_t b : stream) {  // one byte at a time
    r.Feed(&b, 1);
    while (auto f = r.Next()) got.push_back(*f);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].channel, chSnac);
  EXPECT_EQ(got[0].sequence, 7);
  EXPECT_EQ(got[0].payload, B({1, 2, 3}));
  EXPECT_EQ(got[1].channel, chKeepAlive);
  EXPECT_TRUE(got[1].payload.empty());

  TFlapReader bad;
  // A complete header with length 0, wrong only in its first byte, so the refusal cannot come from
  // waiting for more bytes.
  const Bytes junk = B({0x2B, 2, 0, 0, 0, 0});
  bad.Feed(junk.data(), junk.size());
  EXPECT_FALSE(bad.Next());
  EXPECT_TRUE(bad.Broken());
}

TEST(TSnac, HeaderExtraBlockAndTruncation) {
  struct Case {
    Bytes payload;
    bool ok;
    Bytes data;
  };
  // The header takes ten bytes: family, subtype, flags, then a four-byte request id. 0x80 in the
  // high flag byte announces a block with its own two-byte length. The last row is one byte short.
  const Case cases[] = {
      {B({0, 4, 0, 7, 0, 0, 0, 0, 0, 9, 0xAA}), true, B({0xAA})},
      {B({0, 4, 0, 7, 0x80, 0, 0, 0, 0, 9, 0, 2, 0xEE, 0xEE, 0xAA}), true, B({0xAA})},  // extra block skipped
      {B({0, 4, 0, 7, 0x80, 0, 0, 0, 0, 9, 0, 5, 0xEE}), false, {}},  // extra block past the end
      {B({0, 4, 0, 7, 0, 0, 0, 0, 0}), false, {}},
  };
  for (const auto& c : cases) {
    auto s = ParseSnac(c.payload);
    ASSERT_EQ(s.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(s->family, 4);
      EXPECT_EQ(s->subtype, 7);
      EXPECT_EQ(s->requestId, 9u);
      EXPECT_EQ(s->data, c.data);
    }
  }
  EXPECT_EQ(BuildSnac(1, 0x1E, 0, 0x1E, B({5})), B({0, 1, 0, 0x1E, 0, 0, 0, 0, 0, 0x1E, 5}));
}

TEST(TTlv, TruncatedTlvEndsTheList) {
  // Type 1 holds its two bytes, but type 6 claims nine and has one, so it must be dropped whole
  // rather than kept in part.
  const Bytes data = B({0, 1, 0, 2, 'a', 'b', 0, 6, 0, 9, 1});
  TOscarReader r(data);
  bool complete = true;
  const TTlvList list = ParseTlvs(r, SIZE_MAX, &complete);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].value, B({'a', 'b'}));
  EXPECT_FALSE(complete);
  EXPECT_EQ(FindTlv(list, 6), nullptr);
}

TEST(ExtendedStatus, LongNoteIsCutAtACharacterBoundary) {
  // 126 two-byte characters: 252 bytes, one more than an item holds.
  std::string note;
  for (int i = 0; i < 126; ++i) note += "\xD0\x96";
  const Bytes b = BuildExtendedStatus(note, "icqmood21");
  TOscarReader r(b);
  EXPECT_EQ(r.U16(), 0x1D);
  r.U16();
  EXPECT_EQ(r.U16(), kItemStatusNote);
  EXPECT_EQ(r.U8(), 0x04);
  // The one-byte item length stops at 255 and four bytes of it are not text, leaving 251. That
  // would split a character, so 125 whole ones remain: 250 bytes.
  EXPECT_EQ(r.U8(), 250 + 4);
  EXPECT_EQ(r.U16(), 250);
}

TEST(Texts, RichTextToPlain) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain {text}", "plain {text}"},
      {"{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0\\green0\\blue0;}\\f0 Hello\\par world\\par}",
       "Hello\r\nworld"},
      {"{\\rtf1 caf\\'e9 \\{x\\} a\\tab b}", "caf\xE9 {x} a\tb"},
      {"{\\rtf1 \\u1055?\\u1088?}", "\xCF\xF0"},
      {"{\\rtf1{\\*\\generator x;}ok}", "ok"},
      {"{\\rtf1 unclosed {{{", "unclosed "},
  };
  for (const auto& c : cases) EXPECT_EQ(RtfToPlain(c.in), c.out) << c.in;
}

TEST(TLoginReply, BosAddressIsAHostAndAPortOrNothing) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, int>> want;
  };
  // The whole text must match, so a trailing space or line break refuses it. Ports run from 1 to
  // 65535, a host label of 64 characters is too long, and an IPv6 host needs brackets. The last
  // row passes its length explicitly to keep the zero byte.
  const Case cases[] = {
      {"bos.example.net:5190", {{"bos.example.net", 5190}}},
      {"10.0.0.7", {{"10.0.0.7", 443}}},  // the login port serves
      {"[::1]:65535", {{"::1", 65535}}},
      {"[2001:db8::7]", {{"2001:db8::7", 443}}},
      {"a_b-c.d:1", {{"a_b-c.d", 1}}},
      {"h:0", std::nullopt},
      {"h:65536", std::nullopt},
      {"h:099999", std::nullopt},
      {"h:", std::nullopt},
      {"h:+80", std::nullopt},
      {"h:80 ", std::nullopt},
      {":80", std::nullopt},
      {"h..x:80", std::nullopt},
      {"h:80\r\nGET / HTTP/1.0", std::nullopt},
      {"h\r\n:80", std::nullopt},
      {"h h:80", std::nullopt},
      {"h:80:81", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[not v6]:80", std::nullopt},
      {std::string(64, 'a') + ".b:80", std::nullopt},
      {std::string("h\0x:80", 6), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ParseBosAddress(c.text, 443);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->host, c.want->first) << c.text;
      EXPECT_EQ(got->port, c.want->second) << c.text;
    }
  }
  EXPECT_EQ(HostPortText("::1", 80), "[::1]:80");
  EXPECT_EQ(HostPortText("h.example", 80), "h.example:80");
}

TEST(TMetaReply, OfflineTimeOnlyForARealDate) {
  struct Case {
    uint16_t year;
    uint8_t month, day, hour, minute;
    int64_t want;  // seconds since 1970, -1: none
  };
  // Times are read as UTC: 2024-02-29 is 1709164800, and nine days, 14 hours and 5 minutes later
  // is 1709993100. Years outside 1970 to 2200 give nothing. Second 0 is a valid result, which is
  // why only negative values mean none.
  const Case cases[] = {
      {2024, 3, 9, 14, 5, 1709993100},
      {2024, 2, 29, 0, 0, 1709164800},
      {1970, 1, 1, 0, 0, 0},
      {2200, 12, 31, 23, 59, 7289654340},
      {65535, 12, 31, 23, 59, -1},
      {2201, 1, 1, 0, 0, -1},
      {1969, 12, 31, 23, 59, -1},
      {2023, 2, 29, 0, 0, -1},
      {2024, 0, 1, 0, 0, -1},
      {2024, 13, 1, 0, 0, -1},
      {2024, 1, 0, 0, 0, -1},
      {2024, 1, 1, 24, 0, -1},
      {2024, 1, 1, 0, 60, -1},
      {0, 0, 0, 0, 0, -1},
  };
  for (const auto& c : cases) {
    TMetaReply m;
    m.year = c.year, m.month = c.month, m.day = c.day, m.hour = c.hour, m.minute = c.minute;
    const auto got = OfflineTime(m);
    ASSERT_EQ(got.has_value(), c.want >= 0) << c.year << "-" << int(c.month) << "-" << int(c.day);
    if (got) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got->time_since_epoch()).count(), c.want);
    }
  }
}

TEST(Outgoing, TooLongForAFrameIsRefused) {
  EXPECT_THROW(BuildIcbmText(Bytes(8), "1", std::string(40000, 'a')), std::length_error);
  // The recipient has its own limit: the text here is one character, so the 300 digits alone cause
  // the refusal.
  EXPECT_THROW(BuildIcbmText(Bytes(8), std::string(300, '1'), "a"), std::length_error);
  EXPECT_NO_THROW(BuildIcbmText(Bytes(8), "123", std::string(4000, 'a')));
}

}  // namespace
}  // namespace fsrv::oscar

#include <gtest/gtest.h>

#include <string>

#include "mail/uCodePage.h"
#include "mail/uMailUtil.h"

namespace fsrv {
namespace {

TEST(DecodeHeader, Cases) {
  struct Case {
    std::string in, text, charset;
  } cases[] = {
      // No encoded words: unchanged, only bytes 0 go.
      {"Plain subject", "Plain subject", ""},
      {std::string("a\0b", 3), "ab", ""},
      // B and Q words; the charset name as the word spells it.
      {"=?koi8-r?B?8NLJ18XU?=", "\xF0\xD2\xC9\xD7\xC5\xD4", "koi8-r"},
      {"=?ISO-8859-1?q?a_b=3Dc?=", "a b=c", "ISO-8859-1"},
      {"=?utf-8?Q?=4?=", "=4", "utf-8"},
      {"=?utf-8?Q?x=?=", "x=", "utf-8"},
      {"=?windows-1251?B?" "?=", "", "windows-1251"},
      // Adjacent words join across blanks and a folded line; text between stays.
      {"=?utf-8?B?YQ==?= =?utf-8?B?Yg==?=", "ab", "utf-8"},
      {"=?utf-8?B?YQ==?=\r\n =?utf-8?B?Yg==?=", "ab", "utf-8"},
      {"=?utf-8?B?YQ==?= and =?utf-8?B?Yg==?=", "a and b", "utf-8"},
      {"Re: =?utf-8?B?YQ==?= x", "Re: a x", "utf-8"},
      // A word with a blank inside, or without its end, stays; the search goes on after it.
      {"=?utf-8?Q?a b?=", "=?utf-8?Q?a b?=", ""},
      {"=?utf-8?B?YQ==", "=?utf-8?B?YQ==", ""},
      {"=?utf-8?Q?a b?= =?utf-8?B?Yg==?=", "=?utf-8?Q?a b?= b", "utf-8"},
      // A malformed word between two good ones breaks the joining.
      {"=?utf-8?B?YQ==?= =?utf-8?x =?utf-8?B?Yg==?=", "a =?utf-8?x b", "utf-8"},
      // Families outside the five stay encoded.
      {"=?US-ASCII?Q?abc?=", "=?US-ASCII?Q?abc?=", ""},
      // The charset result is the last decoded word's, and the families are
      // tried in priority order rather than left to right.
      // An "=?ISO" word is found first; the search then goes on after it only.
      {"=?koi8-r?B?YQ==?= =?iso-8859-5?B?Yg==?=", "=?koi8-r?B?YQ==?= b", "iso-8859-5"},
      {"=?iso-8859-5?B?YQ==?= =?koi8-r?B?Yg==?=", "ab", "koi8-r"},
      // Decoded bytes 0 are removed too.
      {"=?utf-8?B?YQBi?=", "ab", "utf-8"},
      // Lower-case prefixes match.
      {"=?Utf-7?B?YQ==?=", "a", "Utf-7"},
  };
  for (const auto& c : cases) {
    const TDecodedHeader d = DecodeHeader(c.in);
    EXPECT_EQ(d.Text, c.text) << c.in;
    EXPECT_EQ(d.Charset, c.charset) << c.in;
  }
}

TEST(DecodeHeader, Koi8WordConvertsThroughTheCaller) {
  const TDecodedHeader d = DecodeHeader("=?koi8-r?B?8NLJ18XU?=");
  EXPECT_EQ(DecodeText(d.Charset, d.Text), "Привет");
}

TEST(DecodeHeader, BadQEscapeIsAnError) {
  EXPECT_THROW(DecodeHeader("=?utf-8?Q?=ZZmore?="), EMailDecodeError);
  EXPECT_THROW(DecodeHeader("=?utf-8?Q?=G1?="), EMailDecodeError);
}

TEST(ListText, QuotingAndDelimiters) {
  struct Case {
    std::vector<std::string> items;
    char delimiter;
    std::string text;
  } cases[] = {
      {{"POP3", "IMAP4", "office"}, ',', "POP3,IMAP4,office"},
      {{"Main box"}, ',', "\"Main box\""},
      {{""}, ',', "\"\""},
      {{}, ',', ""},
      {{"a\"b", "c,d", "e|f"}, ',', "\"a\"\"b\",\"c,d\",e|f"},
      {{"a.wav", "b c.tif", "x|y"}, '|', "a.wav|\"b c.tif\"|\"x|y\""},
      {{"", "a"}, ',', ",a"},
      {{"tab\there"}, ',', "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ListText(c.items, c.delimiter), c.text);
}

TEST(ParseCommaText, SplitsLikeTheListReader) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V items;
  } cases[] = {
      {"1234=wav,1301=tif", {"1234=wav", "1301=tif"}},
      {"1234=wav,", {"1234=wav", ""}},
      {"  a b\tc ", {"a", "b", "c"}},
      {"\"a b\",c", {"a b", "c"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"a,,b", {"a", "", "b"}},
      {"\"open", {"open"}},
      {"", {}},
      {"a , b", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCommaText(c.text), c.items) << c.text;
  // What ListText writes, ParseCommaText reads back.
  const V names{"a b", "c\"d", "", "e,f", "g"};
  EXPECT_EQ(ParseCommaText(ListText(names)), names);
}

}  // namespace
}  // namespace fsrv

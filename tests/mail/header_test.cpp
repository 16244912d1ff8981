#include <gtest/gtest.h>

#include <string>

#include "platform/code_page.h"
#include "mail/mail_header.h"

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
      // Each word in its own charset, converted to the server's code page.
      {"=?koi8-r?B?8NLJ18XU?=", "Привет", "koi8-r"},
      {"=?ISO-8859-1?Q?Jos=E9?=", "Jos?", "ISO-8859-1"},  // what Windows-1251 lacks
      {"=?iso-8859-5?B?v+A=?=", "Пр", "iso-8859-5"},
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
      // Any charset iconv knows; a name nobody knows stays encoded.
      {"=?US-ASCII?Q?abc?=", "abc", "US-ASCII"},
      {"=?x-no-such-charset?Q?abc?=", "=?x-no-such-charset?Q?abc?=", ""},
      {"=?utf-8//IGNORE?Q?abc?=", "=?utf-8//IGNORE?Q?abc?=", ""},
      {"=?utf-8*ru?Q?abc?=", "abc", "utf-8"},  // RFC 2231 language
      // Words are decoded left to right whatever their charsets; a subject
      // mixing UTF-8 and KOI8-R reads right. The charset result is the last word's.
      {"=?koi8-r?B?YQ==?= =?iso-8859-5?B?Yg==?=", "ab", "iso-8859-5"},
      {"=?utf-8?B?0J/RgNC40LLQtdGC?= =?koi8-r?B?7cnS?=", "ПриветМир", "koi8-r"},
      {"=?utf-8?B?0J/RgNC40LLQtdGC?=, =?koi8-r?B?7cnS?=", "Привет, Мир", "koi8-r"},
      // A character split across two words of one charset survives.
      {"=?utf-8?B?0A==?= =?UTF-8?B?n9GA?=", "Пр", "UTF-8"},
      // Decoded text is not decoded again.
      {"=?utf-8?Q?=3D=3Fiso-8859-1=3FQ=3Fx=3F=3D?=", "=?iso-8859-1?Q?x?=", "utf-8"},
      // Control characters stay here; the reader folds them.
      {"=?utf-8?Q?a=0D=0Ab?=", "a\r\nb", "utf-8"},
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

// Hostile headers of 1 MB: the decoder that rescanned the text for every
// candidate took about two hours for one of these; each is one pass now, and
// only the first kMaxDecodedHeader bytes are decoded.
TEST(DecodeHeader, MegabyteHeadersDecodeInOnePass) {
  const size_t mb = 1 << 20;
  const auto repeat = [&](const std::string& piece) {
    std::string s;
    while (s.size() < mb) s += piece;
    return s;
  };
  const std::string word = "=?utf-8?B?YQ==?= ";
  struct Case {
    const char* what;
    std::string header;
    std::string prefix;  // the result begins with it
  } cases[] = {
      {"candidates only", repeat("=?"), "=?=?"},
      {"words without an end", repeat("=?utf-8?Q?a=3"), "=?utf-8?Q?a=3=?utf"},
      {"families without words", repeat("=?ISO=?WINDOWS=?KOI8=?UTF-8=?UTF-7"), "=?ISO=?WINDOWS"},
      {"a blank in every word", repeat("=?utf-8?Q?a ?= "), "=?utf-8?Q?a ?= "},
      {"unknown charsets", repeat("=?x-nope?Q?a?= "), "=?x-nope?Q?a?= "},
      {"charsets alternating", repeat("=?koi8-r?Q?a?= =?iso-8859-1?Q?b?= "), "abab"},
      {"good words", repeat(word), std::string(kMaxDecodedHeader / word.size(), 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TDecodedHeader d = DecodeHeader(c.header);
    EXPECT_LE(d.Text.size(), kMaxDecodedHeader);
    EXPECT_EQ(d.Text.compare(0, c.prefix.size(), c.prefix), 0) << d.Text.substr(0, 80);
  }
}

TEST(DecodeHeader, BadQEscapeIsAnError) {
  EXPECT_THROW(DecodeHeader("=?utf-8?Q?=ZZmore?="), EMailDecodeError);
  EXPECT_THROW(DecodeHeader("=?utf-8?Q?=G1?="), EMailDecodeError);
}

}  // namespace
}  // namespace fsrv

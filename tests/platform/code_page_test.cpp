#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "platform/code_page.h"

namespace fsrv::platform {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += char(x);
  return s;
}

std::string AllBytes(int from = 0, int to = 255) {
  std::string s;
  for (int b = from; b <= to; ++b) s += char(b);
  return s;
}

// One byte through the system's converter; "" when it has no counterpart.
std::string Iconv(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == iconv_t(-1)) return "?";
  std::string out(in.size() * 4 + 8, '\0');
  char* ip = const_cast<char*>(in.data());
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  const size_t rc = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (rc == size_t(-1)) return "";
  out.resize(out.size() - ol);
  return out;
}

TEST(CharsetCode, NamesAreCaseBlindAndUnknownPassesText) {
  struct Case {
    const char* name;
    TCharsetCode code;
  } cases[] = {{"koi8-r", ccKOI8R}, {"KOI8-R", ccKOI8R}, {"utf-8", ccUTF8}, {"UTF-8", ccUTF8},
               {"utf-7", ccUTF7},   {"mac", ccMAC},       {"MAC", ccMAC},     {"ebcdic", ccEBCDIC},
               {"windows-1251", ccNone}, {"iso-8859-5", ccNone}, {"", ccNone}, {"koi8", ccNone},
               {"utf-8 ", ccNone}};
  for (const auto& c : cases) EXPECT_EQ(CharsetCode(c.name), c.code) << c.name;
  // The server's own code page, and names nobody knows, pass unchanged.
  const std::string all = AllBytes();
  for (const char* name : {"windows-1251", "CP1251", "", "x-no-such-charset", "utf-8//IGNORE"}) {
    EXPECT_EQ(EncodeText(name, all), all) << name;
    EXPECT_EQ(DecodeText(name, all), all) << name;
  }
}

// Names outside the table go through iconv both ways: the bytes are in the
// charset named, with "?" for a character one side lacks.
TEST(Charsets, NamesBeyondTheTableGoThroughIconv) {
  struct Case {
    const char* charset;
    std::string text1251, bytes;
  } cases[] = {
      {"iso-8859-5", "Привет №1", Iconv("ISO-8859-5", "CP1251", "Привет №1")},
      {"ISO-8859-5", "«—»", "???"},
      {"UTF8", "Ёж — «ёж»", Iconv("UTF-8", "CP1251", "Ёж — «ёж»")},
      {"windows-1252", "Да “x”", "?? \x93x\x94"},
      {"iso-8859-1", "a\x98" "b", "a?b"},  // 0x98 is no character of Windows-1251
      {"UTF-16LE", "Я", Bytes({0x2F, 0x04})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset);
    EXPECT_TRUE(CharsetKnown(c.charset));
    EXPECT_EQ(EncodeText(c.charset, c.text1251), c.bytes);
  }
  struct Back {
    const char* charset;
    std::string bytes, text1251;
  } back[] = {
      {"iso-8859-1", "Jos\xE9 Garc\xED" "a", "Jos? Garc?a"},
      {"windows-1252", "Jos\xE9 \x93x\x94", "Jos? “x”"},
      {"iso-8859-5", Iconv("ISO-8859-5", "CP1251", "Привет"), "Привет"},
      {"UTF-16LE", Bytes({0x2F, 0x04, 0x3D, 0xD8}), "Я?"},  // a surrogate cut at the end
      {"iso-2022-jp", "\x1B$B$\"\x1B(Ba", "?a"},      // stateful, back to ASCII at the end
  };
  for (const auto& c : back) {
    SCOPED_TRACE(c.charset);
    EXPECT_EQ(DecodeText(c.charset, c.bytes), c.text1251);
  }
  for (const char* unknown : {"x-no-such-charset", "utf-8//IGNORE", "utf-8,ascii", ""})
    EXPECT_EQ(CharsetKnown(unknown), std::string(unknown).empty()) << unknown;
}

TEST(Koi8, LettersMapAsTheSystemConverterAndOtherBytesPass) {
  EXPECT_EQ(EncodeText("koi8-r", "А"), Bytes({0xE1}));
  EXPECT_EQ(EncodeText("koi8-r", "я"), Bytes({0xD1}));
  // KOI8-R has no "№": it becomes "?" rather than a byte that shows as another sign.
  EXPECT_EQ(EncodeText("koi8-r", "09azAZ№"), "09azAZ?");
  // Every letter of Windows-1251 (А..я, Ё, ё) lands where the system's KOI8-R puts it.
  std::string letters = AllBytes(0xC0, 0xFF) + Bytes({0xA8, 0xB8});
  for (char c : letters) {
    const std::string one(1, c);
    EXPECT_EQ(EncodeText("koi8-r", one), Iconv("KOI8-R", "CP1251", one)) << int(uint8_t(c));
    EXPECT_EQ(DecodeText("koi8-r", EncodeText("koi8-r", one)), one);
  }
  // Beyond the letters every character lands where the system's converter
  // puts it ("?" when KOI8-R lacks it), both ways: "—" no longer leaves as "≈".
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, char(b));
    const std::string koi = Iconv("KOI8-R", "CP1251", one);
    EXPECT_EQ(EncodeText("koi8-r", one), b == 0x98 || koi.empty() ? "?" : koi) << b;
    const std::string back = Iconv("CP1251", "KOI8-R", one);
    EXPECT_EQ(DecodeText("koi8-r", one), back.empty() ? "?" : back) << b;
  }
  EXPECT_EQ(EncodeText("koi8-r", "—«»"), "???");
  EXPECT_EQ(DecodeText("koi8-r", Bytes({0xE1, 0xD1, 0xB3, 0xA3, 0x41})), "АяЁёA");
}

TEST(Utf8, RoundTripAndMalformedInput) {
  EXPECT_EQ(EncodeText("utf-8", "Привет, мир"), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, "
                                                 "\xD0\xBC\xD0\xB8\xD1\x80");
  const std::string all = AllBytes(1, 0x97) + AllBytes(0x99, 0xFF);  // 0x98 is undefined in Windows-1251
  EXPECT_EQ(DecodeText("utf-8", EncodeText("utf-8", all)), all);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xE2\x82\xAC", "\x88"},         // euro sign
      {"\xE4\xB8\xAD", "?"},             // a character Windows-1251 lacks
      {"\xF0\x9F\x98\x80!", "?!"},       // one outside the 16-bit plane
      // Bad input: each broken sequence one '?', the rest survives.
      {"a\xD0", "a?"},                   // lead byte at the end
      {"\xD0\x41", "?A"},                // lead byte without its continuation: A is read again
      {"\x80", "?"},                     // lone continuation byte
      {"\x80\x80\xBF", "???"},            // each stray continuation byte on its own
      {"\xE2\x82", "?"},                 // short three-byte sequence: one character lost
      {"\xE2\x82\xD0\x9F", "?\xCF"},     // ... and the letter after it kept
      {"\xC0\x80", "??"},                // overlong NUL: C0 is never a lead byte
      {"\xE0\x80\xAF", "???"},            // overlong three-byte form
      {"\xED\xA0\x80", "???"},            // a surrogate
      {"\xF4\x90\x80\x80", "????"},       // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", "?????"},  // five-byte form
      {"\xFE\xFF", "??"},
      {"\xD0\x9F\xE9\xD1\x80", "\xCF?\xF0"},  // a Windows-1251 byte amid UTF-8
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeText("UTF-8", c.in), c.out) << c.in;
}

// What a reader of UTF-8 text learns besides the converted text: whether it
// was UTF-8 at all and whether every character had a Windows-1251 byte.
TEST(Utf8, ValidityAndLoss) {
  struct Case {
    std::string in;
    bool utf8, exact;
  } cases[] = {
      {"", true, true},
      {"plain ascii", true, true},
      {"\xD0\x9F\xD1\x91\xD1\x82\xD1\x80", true, true},  // "Пётр"
      {"\xE2\x82\xAC", true, true},                        // euro sign: 0x88
      {"\xE4\xB8\xAD", true, false},                       // valid, but no Windows-1251 byte
      {"\xF0\x9F\x98\x80", true, false},
      {"\xCF\xB8\xF2\xF0", false, false},                 // "Пётр" in Windows-1251
      {"a\xD0", false, false},                              // cut character
      {"\xC0\x80", false, false},                           // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUtf8(c.in), c.utf8) << c.in;
    std::string out;
    EXPECT_EQ(Utf8ToWin1251Exact(c.in, out), c.exact) << c.in;
    EXPECT_EQ(out, Utf8ToWin1251(c.in)) << c.in;
  }
}

TEST(Utf8, PrefixEndsBetweenCharacters) {
  const std::string ya = "\xD0\xAF", euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
  struct Case {
    std::string text;
    size_t max, expect;
  } cases[] = {
      {"abc", 2, 2},
      {"abc", 10, 3},
      {ya + ya, 3, 2},       // the second letter would be cut: it goes whole
      {ya + ya, 4, 4},
      {"a" + euro, 2, 1},
      {"a" + euro, 3, 1},
      {"a" + smile, 4, 1},
      {"a" + smile, 5, 5},
      {std::string("\x80\x80\x80\x80\x80"), 4, 4},  // no character starts: bytes count alone
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8Prefix(c.text, c.max), c.expect) << c.text << " " << c.max;
}

// The forms the ICQ and HTTP gateways use: Windows-1251 "Привет ok" as UCS-2
// and UTF-8 and back.
TEST(Unicode, Ucs2AndUtf8OfTheCodePage) {
  const std::string cp = "\xCF\xF0\xE8\xE2\xE5\xF2 ok";
  const std::vector<uint8_t> ucs2 = {0x04, 0x1F, 0x04, 0x40, 0x04, 0x38, 0x04, 0x32,
                                     0x04, 0x35, 0x04, 0x42, 0, ' ', 0, 'o', 0, 'k'};
  EXPECT_EQ(Win1251ToUcs2BE(cp), ucs2);
  EXPECT_EQ(Ucs2BEToWin1251(ucs2.data(), ucs2.size()), cp);
  const std::string utf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ok";
  EXPECT_EQ(Win1251ToUtf8(cp), utf8);
  EXPECT_EQ(Utf8ToWin1251(utf8), cp);
  // The one byte Windows-1251 leaves undefined has no character to carry.
  EXPECT_EQ(Win1251ToUtf8("a\x98"), "a?");
  EXPECT_EQ(Win1251ToUcs2BE("\x98"), std::vector<uint8_t>({0, '?'}));
  const std::string all = AllBytes(0, 0x97) + AllBytes(0x99, 0xFF);
  const auto wide = Win1251ToUcs2BE(all);
  EXPECT_EQ(Ucs2BEToWin1251(wide.data(), wide.size()), all);
  EXPECT_EQ(Win1251Char(0x20AC), '\x88');
  EXPECT_EQ(Win1251Char(0x4E2D), '?');
}

TEST(Unicode, Ucs2BadInputCostsOneCharacter) {
  struct Case {
    std::vector<uint8_t> in;
    std::string out;
  } cases[] = {
      {{0x4E, 0x2D, 0, 'a'}, "?a"},                    // a CJK letter: outside the code page
      {{0xD8, 0x3D, 0xDE, 0x00, 0, 'a'}, "?a"},        // a surrogate pair is one character
      {{0xD8, 0x3D, 0, 'a'}, "?a"},                    // a high surrogate alone: the next unit survives
      {{0xDE, 0x00, 0, 'a'}, "?a"},                    // a low surrogate alone
      {{0, 'a', 0xD8, 0x3D}, "a?"},                    // a high surrogate at the end
      {{0, 'a', 0x04}, "a?"},                          // half a unit at the end
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Ucs2BEToWin1251(c.in.data(), c.in.size()), c.out) << c.out;
}

TEST(Unicode, DocumentsOfAnyCharsetToUtf8) {
  std::string out;
  EXPECT_TRUE(CharsetToUtf8("\xF0\xD2\xC9", "KOI8-R", out));  // "При"
  EXPECT_EQ(out, "\xD0\x9F\xD1\x80\xD0\xB8");
  EXPECT_TRUE(CharsetToUtf8(std::string(10000, '\xE0'), "windows-1251", out));
  EXPECT_EQ(out.size(), 20000u);  // longer than one conversion chunk
  EXPECT_FALSE(CharsetToUtf8("x", "no-such-charset", out));
  EXPECT_FALSE(CharsetToUtf8("x", "UTF-8//IGNORE", out));  // a name, never conversion options
  EXPECT_FALSE(CharsetToUtf8("a\xFF", "UTF-8", out));       // not in its declared charset: refused whole
}

TEST(Utf7, EncodesBytesAsUnitsAndDecodesBack) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"a&b", "a&-b"},
      {Bytes({0xC0}), "&AMA-"},
      {"&", "&-"},
      {"Box " + Bytes({0xC0, 0xC1}) + "!", "Box &AMAAwQ-!"},
      {Bytes({0x09}), "&AAk-"},
      {Bytes({0x7F, 0xFF, 0x00}), "&AH8A,wAA-"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeText("utf-7", c.plain), c.encoded);
    EXPECT_EQ(DecodeText("utf-7", c.encoded), c.plain) << c.encoded;
  }
  const std::string all = AllBytes();
  EXPECT_EQ(DecodeText("utf-7", EncodeText("utf-7", all)), all);
}

// Mailbox names go to the IMAP server as Unicode, unlike the byte-wise form above.
TEST(Utf7, ImapMailboxNamesCarryUnicodeCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"INBOX", "INBOX"},
      {"Входящие", "&BBIERQQ+BDQETwRJBDgENQ-"},
      {"Архив 2024", "&BBAEQARFBDgEMg- 2024"},
      {"Ёж&ё", "&BAEENg-&-&BFE-"},
      {"", ""},
  };
  for (const auto& [name, encoded] : cases) EXPECT_EQ(EncodeImapMailboxName(name), encoded) << encoded;
}

TEST(Utf7, MalformedInputIsAnError) {
  for (const std::string& bad : {std::string("a\tb"),           // control byte outside a run
                                std::string("\xC0"),           // 8-bit byte outside a run
                                std::string("&AMA"),           // no closing minus
                                std::string("&AM*A-"),         // outside the alphabet
                                std::string("&AGE-"),          // the unit "a" is printable
                                std::string("&AMAB-"),         // leftover bits that are not zero
                                std::string("&AMAAw-"),        // half a unit left over
                                std::string("&A/A-")})         // '/' belongs to standard base64 only
    EXPECT_THROW(DecodeText("utf-7", bad), ECodePageError) << bad;
}

TEST(MacTable, IsAPermutationAndConvertsTheLastByte) {
  EXPECT_EQ(EncodeText("MAC", Bytes({0xC4})), Bytes({0x80}));
  EXPECT_EQ(DecodeText("MAC", Bytes({0x80})), Bytes({0xC4}));
  EXPECT_EQ(DecodeText("MAC", Bytes({'a', 0x80, 0xFF})), Bytes({'a', 0xC4, 0x9D}));
  const std::string high = AllBytes(0x80, 0xFF);
  std::string decoded = DecodeText("MAC", high);
  std::sort(decoded.begin(), decoded.end());
  EXPECT_EQ(decoded, high) << "the table must be a permutation of 80..FF";
  const std::string all = AllBytes();
  EXPECT_EQ(EncodeText("MAC", DecodeText("MAC", all)), all);
  EXPECT_EQ(DecodeText("MAC", EncodeText("MAC", all)), all);
}

TEST(Ebcdic, PrintableAsciiAsCodePage037WithTheServersChanges) {
  EXPECT_EQ(DecodeText("EBCDIC", Bytes({0xC1, 0xC2, 0x40, 0xF1})), "AB 1");
  for (int c = 0x20; c <= 0x7E; ++c) {
    const std::string one(1, char(c));
    const std::string want = std::string("[]^{}").find(char(c)) != std::string::npos ? std::string(1, '\0')
                             : c == '|' ? Bytes({0x6A})
                                        : Iconv("IBM037", "ASCII", one);
    EXPECT_EQ(EncodeText("EBCDIC", one), want) << char(c);
  }
  EXPECT_EQ(EncodeText("EBCDIC", Bytes({0xFE, 0x01, 0x7F, 0xC0})), Bytes({0x4F, 0, 0, 0}));
  struct Case {
    int in, out;
  } special[] = {{0xB0, 0}, {0xBA, 0}, {0xBB, 0}, {0xC0, 0}, {0xD0, 0}, {0x4F, 0xFE}, {0x6A, '|'},
                 {0x51, '&'}, {0x50, '&'}, {0x00, 0}, {0xFF, 0}, {0x41, 0}};
  for (const auto& c : special) EXPECT_EQ(DecodeText("EBCDIC", Bytes({c.in})), Bytes({c.out})) << c.in;
  // Everything encodable comes back, the last byte included.
  const std::string text = "Hello, World! 0123 <x@y.z> |";
  EXPECT_EQ(DecodeText("EBCDIC", EncodeText("EBCDIC", text)), text);
}

}  // namespace
}  // namespace fsrv::platform

/*
 * Checks the text forms that carry lists of strings: zero-terminated packing, escaped values,
 * name=value lines and quoted comma text, and also the shape of generated identifiers. Escaping,
 * packing and comma text are tested in both directions, so a change to a writer has to be matched
 * in its reader. The key/value list sits on top of unpacked texts, and its first-match lookup is
 * why packing must not let one text turn into two.
 */
#include "common/keyvalue.h"

#include <gtest/gtest.h>

#include <cctype>

namespace fsrv {
namespace {

TEST(Escape, Table) {
  struct Case {
    std::string plain, escaped;
  };
  // Tab, CR and LF become a marker with two hexadecimal digits. A marker already in the text is
  // doubled, so it is not taken for an escape on the way back.
  const Case cases[] = {
      {"a\tb\r\n", "a\\0x09b\\0x0D\\0x0A"},
      {"C:\\0x", "C:\\0x\\0x"},
      {"", ""},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeValue(c.plain), c.escaped);
    EXPECT_EQ(UnescapeValue(c.escaped), c.plain);
  }
}

// In the first input the line feed is replaced first, which leaves one marker and a newline.
// Undoubling first would join the markers into a fresh line-feed escape, and the result would be a
// bare newline.
TEST(Unescape, OrderAndCaseRules) {
  // The line-feed step runs before the step for the doubled marker.
  EXPECT_EQ(UnescapeValue("\\0x\\0x0A"), "\\0x\n");
  // Escapes match upper-case digits, so this one passes through unchanged.
  EXPECT_EQ(UnescapeValue("\\0x0a"), "\\0x0a");
}

TEST(Unpack, Table) {
  struct Case {
    std::string bytes;
    std::vector<std::string> texts;
  };
  // A zero ends a text and does not separate two: a lone zero is one empty text, no bytes are no
  // texts, and the last text may lack its zero. Lengths are explicit because the literals contain
  // zeros.
  const Case cases[] = {
      {std::string("a\0bc\0", 5), {"a", "bc"}},
      {std::string("a\0b", 3), {"a", "b"}},
      {std::string("\0", 1), {""}},
      {std::string("\0\0", 2), {"", ""}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UnpackTexts(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                          static_cast<int64_t>(c.bytes.size())),
              c.texts);
  EXPECT_TRUE(UnpackTexts(nullptr, 5).empty());
  EXPECT_TRUE(UnpackTexts(reinterpret_cast<const uint8_t*>("x"), -1).empty());
}

TEST(Pack, SizesAndBytes) {
  std::vector<std::string> list{"a", "bc"};
  // One terminator is counted per text: (1 + 1) + (2 + 1) = 5. Callers size the buffer for
  // PackTexts with this.
  EXPECT_EQ(PackedSize(list), 5u);
  EXPECT_EQ(PackedSize({}), 0u);
  uint8_t buf[5];
  EXPECT_EQ(PackTexts(list, buf), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), std::string("a\0bc\0", 5));
  EXPECT_EQ(PackToText(list), std::string("a\0bc\0", 5));
  EXPECT_EQ(PackToText({}), "");
}

TEST(Pack, AZeroByteInsideATextCannotEndIt) {
  // Outside text with a zero byte would otherwise forge the items after it.
  const std::vector<std::string> forged{std::string("Msg=hi\0UIDL=theirs", 18), "UIDL=mine",
                                        std::string("\0\0", 2)};
  // Inner zeros are dropped: 17 + 1 bytes, 9 + 1 bytes, and a lone terminator for the text that
  // was nothing but zeros, 29 in all.
  const std::string packed = PackToText(forged);
  EXPECT_EQ(packed, std::string("Msg=hiUIDL=theirs\0UIDL=mine\0\0", 29));
  // The size must leave out the dropped zeros too, or it would disagree with what PackTexts
  // writes.
  EXPECT_EQ(PackedSize(forged), packed.size());
  std::vector<uint8_t> buf(PackedSize(forged));
  EXPECT_EQ(PackTexts(forged, buf.data()), buf.size());
  EXPECT_EQ(std::string(buf.begin(), buf.end()), packed);
  const auto back = UnpackTexts(buf.data(), int64_t(buf.size()));
  EXPECT_EQ(back, (std::vector<std::string>{"Msg=hiUIDL=theirs", "UIDL=mine", ""}));
  // Lookup takes the first match, so a surviving inner zero would have put "theirs" ahead of
  // "mine".
  EXPECT_EQ(TKeyValueList(back).Value("UIDL"), "mine");
  std::string out = "x";
  AppendPackedText(out, std::string("a\0b", 3));
  EXPECT_EQ(out, std::string("xab\0", 4));
}

TEST(KeyValueList, SetGetRemove) {
  TKeyValueList l({"a=1", "reservid=3"});
  // The name is found regardless of case, and the line is replaced in place with the new spelling.
  l.SetValue("ReservID", "17");
  EXPECT_EQ(l.Lines(), (std::vector<std::string>{"a=1", "ReservID=17"}));
  TKeyValueList m({"Msg=x", "Msg=y"});
  EXPECT_EQ(m.Value("msg"), "x");  // the first of two
  // An empty value removes the first matching line, and the second one stays.
  m.SetValue("Msg", "");
  EXPECT_EQ(m.Lines(), (std::vector<std::string>{"Msg=y"}));
  EXPECT_EQ(m.Value("absent"), "");
  EXPECT_EQ(m.IndexOfName("absent"), -1);
  // The name ends at the first equals sign. A line without one is a name with an empty value,
  // which IndexOfName can tell from an absent name and Value cannot.
  TKeyValueList v({"k=a=b", "bare"});
  EXPECT_EQ(v.Value("k"), "a=b");
  EXPECT_EQ(v.IndexOfName("bare"), 1);
  EXPECT_EQ(v.Value("bare"), "");
  // Cyrillic names compare case-blind too (Windows-1251 bytes).
  TKeyValueList c({"\xC8\xCC\xDF=1"});  // "ИМЯ"
  EXPECT_EQ(c.Value("\xE8\xEC\xFF"), "1");  // "имя"
}

TEST(Uidl, Form) {
  for (int i = 0; i < 20; ++i) {
    std::string u = NewUidl();
    ASSERT_EQ(u.size(), 20u) << u;
    for (size_t k = 0; k < 15; ++k) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(u[k]))) << u;
    EXPECT_EQ(u[15], '-');
    // isxdigit accepts both cases, so lower case is excluded separately.
    for (size_t k = 16; k < 20; ++k) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(u[k])) && !std::islower(static_cast<unsigned char>(u[k]))) << u;
  }
}


TEST(CommaText, SplitsAsTheConfigurationWritesIt) {
  // Outside quotes a run of blanks separates items as a comma does, and blanks beside a comma add
  // no item. Each further comma does add one, even at the end. An unclosed quote runs to the end
  // of the text.
  struct Case {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"ok", {"ok"}},
      {"ok,\"two words\"", {"ok", "two words"}},
      {"a b,c", {"a", "b", "c"}},
      {"  a ,  b  ", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}},
      {"\"open", {"open"}},
      {"xml.a.b->Error,\"1 2->Desc\"", {"xml.a.b->Error", "1 2->Desc"}},
      {"", {}},
      {"1234=wav,1301=tif", {"1234=wav", "1301=tif"}},
      {"  a b\tc ", {"a", "b", "c"}},
      {"a , b", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommaText(c.text), c.items) << c.text;
  // What the join writes, the split reads back.
  const std::vector<std::string> names{"a b", "c\"d", "", "e,f", "g"};
  EXPECT_EQ(SplitCommaText(JoinCommaText(names)), names);
}

TEST(CommaText, JoinQuotesWhatSplitWouldBreak) {
  // A single empty item needs quotes, because empty text reads back as no items; beside another
  // item the comma is enough, as in ",a".
  struct Case {
    std::vector<std::string> items;
    const char* text;
  } cases[] = {
      {{"a=1", "b=2"}, "a=1,b=2"},
      {{"Msg=two words", "x"}, "\"Msg=two words\",x"},
      {{"a,b"}, "\"a,b\""},
      {{"q=\"x\""}, "\"q=\"\"x\"\"\""},
      {{""}, "\"\""},
      {{}, ""},
      {{"POP3", "IMAP4", "office"}, "POP3,IMAP4,office"},
      {{"", "a"}, ",a"},
      {{"tab\there"}, "\"tab\there\""},
      {{"a\"b", "c,d", "e|f"}, "\"a\"\"b\",\"c,d\",e|f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinCommaText(c.items), c.text);
    if (!c.items.empty()) {
      EXPECT_EQ(SplitCommaText(JoinCommaText(c.items)), c.items);
    }
  }
  // Another delimiter quotes its own byte, not the comma.
  EXPECT_EQ(JoinCommaText({"a.wav", "b c.tif", "x|y", "d,e"}, '|'), "a.wav|\"b c.tif\"|\"x|y\"|d,e");
}

}  // namespace
}  // namespace fsrv

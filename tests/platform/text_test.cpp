/*
 * Checks the case-blind comparisons, the upper-casing and the trimming on raw bytes. SameText
 * folds Latin and Windows-1251 Cyrillic letters, SameAscii folds Latin letters alone, and the
 * tables run both over the same pairs to show where they part.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace fsrv::platform {
namespace {

TEST(CaseBlind, LettersOfEachRule) {
  struct Case {
    std::string a, b;
    bool sameText, sameAscii;
  } cases[] = {
      {"Alias", "aLIAS", true, true},
      {"\xC0\xEB\xE8\xE0\xF1", "\xE0\xCB\xC8\xC0\xD1", true, false},  // "Алиас" / "аЛИАС": Cyrillic
      {"\xA8", "\xB8", true, false},                                    // Ё and ё
      {"@[`{", "`{@[", false, false},  // the bytes around the Latin letters are no letters
      {"a", "ab", false, false},
      {"", "", true, true},
      {std::string("a\0b", 3), std::string("A\0B", 3), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameText(c.a, c.b), c.sameText) << c.a << " / " << c.b;
    EXPECT_EQ(SameAscii(c.a, c.b), c.sameAscii) << c.a << " / " << c.b;
  }
  // 0xB8 maps to 0xA8, outside the regular offset of 0x20 that takes 0xE0 to 0xC0.
  EXPECT_EQ(UpperCase1251("abz\xE0\xFF\xB8\xA8 1"), "ABZ\xC0\xDF\xA8\xA8 1");
}

TEST(CaseBlind, PrefixAndTrim) {
  EXPECT_TRUE(StartsWithAscii("Content-Type: x", "content-type:"));
  EXPECT_TRUE(StartsWithAscii("abc", ""));
  EXPECT_FALSE(StartsWithAscii("cont", "content"));
  EXPECT_FALSE(StartsWithAscii("xcontent", "content"));
  // Trim removes control bytes as well as blanks, but keeps 0xA0, the no-break space of
  // Windows-1251.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b \t", "a b"}, {"\r\n\x01x\x1F", "x"}, {" \t\r\n", ""}, {"", ""}, {"\xA0x\xA0", "\xA0x\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace fsrv::platform

/*
 * Checks how TIniFile parses text and files: lookup rules, number formats, damaged input and the
 * conversion of UTF-8 to Windows-1251. Cases that need only the parser go through FromText, while
 * those about a missing file or raw bytes on disk use a temporary folder. Most lookups pass a
 * default that differs from the stored value, so a failed lookup cannot pass for a successful one.
 */
#include "platform/ini.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace fsrv::platform {
namespace {

TEST(TIniFile, ProfileSemantics) {
  auto ini = TIniFile::FromText(
      "; comment\r\n[Options]\r\n  Log = 0 \r\nname=\"quoted value\"\r\nname=second\r\n"
      "single='x'\r\nnoequals\r\n[options]\r\nlate=1\r\n[DLL]\r\n0=a.so\r\n1 = b.so\r\n");
  EXPECT_EQ(ini.ReadString("OPTIONS", "log", "d"), "0");
  EXPECT_EQ(ini.ReadString("options", "NAME", "d"), "quoted value");  // first match wins
  EXPECT_EQ(ini.ReadString("options", "single", "d"), "x");
  EXPECT_EQ(ini.ReadString("options", "late", "d"), "1");             // sections merge
  EXPECT_EQ(ini.ReadString("options", "missing", "d"), "d");
  EXPECT_EQ(ini.ReadString("nosection", "log", "d"), "d");
  // Blanks around the '=' are dropped here too: "1 = b.so" gives the pair "1", "b.so".
  auto dll = ini.ReadSectionValues("dll");
  // ASSERT stops the test here, as dll[1] below would otherwise read past the end.
  ASSERT_EQ(dll.size(), 2u);
  EXPECT_EQ(dll[1], (std::pair<std::string, std::string>{"1", "b.so"}));
}

// The default 99 is no case's valid result, so getting it means the text was refused. Decimal text
// must fit 32 bits (99999999999 is refused), while hexadecimal may fill all 32 and wraps:
// 0xFFFFFFFF is -1, and negating that gives 1.
TEST(TIniFile, IntegersAsDelphiReadsThem) {
  struct Case {
    const char* text;
    int32_t expect;
  };
  const Case cases[] = {
      {"25000", 25000}, {"-5", -5},   {"+7", 7},        {"0x1F", 31},  {"$10", 16},
      {"", 99},         {"12ab", 99}, {"99999999999", 99}, {" 42", 42}, {"42 ", 42},
      {"0xFFFFFFFF", -1}, {"abc", 99}, {"-", 99},
      // A negated hexadecimal wraps like the positive one.
      {"-$80000000", INT32_MIN}, {"-0x80000000", INT32_MIN}, {"-$FFFFFFFF", 1},
  };
  for (const auto& c : cases) {
    auto ini = TIniFile::FromText(std::string("[s]\nk=") + c.text + "\n");
    EXPECT_EQ(ini.ReadInteger("s", "k", 99), c.expect) << c.text;
  }
  auto ini = TIniFile::FromText("[OPTIONS]\nLog=0\nOther=yes\n");
  // With true as the default, false can only come from the stored 0.
  EXPECT_FALSE(ini.ReadBool("OPTIONS", "Log", true));
  EXPECT_TRUE(ini.ReadBool("OPTIONS", "Other", true));  // not a number: default
  EXPECT_TRUE(ini.ReadBool("OPTIONS", "Missing", true));
}

TEST(TIniFile, MissingOrDamagedFileReadsAsDefaults) {
  test::TempDir dir;
  TIniFile missing(dir.Slash() + "none.ini");
  EXPECT_FALSE(missing.Exists());
  EXPECT_EQ(missing.ReadInteger("KERN_CONTROL_POINT", "Port", 25000), 25000);
  const char raw[] = "\0\xff[[[=\n\x01=\x02\n[unterminated\nk=v";
  // The explicit length keeps the leading zero byte, at which a plain C string would end, and
  // drops the literal's terminator.
  std::string garbage(raw, sizeof raw - 1);
  test::WriteFile(dir.Slash() + "bad.ini", garbage);
  TIniFile bad(dir.Slash() + "bad.ini");
  EXPECT_TRUE(bad.Exists());
  // A header without its ']' still opens a section, and a last line without a line end still
  // counts.
  EXPECT_EQ(bad.ReadString("unterminated", "k", "d"), "v");
  EXPECT_EQ(bad.ReadString("OPTIONS", "Log", "1"), "1");
}

// A file typed in a Linux editor (UTF-8, with or without a byte-order mark)
// and one from an existing installation (Windows-1251, CR LF) give the
// server the same Windows-1251 names and values.
TEST(TIniFile, Utf8OrWin1251FileGivesTheSameValues) {
  const std::string petr1251 = "\xCF\xB8\xF2\xF0";                        // "Пётр"
  const std::string petrUtf8 = "\xD0\x9F\xD1\x91\xD1\x82\xD1\x80";
  const std::string box1251 = "\xDF\xF9\xE8\xEA", boxUtf8 = "\xD0\xAF\xD1\x89\xD0\xB8\xD0\xBA";  // "Ящик"
  struct Case {
    const char* what;
    std::string text;
    bool utf8;
  } cases[] = {
      {"UTF-8, LF", "[MailAlias:" + boxUtf8 + "]\nUserTitle=" + petrUtf8 + "\n", true},
      {"UTF-8 with BOM", "\xEF\xBB\xBF[MailAlias:" + boxUtf8 + "]\r\nUserTitle=\"" + petrUtf8 + "\"\r\n", true},
      {"Windows-1251, CR LF", "[MailAlias:" + box1251 + "]\r\nUserTitle=" + petr1251 + "\r\n", false},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    test::WriteFile(dir.Slash() + "f.ini", c.text);
    TIniFile ini(dir.Slash() + "f.ini");
    EXPECT_EQ(ini.Utf8(), c.utf8) << c.what;
    // The expected name is in Windows-1251 for each case. With the byte-order mark it also shows
    // that the mark is not taken as part of the first line, which would hide the '['.
    EXPECT_EQ(ini.Sections(), std::vector<std::string>{"MailAlias:" + box1251}) << c.what;
    EXPECT_EQ(ini.ReadString("MailAlias:" + box1251, "UserTitle", ""), petr1251) << c.what;
    EXPECT_TRUE(ini.Unrepresentable().empty()) << c.what;
  }
}

TEST(TIniFile, Utf8ValuesWithoutACodePageCharacterAreNamedByKey) {
  auto ini = TIniFile::FromText(
      "; comment with \xE4\xB8\xAD is not named\n[A]\nok=\xD0\xAF\nsmile=x\xF0\x9F\x98\x80y\n"
      "[B\xE4\xB8\xAD]\nk=v\n");
  EXPECT_EQ(ini.ReadString("A", "ok", ""), "\xDF");
  // The four UTF-8 bytes of the character become a single '?', not one per byte.
  EXPECT_EQ(ini.ReadString("A", "smile", ""), "x?y");
  // A value is named as section/key, a section header by its converted name alone, hence "B?". The
  // list follows the order of the file.
  EXPECT_EQ(ini.Unrepresentable(), (std::vector<std::string>{"A/smile", "B?"}));
}

}  // namespace
}  // namespace fsrv::platform

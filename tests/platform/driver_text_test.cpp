/*
 * Pins the exact text the joiners produce, then passes it to the splitters, so a change on one
 * side alone fails here. File lists use commas between paths and quotes where a path needs them;
 * resource texts are lines split by line ends. Single resource lines go through their own parser,
 * which is checked against accepted and refused spellings.
 */
#include "platform/driver_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fsrv::platform {
namespace {

using Paths = std::vector<std::string>;

// What the server writes, the driver must read back path for path.
TEST(FileList, RoundTripsEveryPath) {
  struct Case {
    const char* name;
    Paths paths;
    std::string text;
  };
  // Wrapping and doubling add up: the path "x with its one leading quote becomes three quotes, x
  // and a closing quote. A trailing comma stands for one more, empty path.
  const Case cases[] = {
      {"one plain path", {"/a/0/000/000/001.fsf"}, "/a/0/000/000/001.fsf"},
      {"plain paths", {"/a/1.fsf", "/b/2.fsf"}, "/a/1.fsf,/b/2.fsf"},
      {"a blank quotes the path", {"/my dir/1.fsf", "/b/2.fsf"}, "\"/my dir/1.fsf\",/b/2.fsf"},
      {"a comma quotes the path", {"/a,b/1.fsf"}, "\"/a,b/1.fsf\""},
      {"inner quotes are doubled", {"/a\"b\"/1.fsf"}, "\"/a\"\"b\"\"/1.fsf\""},
      {"a path that starts with a quote", {"\"x", "y"}, "\"\"\"x\",y"},
      {"an empty path in the middle", {"/a", "", "/b"}, "/a,,/b"},
      {"an empty path at the end", {"/a", ""}, "/a,"},
      {"non-ASCII bytes pass through", {"/\xD1\xEE\xEE\xE1\xF9\xE5\xED\xE8\xE5 1/1.fsf"},
       "\"/\xD1\xEE\xEE\xE1\xF9\xE5\xED\xE8\xE5 1/1.fsf\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = JoinFileList(c.paths);
    EXPECT_EQ(text, c.text);
    Paths back;
    ASSERT_TRUE(SplitFileList(text, back));
    EXPECT_EQ(back, c.paths);
  }
}

TEST(FileList, ReaderRefusesBrokenQuoting) {
  // In order: a quote never closed, text after a closing quote, an unclosed second path, a doubled
  // quote that counts as content and so closes nothing, and a blank before the comma.
  for (const char* text : {"\"/a", "\"/a\"x", "/a,\"/b", "\"/a\"\"", "\"/a\" ,/b"}) {
    SCOPED_TRACE(text);
    Paths out;
    EXPECT_FALSE(SplitFileList(text, out));
  }
}

TEST(ResourceText, WriterAndReaderAgree) {
  const std::vector<std::string> lines = {"1=0", "2=3", "-5=7"};
  const std::string text = JoinResourceLines(lines);
  EXPECT_EQ(text, "1=0\r\n2=3\r\n-5=7");
  EXPECT_EQ(SplitResourceText(text), lines);
  // Empty text means no lines at all, not one empty line.
  EXPECT_EQ(SplitResourceText(""), std::vector<std::string>{});
  // Any line end, an empty line kept for the reader to skip.
  EXPECT_EQ(SplitResourceText("1=0\n\n2=1\r3=2\r\n"), (std::vector<std::string>{"1=0", "", "2=1", "3=2"}));
}

TEST(ResourceText, LineParsing) {
  struct Case {
    const char* line;
    bool ok;
    int32_t resId, type;
  };
  // Both numbers must fit 32 signed bits: 2147483647 is accepted and 2147483648 is refused, not
  // wrapped.
  const Case cases[] = {
      {"10=1", true, 10, 1},
      {"-3=255", true, -3, 255},
      {"2147483647=-2147483648", true, 2147483647, -2147483648LL},
      {"2147483648=1", false, 0, 0},
      {"10", false, 0, 0},
      {"=1", false, 0, 0},
      {"10=", false, 0, 0},
      {" 10=1", false, 0, 0},
      {"10=1 ", false, 0, 0},
      {"1a=1", false, 0, 0},
      {"-=1", false, 0, 0},
      {"1=2=3", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = ParseResourceLine(c.line);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->ResID, c.resId);
    EXPECT_EQ(r->Type, c.type);
    // The key is the text before the '=', so "-3=255" gives "-3".
    EXPECT_EQ(r->Key, std::string(c.line).substr(0, std::string(c.line).find('=')));
  }
}

}  // namespace
}  // namespace fsrv::platform

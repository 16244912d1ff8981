/*
 * Checks the byte form of gateway records in both directions, and the lookups of command words and
 * result codes. A record is a gateway byte, a code byte and then texts that each end in a zero.
 * ParseGatewayRecord turns such bytes into Gateway, Code and Items, and BuildGatewayRecord writes
 * them again. The tests share no state and can run in any order.
 */
#include "gateway/gateway_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/gateway_result.h"

namespace fsrv {
namespace {

// Takes ints, so that values such as 0x84 and embedded zeros can be listed without a literal
// ending early.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(GatewayRecord, Reads) {
  struct Case {
    std::string bytes;
    bool parses;
    uint8_t gateway, code;
    std::vector<std::string> items;
  } cases[] = {
      {"", false, 0, 0, {}},
      {Bytes({0x84}), false, 0, 0, {}},
      {Bytes({0x80, 0}), true, 0x80, 0, {}},
      {Bytes({0x83, 2}) + "Alias=a" + Bytes({0}) + "To=1" + Bytes({0}), true, 0x83, 2, {"Alias=a", "To=1"}},
      // The last text may lack its zero.
      {Bytes({0x84, 5}) + "UIDL=x" + Bytes({0}) + "Msg=y", true, 0x84, 5, {"UIDL=x", "Msg=y"}},
      // An empty text between two zeros is an item of its own.
      {Bytes({0x84, 3, 0}) + "A=1" + Bytes({0}), true, 0x84, 3, {"", "A=1"}},
  };
  for (const auto& c : cases) {
    auto r = ParseGatewayRecord(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    ASSERT_EQ(r.has_value(), c.parses) << c.bytes.size();
    if (!r) continue;
    EXPECT_EQ(r->Gateway, c.gateway);
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->Items.Lines(), c.items);
  }
}

TEST(GatewayRecord, WritesEachTextWithItsZeroAndDropsZerosInside) {
  // The length 17 keeps the zero inside the literal. Written as it is, that zero would split the
  // text into two items on reading, the second being a UIDL. The empty last item comes out as a
  // lone zero.
  TKeyValueList items({"Alias=a", std::string("Msg=x\0UIDL=forged", 17), ""});
  EXPECT_EQ(BuildGatewayRecord(gcHTTP, 4, items),
            Bytes({0x84, 4}) + "Alias=a" + Bytes({0}) + "Msg=xUIDL=forged" + Bytes({0, 0}));
  EXPECT_EQ(BuildGatewayRecord(gcMail, 0, TKeyValueList()), Bytes({0x80, 0}));
}

TEST(GatewayRecord, CommandWords) {
  EXPECT_STREQ(CommandWord(0), "get_aliases");
  EXPECT_STREQ(CommandWord(6), "reject");
  EXPECT_STREQ(CommandWord(7), "");
  EXPECT_STREQ(CommandWord(-1), "");
}

TEST(GatewayResults, TableIsOrderedAndEveryCodeMeansSomethingSomewhere) {
  size_t n = 0;
  const TGatewayResultInfo* rows = GatewayResults(n);
  ASSERT_GT(n, 0u);
  for (size_t i = 0; i < n; ++i) {
    // Codes must rise strictly, so a duplicate fails too.
    if (i) {
      EXPECT_LT(rows[i - 1].Code, rows[i].Code);
    }
    EXPECT_TRUE(rows[i].Mail || rows[i].HTTP || rows[i].ICQ) << int(rows[i].Code);
    // Comparing addresses shows that the lookup returns the table's own row and not an equal one.
    EXPECT_EQ(FindGatewayResult(rows[i].Code), &rows[i]);
  }
  EXPECT_EQ(FindGatewayResult(100), nullptr);
}

}  // namespace
}  // namespace fsrv

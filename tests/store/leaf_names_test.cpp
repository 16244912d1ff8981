/*
 * Checks the list of file names kept for each slot of a leaf folder, a slot being the last three
 * digits of an identifier. Each table row replays its additions and removals on a fresh TLeafNames
 * and compares the names left. Order counts: the four usual extensions come first in a fixed
 * order, then other names as they were added. A separate test covers the bounds of the slots.
 */
#include "store/leaf_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fsrv::test {
namespace {

using Names = std::vector<std::string>;

// Each step adds (+) or removes (-) a name in slot 7; then the slot's names.
struct Case {
  const char* what;
  std::vector<std::pair<char, std::string>> steps;
  Names names;
};

class LeafNamesCase : public ::testing::TestWithParam<Case> {};

TEST_P(LeafNamesCase, SlotHoldsWhatWasAddedAndNotRemoved) {
  TLeafNames leaf;
  for (const auto& [op, name] : GetParam().steps) {
    if (op == '+') leaf.Add(7, name);
    else leaf.Remove(7, name);
  }
  EXPECT_EQ(leaf.Names(7), GetParam().names);
  EXPECT_EQ(leaf.Empty(7), GetParam().names.empty());
  EXPECT_TRUE(leaf.Empty(8)) << "another slot";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LeafNamesCase,
    ::testing::Values(
        Case{"nothing", {}, {}},
        Case{"a voice message", {{'+', "007.fsf"}}, {"007.fsf"}},
        Case{"usual names in a fixed order, whatever the listing's",
             {{'+', "007.icq"}, {'+', "007.mail"}, {'+', "007.fsf"}, {'+', "007.http"}},
             {"007.fsf", "007.mail", "007.http", "007.icq"}},
        Case{"added twice, kept once", {{'+', "007.fsf"}, {'+', "007.fsf"}}, {"007.fsf"}},
        Case{"removed", {{'+', "007.fsf"}, {'+', "007.mail"}, {'-', "007.fsf"}}, {"007.mail"}},
        Case{"other names kept whole, after the usual ones",
             {{'+', "007.wav"}, {'+', "007.fsf"}, {'+', "007.FSF"}}, {"007.fsf", "007.wav", "007.FSF"}},
        Case{"another slot's digits are not this slot's usual name", {{'+', "008.fsf"}}, {"008.fsf"}},
        Case{"removing what is not there", {{'-', "007.fsf"}, {'-', "007.wav"}}, {}},
        Case{"an other name removed", {{'+', "007.wav"}, {'-', "007.wav"}}, {}}),
    [](const auto& info) {
      std::string n;
      // GoogleTest accepts only letters, digits and underscores in a test name, so the rest become
      // underscores. The cast keeps a negative char away from isalnum.
      for (const char* c = info.param.what; *c; ++c) n += std::isalnum(uint8_t(*c)) ? *c : '_';
      return n;
    });

TEST(LeafNames, SlotsOutsideALeafAreEmptyAndIgnored) {
  TLeafNames leaf;
  // Slots run from 0 to 999, so 1000 is the first one outside; adding there is ignored without an
  // error.
  leaf.Add(1000, "1000.fsf");
  EXPECT_TRUE(leaf.Empty(1000));
  EXPECT_TRUE(leaf.Names(1000).empty());
  leaf.Add(999, "999.fsf");
  EXPECT_EQ(leaf.Names(999), Names{"999.fsf"});
}

}  // namespace
}  // namespace fsrv::test

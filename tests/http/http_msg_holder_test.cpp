// The held requests: found by UIDL whatever its case, listed in arrival
// order, and gone from every lookup once taken.
#include "http/http_msg_holder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.h"

namespace fsrv {
namespace {

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

TEST(HttpMsgHolder, FindsByUidlCaseBlindAndKeepsArrivalOrder) {
  THttpServerMSGHolder holder;
  int signals = 0;
  std::vector<std::string> uidls;
  for (int i = 0; i < 5; ++i) uidls.push_back(holder.Add("m" + std::to_string(i), [&] { ++signals; }));
  EXPECT_EQ(holder.List(), uidls[0] + "," + uidls[1] + "," + uidls[2] + "," + uidls[3] + "," + uidls[4]);

  // A kernel may echo the UIDL in another case.
  const std::string asked = Lower(uidls[2]);
  EXPECT_TRUE(holder.Held(asked));
  EXPECT_EQ(holder.MessageText(platform::UpperCase1251(uidls[3])), "m3");
  EXPECT_TRUE(holder.Answer(asked, hoAccepted, "ok"));
  EXPECT_TRUE(holder.Answer(asked, hoRejected, "again"));  // answered twice, signalled once
  EXPECT_EQ(signals, 1);

  THolderElementPtr taken = holder.Take(asked);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Message(), "m2");
  EXPECT_EQ(taken->Outcome(), hoRejected);
  EXPECT_EQ(taken->Answer(), "again");

  // Taken from the middle: gone from every lookup, the others keep their order.
  EXPECT_FALSE(holder.Held(uidls[2]));
  EXPECT_FALSE(holder.Take(uidls[2]));
  EXPECT_FALSE(holder.Answer(uidls[2], hoAccepted, "late"));
  EXPECT_EQ(holder.MessageText(uidls[2]), "");
  EXPECT_EQ(holder.Count(), 4u);
  const std::string later = holder.Add("m5", nullptr);
  EXPECT_EQ(holder.List(), uidls[0] + "," + uidls[1] + "," + uidls[3] + "," + uidls[4] + "," + later);

  holder.ReleaseAll();
  EXPECT_EQ(signals, 5);  // the four not yet answered; the one without a callback is skipped
  EXPECT_EQ(holder.Take(uidls[0])->Outcome(), hoNoAnswer);
  holder.Clear();
  EXPECT_EQ(holder.Count(), 0u);
  EXPECT_FALSE(holder.Held(uidls[1]));
  EXPECT_EQ(holder.List(), "");
}

}  // namespace
}  // namespace fsrv

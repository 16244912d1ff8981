// Kernel records byte by byte, and the resource table built from driver texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/kern_records.h"
#include "kernel/resource_table.h"

using namespace fsrv;
using namespace fsrv::kern;

namespace {

// Rows stand on both sides of the length limits. Identifiers start at byte 4, so a play record of
// 7 bytes has no room for one and decodes as a stop, while 8 bytes hold exactly one. The bytes 78
// 56 34 12 must come back as 0x12345678, low byte first. Bytes left over after the last whole
// identifier are ignored.
TEST(KernRecords, DecodeVoiceCommandsByLengthAndMode) {
  struct Case {
    const char* what;
    Bytes in;
    TVoiceCommand::Kind kind;
    uint16_t node;
    std::vector<uint32_t> ids;
    std::optional<uint32_t> msgId;
  };
  const std::vector<Case> cases = {
      {"single byte 0x00", {0x00}, TVoiceCommand::TooShort, 0, {}, {}},
      {"3-byte play is a stop", {0x00, 0x01, 0x00}, TVoiceCommand::StopPlay, 1, {}, {}},
      {"7-byte play is a stop", {0x00, 0x02, 0x00, 1, 9, 9, 9}, TVoiceCommand::StopPlay, 2, {}, {}},
      {"8-byte play, one message", {0x00, 0x02, 0x00, 1, 0x78, 0x56, 0x34, 0x12}, TVoiceCommand::Play, 2, {0x12345678}, {}},
      {"10-byte play ignores the tail", {0x00, 0x02, 0x00, 1, 5, 0, 0, 0, 7, 7}, TVoiceCommand::Play, 2, {5}, {}},
      {"play of two", {0x00, 0x03, 0x00, 1, 5, 0, 0, 0, 6, 0, 0, 0}, TVoiceCommand::Play, 3, {5, 6}, {}},
      {"3-byte record is too short", {0x01, 0x01, 0x00}, TVoiceCommand::TooShort, 1, {}, {}},
      {"6-byte record into a new message", {0x01, 0x01, 0x00, 5, 1, 2}, TVoiceCommand::Record, 1, {}, {}},
      {"record into a given message", {0x01, 0x01, 0x00, 5, 0xFF, 0xFF, 0xFF, 0xFF, 1}, TVoiceCommand::Record, 1, {}, 0xFFFFFFFFu},
      {"stop recording", {0x01, 0x04, 0x00, 7}, TVoiceCommand::StopRecord, 4, {}, {}},
      {"6-byte delete is too short", {0x01, 0x01, 0x00, 0xFF, 1, 2}, TVoiceCommand::DeleteTooShort, 1, {}, {}},
      {"delete three", {0x01, 0, 0, 0xFF, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}, TVoiceCommand::Delete, 0, {1, 2, 3}, {}},
      {"unknown record mode", {0x01, 0, 0, 9}, TVoiceCommand::UnknownMode, 0, {}, {}},
      {"resources", {0x02, 0x34, 0x12}, TVoiceCommand::Resources, 0x1234, {}, {}},
      {"resources too short", {0x02}, TVoiceCommand::ResourcesTooShort, 0, {}, {}},
      {"release kernel", {0xF0, 0x07, 0x00}, TVoiceCommand::Release, 7, {}, {}},
      {"release kernel too short", {0xF0, 0x07}, TVoiceCommand::TooShort, 0, {}, {}},
      {"unknown code", {0x55, 1, 2, 3}, TVoiceCommand::Unknown, 0x0201, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TVoiceCommand v = DecodeVoiceCommand(c.in.data(), c.in.size());
    EXPECT_EQ(v.kind, c.kind);
    // The node is compared for refused records too: F0 07 is one byte short of a node and gives 0,
    // while the unknown code 55 01 02 03 still gives 0x0201.
    EXPECT_EQ(v.node, c.node);
    EXPECT_EQ(v.ids, c.ids);
    EXPECT_EQ(v.msgId, c.msgId);
  }
}

// The length passed is 1, so the route has to come from the code byte alone. The unlisted code
// 0x99 goes to Voice, where the decoder can report an unknown command; 0x81 and 0x82 are dropped.
TEST(KernRecords, RoutesByFirstByte) {
  struct Case {
    uint8_t code;
    TRoute route;
  };
  for (const Case& c : std::vector<Case>{{0x00, TRoute::Voice}, {0x02, TRoute::Voice}, {0x80, TRoute::Mail},
                                         {0x81, TRoute::Drop}, {0x82, TRoute::Drop}, {0x83, TRoute::ICQ},
                                         {0x84, TRoute::HTTP}, {0xF0, TRoute::Voice}, {0x99, TRoute::Voice}}) {
    EXPECT_EQ(RouteOf(&c.code, 1), c.route) << int(c.code);
  }
}

// The expected bytes are written out by hand rather than taken from the decoder, so a mistake
// shared by builder and decoder still shows. The layout is code, two node bytes, operation,
// status, then four bytes per identifier. Node 0x0102 becomes 02 01, and the release of client
// 0x12345 keeps only 0x2345, sent as 45 23.
TEST(KernRecords, BuildsResultsLittleEndian) {
  struct Case {
    const char* what;
    Bytes got, want;
  };
  const std::vector<Case> cases = {
      {"play result with list", BuildPlayResult(0x0102, opPlay, 10, {1, 0x01020304}),
       {0x00, 0x02, 0x01, 6, 10, 1, 0, 0, 0, 4, 3, 2, 1}},
      {"stop result", BuildPlayResult(5, opStop, 0), {0x00, 5, 0, 7, 0}},
      {"record result with id", BuildRecordResult(3, opRecord, 0, 0xA1B2C3D4u), {0x01, 3, 0, 5, 0, 0xD4, 0xC3, 0xB2, 0xA1}},
      {"record result without id", BuildRecordResult(3, opRecord, 6), {0x01, 3, 0, 5, 6}},
      {"delete result", BuildRecordResult(9, opDelete, 0, 4), {0x01, 9, 0, 0xFF, 0, 4, 0, 0, 0}},
      {"resource info", BuildResourceInfo(0x1234, true, 0x0111, 2), {0x02, 0x34, 0x12, 1, 0x11, 0x01, 2}},
      {"empty resource list", BuildResourceInfoEmpty(0x1234), {0x02, 0x34, 0x12, 1}},
      {"release kernel keeps the low 16 bits", BuildReleaseKernel(0x12345), {0xF0, 0x45, 0x23}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Here builders and decoders are checked against each other, including the mode byte, which the
// table of commands above does not compare.
TEST(KernRecords, CommandsRoundTripThroughTheDecoder) {
  auto play = BuildPlay(17, 3, {4, 5});
  auto v = DecodeVoiceCommand(play.data(), play.size());
  EXPECT_EQ(v.kind, TVoiceCommand::Play);
  EXPECT_EQ(v.mode, 3);
  EXPECT_EQ(v.ids, (std::vector<uint32_t>{4, 5}));
  auto rec = BuildRecord(17, std::nullopt);
  EXPECT_EQ(DecodeVoiceCommand(rec.data(), rec.size()).kind, TVoiceCommand::Record);
  auto res = BuildResourceInfo(0x1234, false, 17, 2);
  auto r = DecodeResult(res.data(), res.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->node, 0x1234);
  EXPECT_EQ(r->resId, 17);
  EXPECT_FALSE(r->last);
  auto shortRes = BuildRecordResult(1, opStop, 7);
  r = DecodeResult(shortRes.data(), shortRes.size());
  ASSERT_TRUE(r);
  // A result of five bytes ends at the status, so the identifier must be absent, which is not the
  // same as an identifier of 0.
  EXPECT_FALSE(r->msgId);
  // Four bytes stop just before the status, the shortest cut that must make the decoder give no
  // result.
  const uint8_t truncated[] = {0x00, 1, 0, 6};
  EXPECT_FALSE(DecodeResult(truncated, sizeof truncated));
}

TEST(KernRecords, HexBytesIsUpperCaseWithTrailingBlank) {
  const uint8_t b[] = {0x00, 0x0A, 0xFF};
  EXPECT_EQ(HexBytes(b, 3), "00 0A FF ");
}

// The index in the vector is the driver's slot and becomes SegID. Records follow slot order first
// and the order of lines within a text second, so slot 3's 12 comes after slot 0's 17 although it
// is smaller. Empty slots add no records and log nothing.
TEST(ResourceTable, BuildsInSlotOrderAndLooksUpByDecimalText) {
  std::vector<std::string> logged;
  std::vector<std::string> texts(8);
  texts[0] = "9=1\r\n10=2\r\n17=6\r\n";
  // The text "012" is stored as number 12, but a lookup for 12 compares the text "12" and misses
  // it. The last line has no line break and must still be read; 65537 shows that identifiers are
  // not cut to 16 bits.
  texts[3] = "012=1\r\n65537=0";
  TResourceTable t(texts, [&](const std::string& l) { logged.push_back(l); });
  ASSERT_EQ(t.Records().size(), 5u);
  EXPECT_TRUE(logged.empty());
  const int32_t order[] = {9, 10, 17, 12, 65537};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(t.Records()[i].ResID, order[i]);
  EXPECT_EQ(t.Records()[3].SegID, 3);
  EXPECT_EQ(t.Find(17)->Type, 2);  // low two bits of 6
  // Addresses are compared, not contents: Find has to return the table's own record, since channel
  // state is kept there.
  EXPECT_EQ(t.Find(9), &t.Records()[0]);
  EXPECT_EQ(t.Find(10), &t.Records()[1]);
  EXPECT_EQ(t.Find(12), nullptr);  // written "012" by its driver
  EXPECT_EQ(t.Find(65537), &t.Records()[4]);
  EXPECT_EQ(t.Find(1), nullptr);
  EXPECT_FALSE(t.Records()[0].Play.Held());
  EXPECT_FALSE(t.Records()[0].Record.Held());
}

// Of seven lines two give records. Four are logged: a name that is not a number, a value that is
// not a number, a line without an equals sign, and 99999999999, which does not fit in 32 bits. The
// blank line is skipped without a log entry, and a bad line does not stop the reading of those
// after it.
TEST(ResourceTable, SkipsAndLogsGarbageLines) {
  std::vector<std::string> logged;
  TResourceTable t({"1=1\r\nabc=1\r\n2=x\r\n\r\nnoequals\r\n3=1\r\n99999999999=1"},
                   [&](const std::string& l) { logged.push_back(l); });
  ASSERT_EQ(t.Records().size(), 2u);
  EXPECT_EQ(t.Records()[1].ResID, 3);
  EXPECT_EQ(logged.size(), 4u);
}

// Both records stay in the table, but a lookup by number can only reach the one from slot 0.
TEST(ResourceTable, DuplicateResIdReachesTheLowerSlot) {
  TResourceTable t({"5=1", "5=2"}, {});
  ASSERT_EQ(t.Records().size(), 2u);
  EXPECT_EQ(t.Find(5), &t.Records()[0]);
}

// Clients 1, 2, 1, 3 are queued; removing client 1 takes both of its tasks, not just the first,
// and leaves 2, 3 in order. After 2 is popped, the task of client 7 is put back in front and so
// comes out before 3. An empty queue answers with null.
TEST(ResourceTable, QueueIsFifoAndDropsADepartedClient) {
  TCMDTaskQueue q;
  for (int32_t c : {1, 2, 1, 3}) q.Push(*MakeTask(tkKernelRecord, nullptr, c, "x", 1));
  EXPECT_EQ(q.RemoveClient(1), 2u);
  EXPECT_EQ(q.Pop()->Client, 2);
  std::vector<TaskPtr> back;
  back.push_back(MakeTask(tkKernelRecord, nullptr, 7, "y", 1));
  q.PushFront(std::move(back));
  EXPECT_EQ(q.Pop()->Client, 7);
  EXPECT_EQ(q.Pop()->Client, 3);
  EXPECT_EQ(q.Pop(), nullptr);
}

}  // namespace

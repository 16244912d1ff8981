// The administrator points over real loopback sockets, the shipped transport
// library and a real store in a temporary folder.
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <spandsp.h>

#include "admin/admin_format.h"
#include "admin/data_client.h"
#include "common/byte_order.h"
#include "kernel/kern_records.h"
#include "kernel/kernel_connection_manager.h"
#include "log/log.h"
#include "tests/admin/admin_server.h"
#include "tests/support/process.h"
#include "tests/support/log_file.h"
#include "tools/kernclient/kern_client.h"

using namespace fsrv;
using namespace fsrv::admin;
namespace fs = std::filesystem;
using fsrv::test::AdminServer;
using fsrv::test::OpenCount;
using fsrv::test::WaitUntil;
using std::chrono::milliseconds;

namespace {

// One process log for the whole binary, in a folder of its own.
class LogEnvironment : public ::testing::Environment {
 public:
  // The log is opened once for all tests and never emptied between them, so tests compare line
  // counts from before and after an action instead of absolute numbers.
  void SetUp() override { LogOpenAt(dir_.Slash(), "FileServer.bin", ""); }
  void TearDown() override { LogClose(); }
  static std::string Folder() { return dir_.Slash(); }

 private:
  // Static, so that Folder() works without an instance; the temporary folder lasts as long as the
  // process.
  static inline fsrv::test::TempDir dir_;
};
// GoogleTest takes ownership of the raw pointer. The initializer runs before main, so the
// environment is registered in time for the first test.
const auto* const g_logEnv = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Every "Admin" tagged line written so far.
std::string AdminLog() {
  std::string all;
  std::error_code ec;
  // The error code keeps a missing Logs folder from throwing; the result is then empty. rfind from
  // position 0 tests for a file name that begins with "Admin_".
  for (auto& e : std::filesystem::recursive_directory_iterator(LogEnvironment::Folder() + "Logs", ec))
    if (e.path().filename().string().rfind("Admin_", 0) == 0) all += fsrv::test::ReadLogFile(e.path());
  return all;
}

// Reads all log files again on every call, so the result is current but grows slower as the log
// grows.
size_t Count(const std::string& text) {
  const std::string all = AdminLog();
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// A line may reach the file after the reply reached the client, hence the polling. The caller must
// take `before` ahead of the action, or the line may already be counted in it.
bool LogGains(const std::string& text, size_t before) {
  return WaitUntil([&] { return Count(text) > before; }, std::chrono::seconds(5));
}

// Repeatable pseudo-random bytes: the same size and seed give the same string, so a test can
// rebuild the expected content. Bits 16 to 23 of the state are used because the low bits of such a
// generator repeat after short periods.
std::string Pattern(size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// A literal with its embedded zero bytes.
template <size_t N>
std::string Lit(const char (&s)[N]) {
  // N counts the terminator the compiler adds; N - 1 drops it and keeps the zeros written in the
  // literal, so Lit("\0") is one byte long.
  return std::string(s, N - 1);
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

void Le16(std::string& s, uint16_t v) { s.append({char(v & 0xFF), char(v >> 8)}); }
void Le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// A WAV file: RIFF, fmt (16 bytes, or more with `fmtExtra`), data.
std::string Wave(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t align,
                 const std::string& samples, uint32_t fmtSize = 16) {
  std::string fmt;
  Le16(fmt, tag);
  Le16(fmt, channels);
  Le32(fmt, rate);
  // The byte rate follows from the block size, so a test that passes align 0 also gets a byte rate
  // of 0.
  Le32(fmt, rate * align);
  Le16(fmt, align);
  Le16(fmt, bits);
  // The padding is zeros, so the first two extra bytes read as a cbSize of 0.
  if (fmtSize > 16) fmt.append(fmtSize - 16, '\0');
  std::string body = "WAVEfmt ";
  Le32(body, fmtSize);
  body += fmt.substr(0, std::min<size_t>(fmt.size(), fmtSize));
  body += "data";
  Le32(body, static_cast<uint32_t>(samples.size()));
  body += samples;
  std::string w = "RIFF";
  // The RIFF size counts from "WAVE" on: with a 16-byte fmt it is 36 plus the samples, and the
  // whole file is 44 plus the samples.
  Le32(w, static_cast<uint32_t>(body.size()));
  return w + body;
}

// A wave with a period of 40 samples: 20 values climbing from 0 to 12000 * 19 / 20 = 11400, then
// the same with the sign turned. At 8 kHz that is a 200 Hz tone.
std::string Pcm16(size_t samples) {
  std::string s;
  for (size_t i = 0; i < samples; ++i)
    Le16(s, static_cast<uint16_t>(static_cast<int16_t>(12000 * ((i % 40) < 20 ? 1 : -1) * int(i % 20) / 20)));
  return s;
}

class AdminTest : public ::testing::Test {
 protected:
  // Each test has its own server with its own ports and store folder; only the log is shared.
  AdminServer server;

  // The reply or notification for `record`, the next record of its type.
  static Bytes Ask(TAdminClient& c, const Bytes& record) {
    c.SendRecord(record);
    // The first byte of a record is its type, and the reply carries the same one. After a timeout
    // the failure is noted and an empty record returned, so callers read fields with at(), which
    // throws instead of reading past the end.
    auto r = c.WaitRecord(record[0], std::chrono::seconds(10));
    EXPECT_TRUE(r.has_value()) << "no reply to type " << int(record[0]);
    return r.value_or(Bytes{});
  }
  // Waits until the server knows the client's data connection (a fresh one
  // may reach the data point after the next command reaches the control point).
  static void Attach(TAdminClient& c) { ASSERT_EQ(c.Load({123456}).Status, stNoFile); }
  // A save through raw records: command, reply, then the head and bytes.
  static uint8_t SaveRaw(TAdminClient& c, bool wave, uint32_t headId, const std::string& bytes,
                         uint32_t announced) {
    Attach(c);
    // The command always names message 900. A different headId therefore makes the file head
    // disagree with the command, which is how the wrong-identifier cases are made.
    const Bytes reply = Ask(c, MakeSave(wave, c.DataAddress(), c.DataPortSeen(), 900));
    EXPECT_EQ(reply.at(kStatusOffset), stOk);
    uint8_t head[kFileHeadSize];
    PutFileHead(head, TFileHead{headId, announced});
    c.SendData(head, sizeof(head));
    // The number of bytes sent is independent of `announced`: fewer leave the save waiting for
    // more, surplus ones test what happens after its end.
    c.SendData(bytes.data(), bytes.size());
    return reply.at(kStatusOffset);
  }
  // Builds the expected notification with the address and port of this client's data connection,
  // by which the server names a transfer.
  static Bytes Notification(TAdminClient& c, uint8_t type, uint8_t status) {
    return MakeNotification(type, c.DataAddress(), c.DataPortSeen(), status);
  }
  // Reads exactly `n` data bytes.
  static std::string ReadData(TAdminClient& c, size_t n) {
    std::string out;
    std::vector<char> buf(65536);
    // Returns a shorter string when the 20 seconds run out, so callers compare the size before the
    // content.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      // Never asks for more than is still wanted, so bytes after the first n stay in the
      // connection for a later read.
      const size_t got = c.ReceiveData(buf.data(), std::min(buf.size(), n - out.size()), milliseconds(100));
      out.append(buf.data(), got);
    }
    return out;
  }
};

// ---------------------------------------------------------------- formats

TEST(AdminFormat, HeadAddressIsCutAtZeroOrAtSixteenBytes) {
  Bytes r = MakeHead(rtLoad, "192.168.100.200:1", 0x1234);  // 17 characters: cut to 16
  ASSERT_EQ(r.size(), kHeadSize);
  // The address has 15 characters, so the colon is the sixteenth and the last one kept. The port
  // stays whole because it has its own two bytes.
  EXPECT_EQ(ParseHead(r.data(), r.size()).Address, "192.168.100.200:");
  EXPECT_EQ(ParseHead(r.data(), r.size()).Port, 0x1234);
  r = MakeHead(rtLoad, "10.0.0.1", 7);
  EXPECT_EQ(ParseHead(r.data(), r.size()).Address, "10.0.0.1");
  // The port follows the type byte and the 16 address bytes, low byte first.
  EXPECT_EQ(r[17], 7);
  EXPECT_EQ(r[18], 0);
}

// Peer addresses longer than the record's 16 bytes (IPv6) still match.
TEST(AdminFormat, DataAddressMatchesAsTheRecordCutsIt) {
  // The record keeps "2001:db8:85a3:0:", the first 16 of 31 characters, and must still match the
  // full peer address. The same text without the last colon has only 15 characters; that is no cut
  // address, so it must not match.
  const std::string v6 = "2001:db8:85a3:0:0:8a2e:370:7334";
  struct Case {
    std::string named, peer;
    bool same;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.12", false},
      {"::1", "::1", true},
      {ParseHead(MakeHead(rtLoad, v6, 1).data(), kHeadSize).Address, v6, true},
      {"2001:db8:85a3:0", v6, false},
      {"", "10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameDataAddress(c.named, c.peer), c.same) << c.named << " / " << c.peer;
}

// An existing ReservID item is replaced, whatever its case, and a missing one is added after the
// other texts. The last two cases show that a missing final zero is supplied and that empty texts
// are kept.
TEST(AdminFormat, ReserveReplySetsReservIdAndRefusesWhatDoesNotFit) {
  struct Case {
    std::string body, expected;
  } cases[] = {
      {Lit("a=1\0ReservID=x\0"), Lit("a=1\0ReservID=42\0")},
      {Lit("\0"), Lit("\0ReservID=42\0")},
      {"reservid=3", Lit("ReservID=42\0")},
      {Lit("x=\0\0"), Lit("x=\0\0ReservID=42\0")},
  };
  for (const auto& c : cases) {
    const Bytes cmd = ToBytes("\x05" + c.body);
    EXPECT_EQ(ToString(MakeReserveReply(cmd.data(), cmd.size(), 42)), Lit("\x05\0") + c.expected)
        << c.body;
  }
  // The text alone is as long as the reply buffer, which leaves no room for the identifier. An
  // empty result stands for the refusal.
  const Bytes big = ToBytes("\x05" + std::string(kReserveBufferSize, 'a'));
  EXPECT_TRUE(MakeReserveReply(big.data(), big.size(), 1).empty());
  const Bytes failed = MakeReserveFailure(big.data(), big.size());
  // The failure reply is the command itself with one status byte put in after the type, so it is
  // one byte longer than the command.
  ASSERT_EQ(failed.size(), big.size() + 1);
  EXPECT_EQ(failed[1], stUnexpected);
}

// Names are matched without regard to case. The user data may stand under either of two names; the
// first case holds both and takes UserData. Items that are absent still appear in the reply, with
// empty values.
TEST(AdminFormat, SendMailReplyTakesAliasAndUserData) {
  struct Case {
    std::string items, alias, user;
  } cases[] = {
      {Lit("Alias=office\0UserData=7\0USER_DATA=9\0"), "office", "7"},
      {Lit("alias=x\0USER_DATA=abc"), "x", "abc"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const Bytes cmd = ToBytes("\x04" + c.items);
    // The code 255 appears twice, as the status byte and as text after "Error=". The zeros are
    // added as single characters because a literal used as a C string would end at them.
    const std::string expected = std::string("\x04\xFF") + "AttachmentsSize=0" + '\0' + "alias=" + c.alias +
                                 '\0' + "Error=255" + '\0' + "UserData=" + c.user + '\0';
    EXPECT_EQ(ToString(MakeSendMailReply(cmd.data(), cmd.size(), 255, 0)), expected);
  }
}

// ---------------------------------------------------------------- control point

TEST_F(AdminTest, RecordsNamingNoDataConnectionAreAnsweredWithStatus1) {
  // The client does have a data connection, but the records name another address or port, so the
  // server must find none rather than fall back on the one it has.
  auto c = server.Client();
  const std::string addr = "10.9.8.7";
  struct Case {
    Bytes command, reply;
  } cases[] = {
      {MakeLoad(addr, 1, {5}), {}},
      {MakeSave(true, addr, 1, std::nullopt), {}},
      {MakeSave(false, addr, 1, 77), {}},
      {MakeCancel(rtLoadNotify, addr, 1), MakeNotification(rtLoadNotify, addr, 1, 1)},
      {MakeCancel(rtSaveNotify, addr, 1), MakeNotification(rtSaveNotify, addr, 1, 1)},
      // The right address with another port is another connection.
      {MakeLoad(c->DataAddress(), static_cast<uint16_t>(c->DataPortSeen() + 1), {5}), {}},
  };
  for (auto& k : cases) {
    // An empty expected reply stands for the usual one: the command itself with status 1 put in at
    // kStatusOffset. Cancels are answered with a notification instead.
    if (k.reply.empty()) k.reply = InsertStatus(k.command.data(), k.command.size(), kStatusOffset, 1);
    EXPECT_EQ(Ask(*c, k.command), k.reply) << "type " << int(k.command[0]);
  }
}

TEST_F(AdminTest, ShortAndUnknownRecordsAreLoggedAndNotAnswered) {
  auto c = server.Client();
  Attach(*c);
  // A head of 19 bytes with three more: one byte short of the first four-byte identifier.
  Bytes load22 = MakeHead(rtLoad, c->DataAddress(), c->DataPortSeen());
  load22.insert(load22.end(), {1, 2, 3});
  struct Case {
    Bytes record;
    std::string line;
  } cases[] = {
      {Bytes{0, 1, 2}, "Недостаточно параметров в команде 0h"},
      {Bytes(18, 101), "Недостаточно параметров в команде 65h"},
      {Bytes{16, 0}, "Недостаточно параметров в команде 10h"},
      {load22, "Недостаточно параметров в команде 0h"},
      {Bytes{2, 7, 0, 0}, "Недостаточно параметров в команде 2h (Удалить сообщение)"},
      {Bytes{5}, "Недостаточно параметров в команде 5h (Зарезервировать идентификатор)"},
      {Bytes{3, 1}, "Неизвестная команда от \"Администратора\" 3h"},
      {Bytes{0xC8}, "Неизвестная команда от \"Администратора\" C8h"},
  };
  for (const auto& k : cases) {
    // Several cases expect the same words and the log lasts for the whole run, so only a rise
    // above this count shows that the new record was logged.
    const size_t before = Count(k.line);
    c->SendRecord(k.record);
    // One barrier through each worker that could answer: any reply to the
    // bad record would come before them.
    c->SendRecord(MakeDelete({123456}));
    c->SendRecord(MakeLoad(c->DataAddress(), c->DataPortSeen(), {123456}));
    // Delete and load pass through different workers, so their two replies may come in either
    // order. Any other record here would be an answer to the bad one.
    for (int i = 0; i < 2; ++i) {
      auto r = c->ReceiveRecord(std::chrono::seconds(10));
      ASSERT_TRUE(r.has_value());
      ASSERT_TRUE(r->at(0) == rtDelete || (r->at(0) == rtLoad && r->at(kStatusOffset) == stNoFile))
          << "unexpected reply of type " << int(r->at(0)) << " to " << k.line;
    }
    EXPECT_TRUE(LogGains(k.line, before)) << k.line;
  }
}

TEST_F(AdminTest, DeleteAnswersTheCommandWithStatusInserted) {
  server.Store(7, "seven");
  std::string path8 = server.PathOf(8);
  // Swaps the four characters of the extension, so message 8 lies under the other name a message
  // may have; delete must find both kinds.
  path8.replace(path8.size() - 4, 4, ".mail");
  fsrv::test::WriteFile(path8, "eight");
  auto c = server.Client(false);
  // Type 2, then the identifiers 7 and 8 as four bytes each, low byte first. The reply has the
  // status 0 put in after the type.
  const Bytes cmd{2, 7, 0, 0, 0, 8, 0, 0, 0};
  EXPECT_EQ(Ask(*c, cmd), (Bytes{2, 0, 7, 0, 0, 0, 8, 0, 0, 0}));
  EXPECT_FALSE(server.Exists(7));
  EXPECT_FALSE(server.Exists(8));
  // Trailing bytes that make no whole identifier are echoed but not used.
  server.Store(9, "nine");
  // The fifth byte after the type starts an identifier that never completes. It comes back in the
  // reply, and message 9 is deleted all the same.
  EXPECT_EQ(Ask(*c, Bytes{2, 9, 0, 0, 0, 1}), (Bytes{2, 0, 9, 0, 0, 0, 1}));
  EXPECT_FALSE(server.Exists(9));
}

TEST_F(AdminTest, ReserveAllocatesAndAnswersTheTexts) {
  auto c = server.Client(false);
  // The literal is split after "\x05" because a hex escape takes every hex digit that follows:
  // "\x05a" would be one character.
  EXPECT_EQ(ToString(Ask(*c, ToBytes(Lit("\x05" "a=1\0ReservID=x\0")))),
            Lit("\x05\0a=1\0ReservID=1\0"));
  EXPECT_EQ(ToString(Ask(*c, Bytes{5, 0})), Lit("\x05\0\0ReservID=2\0"));
  // Two reservations moved the counter from 1 to 3, each using exactly one number.
  EXPECT_EQ(server.Files().NextId(), 3u);
  EXPECT_FALSE(server.Exists(1));  // reserved, not created

  const size_t before = Count("Неизвестная ошибка при выполнении команды \"зарезервировать идентификатор\": ");
  // 9000 characters are more than the reply can hold, so the server answers with the failure
  // record and logs the error.
  const Bytes big = ToBytes("\x05" + std::string(9000, 'k'));
  const Bytes reply = Ask(*c, big);
  EXPECT_EQ(reply, MakeReserveFailure(big.data(), big.size()));
  EXPECT_TRUE(LogGains("Неизвестная ошибка при выполнении команды \"зарезервировать идентификатор\": ", before));
}

TEST_F(AdminTest, SendMailWithoutMailAliasesAnswersNoSuchAlias) {
  auto c = server.Client(false);
  // The alias and user data of the command are echoed, and the code 10 stands both in the status
  // byte and in the Error item.
  const Bytes reply = Ask(*c, ToBytes(Lit("\x04" "Alias=office\0UserData=7\0To=a@b\0")));
  EXPECT_EQ(ToString(reply), Lit("\x04\x0A" "AttachmentsSize=0\0alias=office\0Error=10\0UserData=7\0"));
}

// ---------------------------------------------------------------- load

TEST_F(AdminTest, TenThousandByteMessageDownloadsAsHeadAndBytesAndNothingMore) {
  const std::string body = Pattern(10000);
  server.Store(42, body);
  auto c = server.Client();
  Attach(*c);
  const Bytes cmd = MakeLoad(c->DataAddress(), c->DataPortSeen(), {42});
  // The reply on the control connection is the command with a status added; the file itself goes
  // over the data connection.
  EXPECT_EQ(Ask(*c, cmd), InsertStatus(cmd.data(), cmd.size(), kStatusOffset, stOk));
  const std::string got = ReadData(*c, 8 + 10000);
  ASSERT_EQ(got.size(), 8u + 10000u);
  const TFileHead head = GetFileHead(reinterpret_cast<const uint8_t*>(got.data()));
  EXPECT_EQ(head.Id, 42u);
  EXPECT_EQ(head.Size, 10000u);
  EXPECT_EQ(got.substr(8), body);
  char extra;
  // Asks for one more byte for 300 ms to show that nothing follows the announced size, no trailer
  // and no second head.
  EXPECT_EQ(c->ReceiveData(&extra, 1, milliseconds(300)), 0u);
  // The server runs inside the test process, so its open files show up among the test's own
  // descriptors. The wait is needed because the file may be closed just after the last byte went
  // out.
  EXPECT_TRUE(WaitUntil([&] { return OpenCount(server.PathOf(42)) == 0; }));
}

TEST_F(AdminTest, SeveralMessagesComeInOrderEachWithItsHead) {
  const std::string a = Pattern(9000, 1), b = Pattern(8184, 2);
  // An empty message must still send its head, or the client could not tell where the next file
  // starts.
  server.Store(3, "");
  server.Store(1, a);
  server.Store(2, b);
  auto c = server.Client();
  // The order asked for differs from the order of the numbers, and message 1 is named twice: each
  // mention must yield its own copy.
  const TLoadResult r = c->Load({3, 1, 2, 1});
  ASSERT_EQ(r.Status, stOk);
  ASSERT_EQ(r.Files.size(), 4u);
  EXPECT_EQ(r.Files[0].Id, 3u);
  EXPECT_TRUE(r.Files[0].Data.empty());
  EXPECT_EQ(ToString(r.Files[1].Data), a);
  EXPECT_EQ(ToString(r.Files[2].Data), b);
  EXPECT_EQ(ToString(r.Files[3].Data), a);
}

// Files that end just before, at and just after a block's end, in one load:
// every head and byte where the stream puts it, nothing lost at the seams.
TEST_F(AdminTest, MessagesAroundTheBlockSizeComeWhole) {
  constexpr size_t kBlock = TDataClient::kLoadBlock;
  // The first size fills a block exactly together with its head and the second spills one byte
  // into the next. The empty and the one-byte file put a head close behind another, and the last
  // spans more than two blocks.
  const std::vector<size_t> sizes = {kBlock - kFileHeadSize, kBlock - kFileHeadSize + 1, 0, kBlock, 1,
                                     2 * kBlock + 3};
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < sizes.size(); ++i) {
    ids.push_back(static_cast<uint32_t>(70 + i));
    // A different seed per file makes swapped or shifted contents show up as a mismatch.
    server.Store(ids.back(), Pattern(sizes[i], static_cast<uint8_t>(i + 1)));
  }
  auto c = server.Client();
  const TLoadResult r = c->Load(ids);
  ASSERT_EQ(r.Status, stOk);
  ASSERT_EQ(r.Files.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(r.Files[i].Id, ids[i]);
    // Compared inside EXPECT_TRUE so that a failure does not print whole files.
    EXPECT_TRUE(ToString(r.Files[i].Data) == Pattern(sizes[i], static_cast<uint8_t>(i + 1)));
  }
  for (uint32_t id : ids) EXPECT_TRUE(WaitUntil([&] { return OpenCount(server.PathOf(id)) == 0; }));
}

TEST_F(AdminTest, LoadWithAMissingMessageAnswers3AndClosesTheOthers) {
  server.Store(5, Pattern(100));
  auto c = server.Client();
  // Message 5 exists and stands first, yet one missing identifier refuses the whole load, and no
  // byte of 5 may be sent.
  EXPECT_EQ(c->Load({5, 6}).Status, stNoFile);
  EXPECT_TRUE(WaitUntil([&] { return OpenCount(server.PathOf(5)) == 0; }));
  char extra;
  EXPECT_EQ(c->ReceiveData(&extra, 1, milliseconds(200)), 0u);
  // The load is idle again.
  EXPECT_EQ(c->Load({5}).Status, stOk);
}

class AdminBigLoadTest : public AdminTest {
 protected:
  // Larger than what loopback socket buffers hold, so the load stays Sending
  // while the client reads nothing.
  static constexpr size_t kBig = 24u << 20;
  // Kept as a member because the tests compare the received bytes with it.
  std::string big = Pattern(kBig, 3);
  void SetUp() override { server.Store(50, big); }

  Bytes StartLoad(TAdminClient& c, const std::vector<uint32_t>& ids = {50}) {
    const Bytes cmd = MakeLoad(c.DataAddress(), c.DataPortSeen(), ids);
    // A fresh data connection may still be unknown to the server, so that one status is retried,
    // for about two seconds at 20 ms a try. Any other answer goes back at once, "busy" included,
    // since some tests wait for exactly that.
    for (int i = 0; i < 100; ++i) {
      const Bytes r = Ask(c, cmd);
      if (r.at(kStatusOffset) != stNoDataConnection) return r;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return {};
  }
};

// A transfer that stops moving bytes closes its data connection once the
// idle timeout has passed: its file is closed and it is notified as closing.
TEST_F(AdminBigLoadTest, StalledTransfersAreClosedAfterTheIdleTimeout) {
  // The idle timeout is shortened by a restart before any client connects, so that every
  // connection of this test runs under it.
  server.Restart("IdleTimeout=1\n");
  const std::string logged = "простаивает";
  struct Case {
    const char* name;
    bool load;
  } cases[] = {{"load never read", true}, {"save stops sending", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const size_t before = Count(logged);
    // Each case ends with its data connection closed by the server, so each needs a client of its
    // own.
    auto c = server.Client();
    uint8_t type = rtLoadNotify;
    std::string path = server.PathOf(50);
    if (k.load) {
      ASSERT_EQ(StartLoad(*c).at(kStatusOffset), stOk);
    } else {
      // Three bytes of an announced 1000: the save keeps waiting for the rest until the timeout
      // ends it.
      SaveRaw(*c, false, 900, "abc", 1000);
      type = rtSaveNotify;
      path = server.PathOf(900);
    }
    auto note = c->WaitRecord(type, std::chrono::seconds(20));
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(*note, Notification(*c, type, stClosing));
    // The stored file must be released as well, or a stalled peer would hold a descriptor for
    // good.
    EXPECT_TRUE(WaitUntil([&] { return OpenCount(path) == 0; }));
    EXPECT_TRUE(LogGains(logged, before));
  }
}

TEST_F(AdminBigLoadTest, SecondLoadWhileSendingGets2AndTheFirstGoesOn) {
  auto c = server.Client();
  ASSERT_EQ(StartLoad(*c).at(kStatusOffset), stOk);
  // The client has read nothing from the data connection, so the first load cannot have finished
  // when the second is asked for.
  EXPECT_EQ(StartLoad(*c).at(kStatusOffset), stLoadBusy);
  // The stream must hold one head and the message without a break; anything sent for the refused
  // load would shift the comparison.
  const std::string got = ReadData(*c, 8 + kBig);
  ASSERT_EQ(got.size(), 8 + kBig);
  EXPECT_TRUE(got.substr(8) == big);
}

// A load of many messages holds a descriptor only for the one being sent.
TEST_F(AdminBigLoadTest, FilesAreOpenedOneAtATime) {
  auto c = server.Client();
  // The same large message four times, so one path is enough to count the descriptors.
  ASSERT_EQ(StartLoad(*c, {50, 50, 50, 50}).at(kStatusOffset), stOk);
  ASSERT_EQ(ReadData(*c, 8).size(), 8u);
  // Only the head has been read, so the first file is still being sent. A server that opened the
  // whole list in advance would show four.
  EXPECT_EQ(OpenCount(server.PathOf(50)), 1);
  EXPECT_EQ(Ask(*c, MakeCancel(rtLoadNotify, c->DataAddress(), c->DataPortSeen())),
            Notification(*c, rtLoadNotify, stLoadCancelled));
  EXPECT_TRUE(WaitUntil([&] { return OpenCount(server.PathOf(50)) == 0; }));
}

TEST_F(AdminBigLoadTest, CancelNotifies129AndFreesTheLoad) {
  auto c = server.Client();
  ASSERT_EQ(StartLoad(*c).at(kStatusOffset), stOk);
  // A cancel has no reply of its own; its answer is the notification of the ended load, which has
  // the same type.
  EXPECT_EQ(Ask(*c, MakeCancel(rtLoadNotify, c->DataAddress(), c->DataPortSeen())),
            Notification(*c, rtLoadNotify, stLoadCancelled));
  EXPECT_TRUE(WaitUntil([&] { return OpenCount(server.PathOf(50)) == 0; }));
  // Freed once the server has seen its notification go out, which can come
  // just after the administrator read it; a busy answer changes nothing.
  EXPECT_TRUE(WaitUntil([&] { return StartLoad(*c).at(kStatusOffset) == stOk; }));
}

TEST_F(AdminBigLoadTest, ClosingTheDataConnectionNotifies130) {
  auto c = server.Client();
  ASSERT_EQ(StartLoad(*c).at(kStatusOffset), stOk);
  const Bytes expected = Notification(*c, rtLoadNotify, stClosing);
  c->CloseData();
  // The control connection is still up and carries the news that the data connection is gone.
  auto note = c->WaitRecord(rtLoadNotify, std::chrono::seconds(10));
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note, expected);
  EXPECT_TRUE(WaitUntil([&] { return OpenCount(server.PathOf(50)) == 0; }));
}

TEST_F(AdminBigLoadTest, LosingTheControlConnectionDoesNotStopASendingLoad) {
  auto c = server.Client();
  ASSERT_EQ(StartLoad(*c).at(kStatusOffset), stOk);
  // The head on the data connection shows the load is sending, not just prepared.
  ASSERT_EQ(ReadData(*c, 8).size(), 8u);
  c->CloseControl();
  // The eight head bytes were read above, so exactly the message is left. It must arrive whole
  // although nobody is left to receive a notification.
  const std::string got = ReadData(*c, kBig);
  ASSERT_EQ(got.size(), kBig);
  EXPECT_TRUE(got == big);
  EXPECT_TRUE(WaitUntil([&] { return OpenCount(server.PathOf(50)) == 0; }));
}

// ---------------------------------------------------------------- save

TEST_F(AdminTest, RawSaveStoresExactlyTheBytesSent) {
  auto c = server.Client();
  const std::string body = Pattern(100);
  const TSaveResult r = c->Save(false, 77, reinterpret_cast<const uint8_t*>(body.data()), body.size());
  ASSERT_EQ(r.Status, stOk);
  EXPECT_EQ(r.Id, 77u);
  // The client cannot know when the server has written the last byte, so content and closed file
  // are polled together.
  EXPECT_TRUE(WaitUntil([&] { return server.Stored(77) == body && OpenCount(server.PathOf(77)) == 0; }));
}

// A peer uploading as fast as it can to a worker that cannot keep up is held
// back by TCP: the server queues little more than its bound, resumes reading
// as the worker drains, and the upload arrives whole.
TEST_F(AdminTest, FastUploadToAHeldWorkerIsHeldBackAndArrivesWhole) {
  // Set up before the client connects, because the hold applies only to connections made
  // afterwards.
  fsrv::test::HeldWorkers held(server.Admin());
  auto c = server.Client();
  const std::string body = Pattern(12u << 20, 7);
  // Written by the uploader and polled here, hence atomic. The result and the failure text need no
  // lock: they are read only after the join.
  std::atomic<bool> sentAll{false};
  TSaveResult r;
  std::string failure;
  std::thread uploader([&] {
    try {
      r = c->Save(false, 77, reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                  [&](uint64_t done, uint64_t total) { sentAll = done == total; });
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  // Without the pause the server would take in the whole upload. (The
  // sender may still finish first where socket buffers are large.)
  EXPECT_TRUE(WaitUntil([&] { return server.Admin().DataBacklog().Paused || sentAll.load(); },
                        std::chrono::seconds(30)));
  // Must come before the join: while the worker is held, the upload may never finish and the join
  // would wait for it.
  held.Open();
  uploader.join();
  // An exception leaving the thread would end the process, so its text is carried over and checked
  // here.
  ASSERT_EQ(failure, "");
  EXPECT_EQ(r.Status, stOk);
  EXPECT_TRUE(WaitUntil([&] { return OpenCount(server.PathOf(77)) == 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(server.Stored(77) == body);
  const TDataClient::TBacklog b = server.Admin().DataBacklog();
  // One read of the transport (64 KB) may land after the bound is reached.
  EXPECT_LE(b.HighWater, TDataClient::kMaxQueuedData + 64 * 1024);
  // Reading must have resumed by the end, or the connection would stay blocked for its next
  // transfer.
  EXPECT_FALSE(b.Paused);
}

// Every point shares the transport's one thread. A data connection that
// closes while its worker still has a large backlog must not hold that thread
// until the backlog drains: a kernel's resource query is answered while the
// worker is still held, and the save is notified as closing afterwards.
TEST_F(AdminTest, KernelIsAnsweredWhileAClosedDataConnectionsBacklogWaits) {
  fsrv::test::TempDir kernelDir;
  const int kernelPort = fsrv::test::FreePort();
  const std::string config = kernelDir.Slash() + "FileServer.ini";
  fsrv::test::WriteFile(config, "[FILESERVER]\nRootDir=" + server.Folder() + "store\n[KERN_CONTROL_POINT]\nIP=127.0.0.1\nPort=" +
                                    std::to_string(kernelPort) + "\n");
  // A second manager for kernels runs beside the administrator's in this process, on its own port
  // and with the same store folder.
  TFileManager kernelFiles(config);
  TCpuManager kernel(config, kernelFiles);
  kernel.SetStarted(true);
  TKernClient k("127.0.0.1", kernelPort);
  ASSERT_TRUE(WaitUntil([&] { return kernel.KernelCount() == 1; }));

  fsrv::test::HeldWorkers held(server.Admin());
  auto c = server.Client();
  const std::string body = Pattern(512 * 1024, 3);
  // Half a megabyte is sent and four are announced, so the save is still incomplete when the
  // connection closes and must end with the closing status.
  SaveRaw(*c, false, 900, body, 4u << 20);
  // Waits until the head and all bytes lie in the queue of the held worker; closing earlier would
  // leave the backlog smaller than intended.
  ASSERT_TRUE(WaitUntil([&] { return server.Admin().DataBacklog().Queued == kFileHeadSize + body.size(); },
                        std::chrono::seconds(10)));
  c->CloseData();
  // Gone from the manager's list: the transport is in its disconnect or past it.
  ASSERT_TRUE(WaitUntil([&] { return server.Admin().DataBacklog().Queued == 0; }, std::chrono::seconds(10)));

  // The 7 sent here comes back as the second byte of the answer, which ties the answer to this
  // query.
  k.Send(kern::BuildGetResources(7));
  const auto answer = k.WaitFor([](const kern::Bytes& b) { return !b.empty() && b[0] == 2; }, std::chrono::seconds(10));
  EXPECT_EQ(answer, (kern::Bytes{2, 7, 0, 1}));
  // A wait of zero only looks at what has already come. No notification yet proves that the kernel
  // was answered while the backlog was still waiting.
  EXPECT_FALSE(c->WaitRecord(rtSaveNotify, milliseconds(0)).has_value()) << "the worker was held";
  held.Open();
  auto note = c->WaitRecord(rtSaveNotify, std::chrono::seconds(10));
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note, Notification(*c, rtSaveNotify, stClosing));
}

// The same for the control point: commands queued for a held store worker
// stop the connection being read; every command is answered once it runs.
TEST_F(AdminTest, CommandFloodToAHeldStoreWorkerIsHeldBack) {
  // With `true` the store worker is held before each command, instead of the workers of the data
  // connections.
  fsrv::test::HeldWorkers held(server.Admin(), true);
  auto c = server.Client(false);
  // Reserve commands too long to answer in full: each is refused cheaply.
  const Bytes record = MakeReserve({"note=" + std::string(60000, 'x')});
  // 64 records of some 60000 bytes make about 3.8 MB, sent without reading a reply in between.
  constexpr int kRecords = 64;
  std::atomic<bool> sentAll{false};
  std::string failure;
  std::thread sender([&] {
    try {
      for (int i = 0; i < kRecords; ++i) c->SendRecord(record);
      sentAll = true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return server.Admin().ControlBacklog().Paused || sentAll.load(); },
                        std::chrono::seconds(30)));
  // Released before the join, since the sender may be blocked on a connection the server has
  // stopped reading.
  held.Open();
  sender.join();
  ASSERT_EQ(failure, "");
  // Each command must get exactly its own reply: being held back may delay commands but must not
  // lose any.
  for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(c->WaitRecord(rtReserve, std::chrono::seconds(20)).has_value()) << i;
  // The last command is counted out just after its reply went.
  EXPECT_TRUE(WaitUntil([&] { return server.Admin().ControlBacklog().Queued == 0; }));
  const TReadThrottle::TBacklog b = server.Admin().ControlBacklog();
  // One read (64 KB) may complete the record the reader held and another.
  EXPECT_LE(b.HighWater, TAdminManager::kMaxQueuedControl + 2 * 64 * 1024);
  EXPECT_FALSE(b.Paused);
}

TEST_F(AdminTest, SaveWithoutIdentifierAllocatesOne) {
  std::string name;
  server.Files().AllocateMessageId(name);  // takes 1
  auto c = server.Client();
  Attach(*c);
  // Without an identifier the command is just the 19-byte head; the server picks the number and
  // returns it in the reply.
  const Bytes cmd = MakeSave(false, c->DataAddress(), c->DataPortSeen(), std::nullopt);
  ASSERT_EQ(cmd.size(), 19u);
  const Bytes reply = Ask(*c, cmd);
  ASSERT_EQ(reply.size(), kSaveReplySize);
  // The reply starts with the command unchanged. The status follows at byte 19 and the identifier
  // at bytes 20 to 23, here 2 because 1 was taken above.
  EXPECT_TRUE(std::equal(cmd.begin(), cmd.end(), reply.begin()));
  EXPECT_EQ(reply[kStatusOffset], stOk);
  EXPECT_EQ(le::Get32(reply.data() + 20), 2u);
  uint8_t head[8];
  // The file head has to name the identifier from the reply; a different one would be refused as
  // wrong.
  PutFileHead(head, TFileHead{2, 3});
  c->SendData(head, 8);
  c->SendData("abc", 3);
  EXPECT_TRUE(WaitUntil([&] { return server.Stored(2) == "abc"; }));
}

// The store's rule for a taken identifier: a new message never goes over
// what took its name (here a folder, which the store does not take for a
// message and so hands the identifier out). Until the save reply names the
// identifier the save passes it over for the next; after the reply the
// administrator holds the number, so the save fails and what took it stays.
TEST_F(AdminTest, ANewSaveNeverGoesOverATakenIdentifier) {
  std::filesystem::create_directories(server.PathOf(1));
  auto c = server.Client();
  Attach(*c);
  const auto save = [&] {
    const Bytes reply = Ask(*c, MakeSave(false, c->DataAddress(), c->DataPortSeen(), std::nullopt));
    EXPECT_EQ(reply.at(kStatusOffset), stOk);
    return le::Get32(reply.data() + 20);
  };
  const auto send = [&](uint32_t id, const std::string& bytes) {
    uint8_t head[8];
    PutFileHead(head, TFileHead{id, uint32_t(bytes.size())});
    c->SendData(head, 8);
    c->SendData(bytes.data(), bytes.size());
  };
  const uint32_t passed = save();
  EXPECT_EQ(passed, 2u) << "the taken identifier was handed out";
  send(passed, "abc");
  EXPECT_TRUE(WaitUntil([&] { return server.Stored(2) == "abc"; }));
  EXPECT_TRUE(std::filesystem::is_directory(server.PathOf(1)));

  const uint32_t told = save();
  ASSERT_EQ(told, 3u);
  test::WriteFile(server.PathOf(told), "theirs");  // taken after the reply
  const std::string line = Format("Ошибка записи сообщения (ID=3) в файл %s: %s", server.PathOf(told).c_str(),
                                  std::strerror(EEXIST));
  const size_t before = Count(line);
  send(told, "ours");
  auto note = c->WaitRecord(rtSaveNotify, std::chrono::seconds(10));
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note, Notification(*c, rtSaveNotify, stConvertFailed));
  EXPECT_TRUE(LogGains(line, before));
  EXPECT_EQ(server.Stored(told), "theirs");
}

// 0 is what a failed reply carries: no client may store a message there.
TEST_F(AdminTest, SaveIntoIdentifierZeroIsRefusedAndLogged) {
  const std::string line = "Save into identifier 0 refused";
  const size_t before = Count(line);
  auto c = server.Client();
  Attach(*c);
  for (const bool wave : {false, true}) {
    const Bytes reply = Ask(*c, MakeSave(wave, c->DataAddress(), c->DataPortSeen(), 0));
    EXPECT_EQ(reply.at(kStatusOffset), stCannotCreate) << wave;
  }
  EXPECT_TRUE(LogGains(line, before + 1));
  EXPECT_FALSE(server.Exists(0));
  // The refusal leaves the connection free for a save elsewhere.
  EXPECT_EQ(Ask(*c, MakeSave(false, c->DataAddress(), c->DataPortSeen(), 5)).at(kStatusOffset), stOk);
}

TEST_F(AdminTest, WaveUploadIsStoredAsALaw) {
  // 16-bit 8 kHz mono, sent in pieces that split samples and the header.
  const std::string samples = Pcm16(8000);
  const std::string wav = Wave(1, 1, 8000, 16, 2, samples);
  ASSERT_EQ(wav.size(), 44u + 16000u);
  // The expected bytes come straight from spandsp's A-law encoder. Each sample is put together low
  // byte first, through unsigned casts so that a byte above 127 does not extend its sign into the
  // high half.
  std::string expected;
  for (size_t i = 0; i < samples.size(); i += 2)
    expected.push_back(static_cast<char>(linear_to_alaw(static_cast<int16_t>(
        static_cast<uint8_t>(samples[i]) | (static_cast<uint8_t>(samples[i + 1]) << 8)))));

  auto c = server.Client();
  // Sends only the file head; the WAV bytes follow in the loop below.
  ASSERT_EQ(SaveRaw(*c, true, 900, "", static_cast<uint32_t>(wav.size())), stOk);
  // 333 is odd, so every other cut falls inside a 16-bit sample, and the server has to carry the
  // half over to the next piece.
  for (size_t at = 0; at < wav.size(); at += 333) {
    c->SendData(wav.data() + at, std::min<size_t>(333, wav.size() - at));
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_TRUE(WaitUntil([&] { return server.Stored(900).size() == 8000 && OpenCount(server.PathOf(900)) == 0; }));
  EXPECT_TRUE(server.Stored(900) == expected);
  // A completed save sends no notification, so silence for 100 ms is the expected result.
  EXPECT_FALSE(c->WaitRecord(rtSaveNotify, milliseconds(100)).has_value());
}

TEST_F(AdminTest, StereoWaveAtAnotherRateEndsAsEightKilohertzMono) {
  // 22050 frames of two values each, which is why the count is doubled.
  const std::string samples = Pcm16(2 * 22050);  // one second of 22.05 kHz stereo
  auto c = server.Client();
  const std::string wav = Wave(1, 2, 22050, 16, 4, samples);
  const TSaveResult r = c->Save(true, 901, reinterpret_cast<const uint8_t*>(wav.data()), wav.size());
  ASSERT_EQ(r.Status, stOk);
  EXPECT_TRUE(WaitUntil([&] { return OpenCount(server.PathOf(901)) == 0 && server.Stored(901).size() > 7900; }));
  // One second at 8 kHz is 8000 A-law bytes, one per sample. A small difference is allowed because
  // of the rate change.
  EXPECT_NEAR(static_cast<double>(server.Stored(901).size()), 8000.0, 100.0);
}

TEST_F(AdminTest, BadUploadsAreNotified) {
  const std::string good = Wave(1, 1, 8000, 16, 2, Pcm16(100));
  std::string longFmt = Wave(1, 1, 8000, 16, 2, Pcm16(100), 60);  // fmt body beyond 50 bytes
  std::string lyingFmt = good;
  // Byte 16 is the low byte of the fmt size: it follows the 12-byte form header and the four
  // characters of "fmt ". The chunk then claims more than the format buffer takes.
  lyingFmt[16] = 100;  // fmt claims 100 bytes, the file holds 16
  struct Case {
    const char* name;
    bool wave;
    uint32_t headId;
    std::string bytes;
    uint8_t status;
    const char* line;
  } cases[] = {
      {"40-byte wav", true, 900, std::string(40, 'x'), stNotWave,
       "Сообщение (ID=900) не является Wav файлом (Размер сообщения меньше минимально возможного)"},
      {"wrong id", false, 901, "abc", stWrongId,
       "Полученный идентификатор в заголовке файла (901) не соответсвует заданному в сообщении msSaveMessage (900)"},
      {"not riff", true, 900, Pattern(200), stNotWave, "Сообщение (ID=900) не является корректным Wav файлом."},
      {"short not riff", true, 900, Pattern(60), stNotWave, "Сообщение (ID=900) не является корректным Wav файлом."},
      {"block align 0", true, 900, Wave(1, 1, 8000, 16, 0, Pcm16(100)), stNotWave,
       "Сообщение (ID=900) не является корректным Wav файлом."},
      {"fmt too long", true, 900, longFmt, stNotWave, "Сообщение (ID=900) не является корректным Wav файлом."},
      {"fmt lies", true, 900, lyingFmt, stNotWave, "Сообщение (ID=900) не является корректным Wav файлом."},
      // Refused at the header, before anything is written.
      {"unknown codec", true, 900, Wave(0x7777, 1, 8000, 8, 1, Pattern(500)), stNotWave,
       "Сообщение (ID=900) не является корректным Wav файлом."},
      {"12-bit pcm", true, 900, Wave(1, 1, 8000, 12, 2, Pattern(500)), stNotWave,
       "Сообщение (ID=900) не является корректным Wav файлом."},
  };
  // One client serves all cases, so each refused upload must also leave its connection fit for the
  // next save.
  auto c = server.Client();
  for (const auto& k : cases) {
    const size_t before = Count(k.line);
    // The announced size is the true one, so each refusal comes from the content or the identifier
    // and not from a short upload.
    SaveRaw(*c, k.wave, k.headId, k.bytes, static_cast<uint32_t>(k.bytes.size()));
    auto note = c->WaitRecord(rtSaveNotify, std::chrono::seconds(10));
    ASSERT_TRUE(note.has_value()) << k.name;
    EXPECT_EQ(*note, Notification(*c, rtSaveNotify, k.status)) << k.name;
    EXPECT_TRUE(LogGains(k.line, before)) << k.name;
    EXPECT_TRUE(WaitUntil([&] { return OpenCount(server.PathOf(900)) == 0; })) << k.name;
    // A refused WAV must leave nothing stored, not even the part already received.
    if (k.wave) {
      EXPECT_EQ(server.Stored(900), "") << k.name;
    }
  }
}

TEST_F(AdminTest, BytesBeyondTheAnnouncedCountAreDropped) {
  auto c = server.Client();
  const std::string body = Pattern(150);
  // 150 bytes are sent for a save of 100; the save has to end at the announced count by itself.
  SaveRaw(*c, false, 900, body, 100);
  EXPECT_TRUE(WaitUntil([&] { return OpenCount(server.PathOf(900)) == 0 && server.Stored(900).size() == 100; }));
  EXPECT_EQ(server.Stored(900), body.substr(0, 100));
  // The save is over: the next one is accepted and not fed the surplus.
  SaveRaw(*c, false, 900, "xyz", 3);
  EXPECT_TRUE(WaitUntil([&] { return server.Stored(900) == "xyz"; }));
}

TEST_F(AdminTest, ShortUploadEndsWithTheDataConnectionAndClosesTheFile) {
  auto c = server.Client();
  const std::string body = Pattern(500);
  SaveRaw(*c, false, 900, body, 1000);
  EXPECT_TRUE(WaitUntil([&] { return server.Partial(900).size() == 500; }));
  EXPECT_EQ(OpenCount(server.PartialPathOf(900)), 1);  // still receiving
  EXPECT_FALSE(server.Exists(900));
  const Bytes expected = Notification(*c, rtSaveNotify, stClosing);
  c->CloseData();
  auto note = c->WaitRecord(rtSaveNotify, std::chrono::seconds(10));
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note, expected);
  // A short upload is a failed one: no part of it stays.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(server.PartialPathOf(900)); }));
  EXPECT_FALSE(server.Exists(900));
}

TEST_F(AdminTest, CancelAndSecondSaveWhileReceiving) {
  auto c = server.Client();
  SaveRaw(*c, false, 900, "abc", 1000);
  // A second save on the same connection is refused with 5, echoing its identifier.
  const Bytes second = Ask(*c, MakeSave(false, c->DataAddress(), c->DataPortSeen(), 901));
  EXPECT_EQ(second.at(kStatusOffset), stSaveBusy);
  EXPECT_EQ(le::Get32(second.data() + 20), 901u);
  EXPECT_FALSE(server.Exists(901));
  EXPECT_EQ(Ask(*c, MakeCancel(rtSaveNotify, c->DataAddress(), c->DataPortSeen())),
            Notification(*c, rtSaveNotify, stSaveCancelled));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(server.PartialPathOf(900)); }));
  EXPECT_FALSE(server.Exists(900));
}

TEST_F(AdminTest, TwoDataConnectionsCannotWriteOneMessageAtOnce) {
  auto a = server.Client();
  auto b = server.Client();
  SaveRaw(*a, false, 900, "first", 1000);
  ASSERT_TRUE(WaitUntil([&] { return server.Partial(900) == "first"; }));
  Attach(*b);
  const Bytes reply = Ask(*b, MakeSave(false, b->DataAddress(), b->DataPortSeen(), 900));
  EXPECT_EQ(reply.at(kStatusOffset), stCannotCreate);
  EXPECT_EQ(server.Partial(900), "first");
  EXPECT_FALSE(server.Exists(900));
}

// A save into an existing message replaces it only once the upload is whole.
TEST_F(AdminTest, FailedUploadKeepsTheEarlierMessage) {
  const std::string earlier = Pattern(5000, 4);
  // 4000 samples make 8044 bytes, so a cut at 3000 lies well inside the sound data, after the
  // header has been accepted.
  const std::string wav = Wave(1, 1, 8000, 16, 2, Pcm16(4000));
  struct Case {
    const char* name;
    bool wave;
    uint32_t headId;
    std::string bytes;
    uint32_t announced;
    uint8_t status;  // 0: ended by closing the data connection
  } cases[] = {
      {"wrong identifier", false, 901, "abc", 3, stWrongId},
      {"not a wav file", true, 900, Pattern(300), 300, stNotWave},
      {"format that cannot become a-law", true, 900, Wave(0x7777, 1, 8000, 8, 1, Pattern(500)), 508, stNotWave},
      {"cancelled half way", false, 900, Pattern(3000), 6000, stSaveCancelled},
      {"wav cancelled half way", true, 900, wav.substr(0, 3000), uint32_t(wav.size()), stSaveCancelled},
      {"data connection closed half way", false, 900, Pattern(3000), 6000, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Stored anew for every case, so that damage done by one case cannot hide in the next.
    server.Store(900, earlier);
    auto c = server.Client();
    SaveRaw(*c, k.wave, k.headId, k.bytes, k.announced);
    if (k.status == stSaveCancelled) {
      // Cancelled once the bytes are in: a further record through the same worker is answered after them.
      ASSERT_EQ(Ask(*c, MakeSave(false, c->DataAddress(), c->DataPortSeen(), 1)).at(kStatusOffset), stSaveBusy);
      c->SendRecord(MakeCancel(rtSaveNotify, c->DataAddress(), c->DataPortSeen()));
    } else if (k.status == 0) {
      // The same barrier as for the cancel: the refusal is answered after the bytes already sent,
      // so the close comes with the upload half stored.
      ASSERT_EQ(Ask(*c, MakeSave(false, c->DataAddress(), c->DataPortSeen(), 1)).at(kStatusOffset), stSaveBusy);
      c->CloseData();
    }
    auto note = c->WaitRecord(rtSaveNotify, std::chrono::seconds(10));
    ASSERT_TRUE(note.has_value());
    // A status of 0 in the table stands for the closing notification that the lost data connection
    // brings.
    EXPECT_EQ(note->at(kStatusOffset), k.status ? k.status : uint8_t(stClosing));
    EXPECT_TRUE(WaitUntil([&] { return OpenCount(server.PathOf(900)) == 0; }));
    EXPECT_TRUE(server.Stored(900) == earlier);
  }
  // Nothing is left beside the message.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(server.PathOf(900)).parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(AdminTest, CompletedUploadReplacesTheEarlierMessageUnderItsName) {
  std::string path = server.PathOf(900);
  // The earlier message lies under the other extension, so the test also shows that the new
  // content takes over the existing name.
  path.replace(path.size() - 4, 4, ".mail");
  fsrv::test::WriteFile(path, Pattern(5000, 4));
  auto c = server.Client();
  // Half way, the earlier message is still whole and a second writer is refused.
  SaveRaw(*c, false, 900, "new ", 8);
  auto b = server.Client();
  Attach(*b);
  EXPECT_EQ(Ask(*b, MakeSave(false, b->DataAddress(), b->DataPortSeen(), 900)).at(kStatusOffset), stCannotCreate);
  // Half of the new message has been sent, but readers must still see the old 5000 bytes.
  EXPECT_EQ(fsrv::test::ReadFile(path).size(), 5000u);
  c->SendData("data", 4);
  EXPECT_TRUE(WaitUntil([&] { return fsrv::test::ReadFile(path) == "new data"; }));
  EXPECT_TRUE(WaitUntil([&] { return OpenCount(path) == 0; }));
  // One entry in the folder: the upload left no second file, neither under the usual extension nor
  // a temporary one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(AdminTest, LosingTheControlConnectionDoesNotStopAReceivingSave) {
  auto c = server.Client();
  const std::string body = Pattern(300000);
  // The first byte on disk shows the save is receiving, not just prepared.
  SaveRaw(*c, false, 900, body.substr(0, 1), static_cast<uint32_t>(body.size()));
  ASSERT_TRUE(WaitUntil([&] { return server.Partial(900).size() == 1; }));
  c->CloseControl();
  c->SendData(body.data() + 1, body.size() - 1);
  EXPECT_TRUE(WaitUntil([&] { return OpenCount(server.PathOf(900)) == 0 && server.Stored(900).size() == body.size(); }));
  EXPECT_TRUE(server.Stored(900) == body);
}

// ---------------------------------------------------------------- sessions

TEST_F(AdminTest, TwoAdministratorsAtOnce) {
  std::atomic<int> ok{0};
  // Each session has its own client, identifier, seed and length (200001 and 200002 bytes), so
  // bytes that strayed between the two would be noticed.
  auto session = [&](uint32_t id, unsigned seed) {
    try {
      auto c = server.Client();
      const std::string body = Pattern(200000 + seed, seed);
      const TSaveResult s = c->Save(false, id, reinterpret_cast<const uint8_t*>(body.data()), body.size());
      if (s.Status != stOk) return;
      // Waits for the full size before loading, since an accepted save is not yet a stored one.
      if (!WaitUntil([&] { return server.Stored(id).size() == body.size(); })) return;
      const TLoadResult l = c->Load({id});
      if (l.Status == stOk && l.Files.size() == 1 && ToString(l.Files[0].Data) == body) ++ok;
    } catch (const std::exception& e) {
      // Must be caught here: an exception leaving the thread's function would end the whole test
      // process.
      ADD_FAILURE() << e.what();
    }
  };
  std::thread t1(session, 31, 1), t2(session, 32, 2);
  t1.join();
  t2.join();
  EXPECT_EQ(ok, 2);
}

TEST_F(AdminTest, StoppingWithTransfersUnderWayNotifiesAndReturns) {
  // Large enough that the load is still being sent when the server stops, as the client reads
  // nothing.
  server.Store(50, Pattern(24u << 20));
  auto c = server.Client();
  Attach(*c);
  const Bytes cmd = MakeLoad(c->DataAddress(), c->DataPortSeen(), {50});
  ASSERT_EQ(Ask(*c, cmd).at(kStatusOffset), stOk);
  server.Admin().SetStarted(true);  // idempotent
  EXPECT_TRUE(server.Admin().Started());
  server.Admin().SetStarted(false);
  EXPECT_FALSE(server.Admin().Started());
  auto note = c->WaitRecord(rtLoadNotify, std::chrono::seconds(10));
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->at(kStatusOffset), stClosing);
  // Checked without waiting: the stop may return only after the transfer's file has been closed.
  EXPECT_EQ(OpenCount(server.PathOf(50)), 0);
  // A second stop in a row must do nothing.
  server.Admin().SetStarted(false);
  // And it starts again.
  server.Admin().SetStarted(true);
  auto d = server.Client();
  try {
    EXPECT_EQ(d->Load({50}).Status, stOk);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "after restart: " << e.what();
  }
}

// Stopping while downloads, uploads and data connections come and go, again
// and again: stopping waits for what the transports' threads are still doing
// before it destroys what they use (run under both sanitizers).
TEST_F(AdminTest, StoppingAgainAndAgainWithTransfersInFlight) {
  server.Store(50, Pattern(4u << 20, 5));
  const std::string body = Pattern(2u << 20, 6);
  auto options = server.ClientOptions();
  // Short waits, so that clients caught by a stop give up quickly and the rounds stay short.
  options.Timeout = std::chrono::seconds(3);
  options.AttachWait = milliseconds(300);
  options.SettleWait = milliseconds(0);
  std::atomic<int> started{0};
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> stop{false};
    // `step` is copied into the thread, while `stop` and what the steps capture by reference stay
    // valid because all threads are joined before the round ends.
    auto loop = [&](auto step) {
      return std::thread([&stop, step] {
        while (!stop) {
          try {
            step();
          } catch (const std::exception&) {
            // The server went away under the transfer.
          }
        }
      });
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.push_back(loop([&] {
        TAdminClient c(options);
        // A callback without data is counted as a started download; the check after the loop uses
        // the count to show that the rounds really had transfers.
        if (c.Load({50}, {}, [&](uint32_t, uint32_t, const uint8_t* data, size_t) {
               if (!data) ++started;
             }).Status != stOk)
          std::this_thread::sleep_for(milliseconds(5));
      }));
      // The index is captured by value because the loop variable changes while the thread runs. It
      // gives the uploads messages 60 and 61, so they do not refuse each other.
      threads.push_back(loop([&, i] {
        TAdminClient c(options);
        c.Save(false, 60 + uint32_t(i), reinterpret_cast<const uint8_t*>(body.data()), body.size());
      }));
    }
    // Only connects and disconnects, so that stops also meet connections without any transfer.
    threads.push_back(loop([&] { TAdminClient c(options); }));
    // The delay grows from 60 to 319 ms over the eight rounds, so the stops fall at different
    // points of the transfers.
    std::this_thread::sleep_for(milliseconds(60 + 37 * round));
    server.Admin().SetStarted(false);
    // Set only after the stop has returned: the threads must still be at work while the server
    // goes down.
    stop = true;
    for (auto& t : threads) t.join();
    server.Admin().SetStarted(true);
  }
  // Without a single started download the rounds would have proved nothing.
  EXPECT_GT(started.load(), 0);
  // And it still serves.
  auto c = server.Client();
  const TLoadResult r = c->Load({50});
  EXPECT_EQ(r.Status, stOk);
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0].Data.size(), 4u << 20);
}

// The manager stopped by the exit handlers of a process that returns from
// main with an upload and a download in flight: the transport's thread still
// reads then, and nothing it reads into may be gone.
TEST_F(AdminTest, ReturningFromMainWithTransfersInFlight) {
  fsrv::test::TempDir dir;
  const std::string go = dir.Slash() + "go";
  fsrv::test::ChildProcess p(FS_ADMIN_EXIT_HELPER, {go});
  // The first line of the child's output gives its ports and shows that it is ready.
  ASSERT_TRUE(p.WaitFor("\n", std::chrono::seconds(30))) << p.Output();
  unsigned control = 0, data = 0;
  ASSERT_EQ(std::sscanf(p.Output().c_str(), "ports %u %u", &control, &data), 2) << p.Output();
  TAdminClient::Options o;
  o.ControlPort = static_cast<uint16_t>(control);
  o.DataPort = static_cast<uint16_t>(data);
  o.Timeout = std::chrono::seconds(5);
  std::atomic<bool> uploading{false}, downloading{false};
  std::thread up([&] {
    try {
      TAdminClient c(o);
      Attach(c);
      ASSERT_EQ(Ask(c, MakeSave(false, c.DataAddress(), c.DataPortSeen(), 60)).at(kStatusOffset), stOk);
      uint8_t head[kFileHeadSize];
      // Announces almost 4 GiB, so the upload cannot complete before the child exits.
      PutFileHead(head, TFileHead{60, 0xFFFFFFF0u});
      c.SendData(head, sizeof(head));
      const std::string chunk = Pattern(65536, 8);
      for (;;) {  // until the server goes
        c.SendData(chunk.data(), chunk.size());
        uploading = true;
        std::this_thread::sleep_for(milliseconds(1));
      }
    } catch (const std::exception&) {
    }
  });
  std::thread down([&] {
    try {
      TAdminClient c(o);
      // The pause in the callback slows the reading down and helps to keep the download under way
      // until the child exits.
      c.Load({50}, {}, [&](uint32_t, uint32_t, const uint8_t*, size_t) {
        downloading = true;
        std::this_thread::sleep_for(milliseconds(1));
      });
    } catch (const std::exception&) {
    }
  });
  // Both directions must have moved data before the child is told to leave.
  EXPECT_TRUE(WaitUntil([&] { return uploading && downloading; }, std::chrono::seconds(20)));
  // The appearance of this file is the signal for the child to return from main.
  fsrv::test::WriteFile(go, "");
  const int status = p.Wait(std::chrono::seconds(60));
  up.join();
  down.join();
  // Both parts matter: a crash would end the child by a signal, and then there is no exit code to
  // compare.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << p.Output();
}

// ---------------------------------------------------------------- the tool

class AdminToolTest : public AdminTest {
 protected:
  // Runs fsadmin against the server: exit status and output.
  std::pair<int, std::string> run(std::vector<std::string> args) {
    // The port options go before the command and its own arguments.
    std::vector<std::string> all{"--control-port", std::to_string(server.ControlPort()), "--data-port",
                                 std::to_string(server.DataPort())};
    all.insert(all.end(), args.begin(), args.end());
    fsrv::test::ChildProcess p(std::string(FS_BIN_DIR) + "/fsadmin", all);
    // This is the status as the system reports it, so the tests only tell zero from not zero.
    const int status = p.Wait(std::chrono::seconds(60));
    return std::make_pair(status, p.Output());
  }
  const std::string folder = server.Folder();
};

TEST_F(AdminToolTest, UploadsDownloadsDeletesAndReserves) {
  const std::string body = Pattern(3u << 20, 9);
  fsrv::test::WriteFile(folder + "in.raw", body);
  auto [st1, out1] = run({"upload", "--raw", "--id", "600", folder + "in.raw"});
  EXPECT_EQ(st1, 0) << out1;
  EXPECT_NE(out1.find("as message 600"), std::string::npos) << out1;
  // The download below needs the whole file, which may still be on its way to disk.
  ASSERT_TRUE(WaitUntil([&] { return server.Stored(600).size() == body.size(); }));
  auto [st2, out2] = run({"download", "--out", folder, "600"});
  EXPECT_EQ(st2, 0) << out2;
  // A download is written to the output folder under the identifier with the extension .fsf.
  EXPECT_TRUE(fsrv::test::ReadFile(folder + "600.fsf") == body);
  auto [st3, out3] = run({"upload", folder + "in.raw"});  // not a WAV file
  EXPECT_NE(st3, 0);
  EXPECT_NE(out3.find("not a WAV file"), std::string::npos) << out3;
  // 600 exists and 601 does not: one missing message must fail the whole command.
  auto [st4, out4] = run({"download", "--out", folder, "600", "601"});
  EXPECT_NE(st4, 0);
  EXPECT_NE(out4.find("no file for one of the identifiers"), std::string::npos) << out4;
  auto [st5, out5] = run({"delete", "600"});
  EXPECT_EQ(st5, 0) << out5;
  EXPECT_FALSE(server.Exists(600));
  auto [st6, out6] = run({"reserve", "note=x"});
  EXPECT_EQ(st6, 0) << out6;
  EXPECT_NE(out6.find("reserved message"), std::string::npos) << out6;
}

// Nothing says a save is complete: the tool reads the stored size back and
// reports success only when it matches what the upload should leave.
TEST_F(AdminToolTest, UploadIsConfirmedByTheStoredSize) {
  struct Case {
    const char* name;
    std::string file;
    bool raw;
    size_t stored;
  } cases[] = {
      {"raw", Pattern(5000, 4), true, 5000},
      {"8 kHz WAV", Wave(1, 1, 8000, 16, 2, Pcm16(8000)), false, 8000},
      {"44.1 kHz stereo WAV", Wave(1, 2, 44100, 16, 4, Pcm16(2 * 44100)), false, 8000},
      {"11.025 kHz WAV", Wave(1, 1, 11025, 16, 2, Pcm16(11025 / 2)), false, 4000},
  };
  uint32_t id = 700;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fsrv::test::WriteFile(folder + "in.bin", k.file);
    // A new identifier for each case, so no earlier content can pass for the new one.
    std::vector<std::string> args{"upload", "--id", std::to_string(++id), folder + "in.bin"};
    if (k.raw) args.insert(args.begin() + 1, "--raw");
    const auto [status, out] = run(args);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("as message " + std::to_string(id)), std::string::npos) << out;
    // The stored size may fall short by less than 320 bytes but never exceed the estimate. Half a
    // second at 11.025 kHz is 5512 samples, and 5512 * 8000 / 11025 is just under 4000.
    EXPECT_LE(server.Stored(id).size(), k.stored);
    EXPECT_GT(server.Stored(id).size() + 320, k.stored);
  }
}

// The read-back ends its download before the tool closes (read to the end,
// or cancelled and confirmed): the server has nothing to log.
TEST_F(AdminToolTest, SuccessfulUploadsLeaveNoErrorLine) {
  const char* errors[] = {"DataPointError", "ControlPointError", "Ошибка при отправке файла"};
  std::vector<size_t> before;
  // Earlier tests may have logged the same errors on purpose, so only new ones count.
  for (const char* e : errors) before.push_back(Count(e));
  const size_t closedBefore = Count("DataPointClientDisonnect");
  // From small files to 9 MiB, so that the read-back meets both ways of ending: read to the end,
  // or cancelled.
  const size_t sizes[] = {5000, 300000, 1200000, 3u << 20, 9u << 20};
  uint32_t id = 800;
  int runs = 0;
  for (int round = 0; round < 3; ++round) {
    for (size_t size : sizes) {
      SCOPED_TRACE(size);
      fsrv::test::WriteFile(folder + "in.raw", Pattern(size, unsigned(size)));
      const auto [status, out] = run({"--quiet", "upload", "--raw", "--id", std::to_string(++id), folder + "in.raw"});
      EXPECT_EQ(status, 0) << out;
      ++runs;
    }
  }
  // Each run closed its upload's and its read-back's data connections.
  EXPECT_TRUE(WaitUntil([&] { return Count("DataPointClientDisonnect") >= closedBefore + 2 * size_t(runs); },
                        std::chrono::seconds(20)));
  // Time for a late error line to be written; without it the test could pass before the line
  // appears.
  std::this_thread::sleep_for(milliseconds(300));
  const std::string all = AdminLog();
  for (size_t i = 0; i < std::size(errors); ++i) {
    // Only an error whose count has risen is reported, but then with all its lines so far, older
    // ones included.
    if (Count(errors[i]) == before[i]) continue;
    for (size_t at = all.find(errors[i]); at != std::string::npos; at = all.find(errors[i], at + 1))
      ADD_FAILURE() << all.substr(at, all.find('\n', at) - at);
  }
}

// An upload the server has not finished writing when the tool gives up is not
// reported as stored.
TEST_F(AdminToolTest, UploadThatCannotBeConfirmedFails) {
  fsrv::test::HeldWorkers held(server.Admin());
  fsrv::test::WriteFile(folder + "in.raw", Pattern(100000, 5));
  const auto [status, out] = run({"--timeout", "1500", "upload", "--raw", "--id", "610", folder + "in.raw"});
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("not confirmed: message 610 holds nothing readable, 100000 expected"), std::string::npos) << out;
  EXPECT_EQ(out.find("as message"), std::string::npos) << out;
}

}  // namespace

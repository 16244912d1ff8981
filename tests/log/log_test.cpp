/*
 * Checks the logging layer from both ends: lines written through a tTimeSeparatedFileLog on a
 * settable clock are read back from the hour files and compared byte for byte, and lines sent
 * through the process-wide log functions are caught on a loopback UDP socket or looked for on
 * disk. FakeClock feeds the time to each file log, so the turn of an hour is played out without
 * waiting. The clock must be set before the write it is to stamp. Tests of the process-wide log
 * share one log, which their fixture closes after each test.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "log/log_classes.h"
#include "log/log.h"
#include "platform/code_page.h"
#include "tests/support/net.h"
#include "tests/support/temp_dir.h"

namespace fsrv {
namespace {

using test::ReadFile;
using test::TempDir;

// Takes calendar values and stores them in the tm convention, years from 1900 and months from 0:
// At(2016, 3, 9, ...) puts 116 in tm_year and 2 in tm_mon. Nothing is normalised.
TLogTime At(int year, int mon, int day, int h, int m, int s, int ms) {
  TLogTime t;
  t.tm.tm_year = year - 1900;
  t.tm.tm_mon = mon - 1;
  t.tm.tm_mday = day;
  t.tm.tm_hour = h;
  t.tm.tm_min = m;
  t.tm.tm_sec = s;
  t.ms = ms;
  return t;
}

// A clock that stands still until a test assigns now. The function from Fn() holds a pointer to
// this object, so the clock has to outlive any log built on it and stay at one address.
struct FakeClock {
  TLogTime now;
  LogClock Fn() {
    return [this] { return now; };
  }
};

class FileLogTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeClock clock;
  std::string Format() { return LogNameFormat(dir.Slash(), "FileServer.bin"); }
  // Day "2016_03_09", hour "13" and tag "Admin" give Logs/2016_03_09/Admin_13_FileServer.bin.log
  // under the temporary folder; without a tag the name starts at the hour.
  std::string Hourly(const char* day, const char* hour, const std::string& tag = "") {
    return dir.Slash() + "Logs/" + day + "/" + (tag.empty() ? "" : tag + "_") + hour +
           "_FileServer.bin.log";
  }
};

TEST_F(FileLogTest, HourAndDayBoundaries) {
  tTimeSeparatedFileLog log(Format(), clock.Fn());
  clock.now = At(2016, 3, 9, 13, 59, 59, 999);
  ASSERT_TRUE(log.Write("last of 13"));
  clock.now = At(2016, 3, 9, 14, 0, 0, 0);
  ASSERT_TRUE(log.Write("first of 14"));
  clock.now = At(2016, 3, 10, 0, 0, 0, 5);
  ASSERT_TRUE(log.Write("after midnight"));
  EXPECT_EQ(ReadFile(Hourly("2016_03_09", "13")), "13:59:59.999 last of 13\r\n");
  EXPECT_EQ(ReadFile(Hourly("2016_03_09", "14")), "14:00:00.000 first of 14\r\n");
  EXPECT_EQ(ReadFile(Hourly("2016_03_10", "00")), "00:00:00.005 after midnight\r\n");
}

// Descriptors of this process open on `path`.
int OpenDescriptors(const std::string& path) {
  int n = 0;
  // The links in /proc/self/fd hold resolved paths, so the path asked about is resolved as well.
  // The weak form also accepts a file that does not exist.
  const auto target = std::filesystem::weakly_canonical(path);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, a link that cannot be read yields an empty path, which matches nothing,
    // instead of throwing.
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == target) ++n;
  }
  return n;
}

// The hour's files stay open between lines and are closed when the hour
// turns or the log goes; each line is whole in the file (read through a
// second descriptor) the moment the call returns.
TEST_F(FileLogTest, HourFilesStayOpenUntilTheHourTurns) {
  auto log = std::make_unique<tTimeSeparatedFileLog>(Format(), clock.Fn());
  const std::string h13 = Hourly("2016_03_09", "13"), a13 = Hourly("2016_03_09", "13", "Admin");
  const std::string h14 = Hourly("2016_03_09", "14");
  clock.now = At(2016, 3, 9, 13, 59, 59, 998);
  ASSERT_TRUE(log->Write("one"));
  EXPECT_EQ(ReadFile(h13), "13:59:59.998 one\r\n");
  ASSERT_TRUE(log->WriteTagged("admin", "Admin"));
  EXPECT_EQ(ReadFile(a13), "13:59:59.998 admin\r\n");
  clock.now.ms = 999;
  ASSERT_TRUE(log->Write("two"));
  EXPECT_EQ(ReadFile(h13), "13:59:59.998 one\r\n13:59:59.999 two\r\n");
  EXPECT_EQ(OpenDescriptors(h13), 1);
  EXPECT_EQ(OpenDescriptors(a13), 1);

  clock.now = At(2016, 3, 9, 14, 0, 0, 0);
  // An untagged line alone turns the hour, yet the tagged file of hour 13 must be closed by it
  // too.
  ASSERT_TRUE(log->Write("three"));
  EXPECT_EQ(ReadFile(h14), "14:00:00.000 three\r\n");
  EXPECT_EQ(ReadFile(h13), "13:59:59.998 one\r\n13:59:59.999 two\r\n");
  EXPECT_EQ(OpenDescriptors(h13), 0);
  EXPECT_EQ(OpenDescriptors(a13), 0);
  EXPECT_EQ(OpenDescriptors(h14), 1);

  log.reset();
  EXPECT_EQ(OpenDescriptors(h14), 0);
}

// A file removed within its hour is made anew by a line of a later second.
TEST_F(FileLogTest, RemovedFileIsMadeAnew) {
  tTimeSeparatedFileLog log(Format(), clock.Fn());
  clock.now = At(2016, 3, 9, 9, 0, 0, 0);
  ASSERT_TRUE(log.Write("first"));
  ASSERT_TRUE(log.WriteTagged("first", "Admin"));
  std::filesystem::remove_all(dir.Slash() + "Logs");
  // Only the second moves; the hour, and so the path, stays the same. The folders have to be made
  // again along with the files.
  clock.now.tm.tm_sec = 1;
  ASSERT_TRUE(log.Write("second"));
  ASSERT_TRUE(log.WriteTagged("second", "Admin"));
  EXPECT_EQ(ReadFile(Hourly("2016_03_09", "09")), "09:00:01.000 second\r\n");
  EXPECT_EQ(ReadFile(Hourly("2016_03_09", "09", "Admin")), "09:00:01.000 second\r\n");
}

TEST_F(FileLogTest, LineShapes) {
  tTimeSeparatedFileLog log(Format(), clock.Fn());
  clock.now = At(2016, 3, 9, 9, 5, 1, 20);
  // An empty line still gets the time, the space after it and CR LF. WriteRaw leaves out the time
  // but ends the line just the same.
  ASSERT_TRUE(log.Write(""));
  ASSERT_TRUE(log.WriteTagged("x", "Admin"));
  ASSERT_TRUE(log.WriteRaw("raw"));
  EXPECT_EQ(ReadFile(Hourly("2016_03_09", "09")), "09:05:01.020 \r\nraw\r\n");
  EXPECT_EQ(ReadFile(Hourly("2016_03_09", "09", "Admin")), "09:05:01.020 x\r\n");
}

TEST_F(FileLogTest, LongLinesAreCutTo8191Bytes) {
  clock.now = At(2016, 3, 9, 9, 0, 0, 0);
  // Both lengths give the same result: 13 bytes of prefix and 8178 of text make 8191, with no room
  // left for the line end.
  for (size_t len : {9000u, 100u * 1024u}) {
    std::filesystem::remove_all(dir.Slash() + "Logs");
    tTimeSeparatedFileLog log(Format(), clock.Fn());
    ASSERT_TRUE(log.Write(std::string(len, 'a')));
    std::string got = ReadFile(Hourly("2016_03_09", "09"));
    ASSERT_EQ(got.size(), 8191u);
    EXPECT_EQ(got.substr(0, 13), "09:00:00.000 ");
    EXPECT_EQ(got.back(), 'a');  // cut before the CR LF
  }
}

// Callers pass Windows-1251 in both cases; the charset decides what reaches the file. For Utf8 the
// six bytes become twelve, for Win1251 they stay as they are.
TEST_F(FileLogTest, LinesAreWrittenInTheLogCharset) {
  const std::string privet1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";  // "Привет"
  const std::string privetUtf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  struct Case {
    TLogCharset charset;
    std::string line;
  } cases[] = {{TLogCharset::Utf8, privetUtf8}, {TLogCharset::Win1251, privet1251}};
  clock.now = At(2016, 3, 9, 9, 0, 0, 0);
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir.Slash() + "Logs");
    tTimeSeparatedFileLog log(Format(), clock.Fn());
    log.SetCharset(c.charset);
    ASSERT_TRUE(log.Write(privet1251 + " x"));
    ASSERT_TRUE(log.WriteTagged(privet1251, "Admin"));
    EXPECT_EQ(ReadFile(Hourly("2016_03_09", "09")), "09:00:00.000 " + c.line + " x\r\n");
    EXPECT_EQ(ReadFile(Hourly("2016_03_09", "09", "Admin")), "09:00:00.000 " + c.line + "\r\n");
  }
}

TEST_F(FileLogTest, LongUtf8LinesAreCutBetweenCharacters) {
  clock.now = At(2016, 3, 9, 9, 0, 0, 0);
  tTimeSeparatedFileLog log(Format(), clock.Fn());
  // 13 bytes of prefix and one of 'a' leave an odd room for two-byte letters.
  ASSERT_TRUE(log.Write("a" + std::string(9000, '\xDF')));  // 'Я'
  const std::string got = ReadFile(Hourly("2016_03_09", "09"));
  // Of 8191 bytes 14 are taken, which leaves 8177. That holds 4088 two-byte letters, or 8176
  // bytes, so the line ends at 14 + 8176 = 8190 and the odd byte stays unused rather than holding
  // half a letter.
  EXPECT_EQ(got.size(), 8190u);
  EXPECT_TRUE(platform::IsUtf8(got));
  EXPECT_EQ(got.substr(got.size() - 2), "\xD0\xAF");
}

TEST(LogCharset, KeyValues) {
  struct Case {
    const char* value;
    TLogCharset charset;
  } cases[] = {{"", TLogCharset::Utf8},           {"utf-8", TLogCharset::Utf8},
               {"UTF8", TLogCharset::Utf8},       {"cp1251", TLogCharset::Win1251},
               {" CP1251 ", TLogCharset::Win1251}, {"Windows-1251", TLogCharset::Win1251},
               {"koi8-r", TLogCharset::Utf8}};
  for (const auto& c : cases) EXPECT_EQ(LogCharsetOf(c.value), c.charset) << c.value;
}

TEST_F(FileLogTest, UnwritableFolderLosesTheLineQuietly) {
  // A plain file where the Logs folder should be: folders cannot be made.
  test::WriteFile(dir.Slash() + "Logs", "not a folder");
  tTimeSeparatedFileLog log(Format(), clock.Fn());
  clock.now = At(2016, 3, 9, 9, 0, 0, 0);
  EXPECT_FALSE(log.Write("lost"));
  EXPECT_FALSE(log.WriteTagged("lost", "Admin"));
}

TEST_F(FileLogTest, ConcurrentWritersNeverInterleave) {
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
    std::filesystem::remove_all(dir.Slash() + "Logs");
    tTimeSeparatedFileLog log(Format(), clock.Fn());
    if (buffered) log.SetBuffered(std::chrono::milliseconds(1));
    // FakeClock has no lock, so the time is set before the threads start and stays put while they
    // run.
    clock.now = At(2016, 3, 9, 9, 0, 0, 0);
    std::vector<std::thread> writers;
    for (char c : {'a', 'b', 'c', 'd'})
      writers.emplace_back([&, c, buffered] {
        if (buffered) LogDeferThisThread(true);
        // Counting from 1000 keeps the number at four digits up to 1199, so each text is 300 + 4 =
        // 304 bytes and a torn line shows in its length.
        for (int i = 0; i < 200; ++i) log.Write(std::string(300, c) + std::to_string(1000 + i));
        if (buffered) LogDeferThisThread(false);
      });
    for (auto& w : writers) w.join();
    log.Flush();
    std::string all = ReadFile(Hourly("2016_03_09", "09"));
    int last[4] = {999, 999, 999, 999};
    size_t lines = 0;
    for (size_t pos = 0; pos < all.size();) {
      size_t eol = all.find("\r\n", pos);
      ASSERT_NE(eol, std::string::npos);
      std::string body = all.substr(pos + 13, eol - pos - 13);
      ASSERT_EQ(body.size(), 304u);
      ASSERT_EQ(body.substr(0, 300), std::string(300, body[0]));
      // Each writer's lines in the order it wrote them.
      const int n = std::stoi(body.substr(300));
      // Letters a to d map to 0 to 3. Asking for exactly the next number catches a lost or doubled
      // line as well as a swapped one.
      ASSERT_EQ(n, last[body[0] - 'a'] + 1);
      last[body[0] - 'a'] = n;
      ++lines;
      pos = eol + 2;
    }
    EXPECT_EQ(lines, 800u);
  }
}

// Buffered, a deferring thread's lines wait in memory until a flush, in
// their order per file: at Flush, with a line of a thread that does not
// defer, when the hour turns (into the old hour's file), on their own within
// the delay, and at destruction, so a clean stop loses none.
TEST_F(FileLogTest, BufferedLinesReachTheirFilesInOrder) {
  const TLogDeferral defer;
  const std::string h13 = Hourly("2016_03_09", "13"), a13 = Hourly("2016_03_09", "13", "Admin");
  const std::string h14 = Hourly("2016_03_09", "14");
  auto log = std::make_unique<tTimeSeparatedFileLog>(Format(), clock.Fn());
  log->SetBuffered(std::chrono::hours(1));  // no flush by time in this part
  clock.now = At(2016, 3, 9, 13, 59, 59, 998);
  ASSERT_TRUE(log->Write("one"));
  ASSERT_TRUE(log->WriteTagged("admin", "Admin"));
  ASSERT_TRUE(log->Write("two"));
  // Three writes have succeeded, yet nothing is on disk: true here means the line was taken, not
  // that it was written.
  EXPECT_EQ(ReadFile(h13), "");
  log->Flush();
  EXPECT_EQ(ReadFile(h13), "13:59:59.998 one\r\n13:59:59.998 two\r\n");
  EXPECT_EQ(ReadFile(a13), "13:59:59.998 admin\r\n");
  ASSERT_TRUE(log->Write("three"));
  // The new thread does not share the deferral, so its line goes out at once and pushes the
  // waiting "three" out ahead of it.
  std::thread([&] { ASSERT_TRUE(log->Write("at once")); }).join();
  EXPECT_EQ(ReadFile(h13), "13:59:59.998 one\r\n13:59:59.998 two\r\n13:59:59.998 three\r\n13:59:59.998 at once\r\n");
  ASSERT_TRUE(log->Write("last of 13"));
  // The turn of the hour empties what waits for hour 13, but "four" itself is deferred and leaves
  // the hour 14 file empty until the log is destroyed.
  clock.now = At(2016, 3, 9, 14, 0, 0, 0);
  ASSERT_TRUE(log->Write("four"));
  EXPECT_EQ(ReadFile(h13),
            "13:59:59.998 one\r\n13:59:59.998 two\r\n13:59:59.998 three\r\n13:59:59.998 at once\r\n"
            "13:59:59.998 last of 13\r\n");
  EXPECT_EQ(ReadFile(h14), "");
  log.reset();
  EXPECT_EQ(ReadFile(h14), "14:00:00.000 four\r\n");

  tTimeSeparatedFileLog timed(Format(), clock.Fn());
  timed.SetBuffered(std::chrono::milliseconds(5));
  clock.now.tm.tm_min = 1;
  ASSERT_TRUE(timed.Write("five"));
  EXPECT_TRUE(test::WaitUntil([&] { return ReadFile(h14) == "14:00:00.000 four\r\n14:01:00.000 five\r\n"; }));
}

// A UDP listener on 127.0.0.1 standing for the log server.
class UdpListener {
 public:
  // Port 0 in the zeroed address asks the system for a free port, and getsockname then tells which
  // one it gave. Tests put that number into the log setting.
  UdpListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpListener() { ::close(fd_); }
  int Port() const { return port_; }
  std::string Receive() {
    // Larger than any UDP datagram over IPv4 can be, so a long line is not cut here. A timeout or
    // an error comes back as an empty string.
    std::vector<char> buf(70000);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_;
  int port_ = 0;
};

class ProcessLogTest : public ::testing::Test {
 protected:
  // The log behind LogOpenAt is shared by the process. Closing it here gives the next test a
  // closed log, which ClosedLogWritesNothing relies on, and happens before the folder is deleted.
  void TearDown() override { LogClose(); }
  TempDir dir;
  bool AnyLogFile() { return std::filesystem::exists(dir.Slash() + "Logs"); }
};

TEST_F(ProcessLogTest, LinesGoToTheLogServerWhenItTakesThem) {
  UdpListener server;
  LogOpenAt(dir.Slash(), "FileServer.bin", "udp:127.0.0.1:" + std::to_string(server.Port()));
  ASSERT_TRUE(LogWrite("\xCF\xF0\xE8\xE2\xE5\xF2"));  // "Привет" in Windows-1251
  ASSERT_TRUE(LogWriteTagged("tagged", "Admin"));
  std::string d1 = server.Receive(), d2 = server.Receive();
  // Searching backwards from position 0 tests for a prefix. In RFC 5424 <14> is facility 1 times 8
  // plus severity 6, and the 1 after it is the version.
  EXPECT_EQ(d1.rfind("<14>1 ", 0), 0u) << d1;
  EXPECT_NE(d1.find(" FileServer.bin "), std::string::npos) << d1;
  EXPECT_NE(d1.find("\xEF\xBB\xBF\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"), std::string::npos);
  // The tag takes the place of the message ID, and the dash stands for empty structured data.
  EXPECT_NE(d2.find(" Admin - \xEF\xBB\xBFtagged"), std::string::npos) << d2;
  EXPECT_FALSE(AnyLogFile());  // taken lines never reach a file
}

// The marker says UTF-8 (RFC 5424); a log kept in Windows-1251 sends its
// bytes without it.
TEST_F(ProcessLogTest, LogServerGetsTheMarkerOnlyWithUtf8) {
  UdpListener server;
  LogOpenAt(dir.Slash(), "FileServer.bin", "udp:127.0.0.1:" + std::to_string(server.Port()), TLogCharset::Win1251);
  ASSERT_TRUE(LogWrite("\xCF\xF0\xE8\xE2\xE5\xF2"));
  const std::string d = server.Receive();
  EXPECT_NE(d.find(" - \xCF\xF0\xE8\xE2\xE5\xF2"), std::string::npos) << d;
  EXPECT_EQ(d.find("\xEF\xBB\xBF"), std::string::npos) << d;
}

TEST_F(ProcessLogTest, RefusedLinesGoToTheFile) {
  // A setting the library cannot use: it stays bound and refuses every line.
  LogOpenAt(dir.Slash(), "FileServer.bin", "udp:no-port-here");
  ASSERT_TRUE(LogWrite("to file"));
  EXPECT_TRUE(AnyLogFile());
}

TEST_F(ProcessLogTest, ClosedLogWritesNothing) {
  EXPECT_FALSE(LogWrite("nothing"));
  LogOpenAt(dir.Slash(), "FileServer.bin", "");
  EXPECT_TRUE(LogWrite("something"));
  LogClose();
  EXPECT_FALSE(LogWrite("nothing again"));
  EXPECT_FALSE(LogWriteTagged("nothing again", "Admin"));
}

TEST(FormatDateTime, QuotedLiteralsAndFields) {
  TLogTime t = At(2013, 12, 24, 15, 30, 45, 123);
  // Quoted parts are copied as they stand, which keeps the M of _M.log from being read as a field.
  // Among the bare letters MM is the month and NN the minute.
  EXPECT_EQ(FormatDateTime("\"/a/Logs/\"YYYY\"_\"MM\"_\"DD\"/\"HH\"_M.log\"", t),
            "/a/Logs/2013_12_24/15_M.log");
  EXPECT_EQ(FormatDateTime("HH:NN:SS.ZZZ ", t), "15:30:45.123 ");
}

}  // namespace
}  // namespace fsrv

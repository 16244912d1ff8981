// The voice processor through its seams: a script of kernel commands and
// driver events goes in; the records sent to kernels and the calls made to
// the driver come out. A real resource table and a real store in a
// temporary folder; the driver is a recorder that answers scripted codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kernel/kern_records.h"
#include "kernel/resource_table.h"
#include "kernel/voice_processor.h"
#include "store/file_manager.h"
#include "tests/support/temp_dir.h"

namespace fsrv::test {
namespace {

using namespace kern;
namespace fs = std::filesystem;

// The segment number and the file name or list are not noted, so the tests check which operation
// was asked of which resource and in what order, but not which file was handed over.
class RecordingDriver : public TVoiceDriver {
 public:
  // Codes answered in turn per operation ("FreePlay", ...); 0 when used up.
  std::map<std::string, std::deque<int32_t>> codes;
  // Play and record calls share one list, so a case can also check their order relative to each
  // other.
  std::vector<std::string> calls;

  int32_t CatchPlayChannel(int, int32_t res) override { return Call("CatchPlay", res); }
  int32_t StartPlayMessageList(int, int32_t res, const std::string&, int32_t) override { return Call("StartPlay", res); }
  int32_t FreePlayChannel(int, int32_t res) override { return Call("FreePlay", res); }
  int32_t CatchRecordChannel(int, int32_t res) override { return Call("CatchRecord", res); }
  int32_t StartRecordFile(int, int32_t res, const std::string&) override { return Call("StartRecord", res); }
  int32_t FreeRecordChannel(int, int32_t res) override { return Call("FreeRecord", res); }

 private:
  // The call is noted before its code is chosen, so a refused call appears in the list like an
  // accepted one. With {"FreePlay", {9}} the first release is refused with 9 and the second gets
  // 0. An operation without a script gets an empty queue on first use and answers 0.
  int32_t Call(const std::string& op, int32_t res) {
    calls.push_back(op + " " + std::to_string(res));
    auto& q = codes[op];
    if (q.empty()) return 0;
    const int32_t code = q.front();
    q.pop_front();
    return code;
  }
};

constexpr int32_t A = 1, B = 2;  // two kernels' client numbers

// One flat struct serves the five kinds of step, and each kind reads only its own fields: Command
// uses client and record, Departed client, Vanish id, Later ms, and Event the event, status, error
// and resource. The builders below fill in what is needed; the rest keeps its default.
struct Step {
  enum Kind { Command, Event, Departed, Vanish, Later } kind = Command;
  int32_t client = 0;
  Bytes record;
  int32_t event = 0, status = 0, error = 0, res = 1;
  uint32_t id = 0;
  int ms = 0;
};
Step Cmd(int32_t client, Bytes record) {
  Step s;
  s.client = client;
  s.record = std::move(record);
  return s;
}
// The resource is left at its default of 1, so scripted events concern the same resource as the
// commands and the checks at the end.
Step Ev(int32_t event, int32_t status = 0, int32_t error = 0) {
  Step s;
  s.kind = Step::Event;
  s.event = event;
  s.status = status;
  s.error = error;
  return s;
}
// The driver's events by name (fs_driver.h): a capture's confirmation
// carries a status, the others an error.
Step PlayCaught(int32_t status = 0) { return Ev(DRV_EV_PLAY_CAUGHT, status); }
Step PlayEnded(int32_t error = 0) { return Ev(DRV_EV_PLAY_ENDED, 0, error); }
// The end of a play has two event codes, and so does a stop. The scripts use both forms and expect
// the same handling from either.
Step PlayEnded2(int32_t error = 0) { return Ev(DRV_EV_PLAY_ENDED_2, 0, error); }
Step PlayStopped() { return Ev(DRV_EV_PLAY_STOPPED); }
Step PlayStopped2() { return Ev(DRV_EV_PLAY_STOPPED_2); }
Step PlayFreed(int32_t error = 0) { return Ev(DRV_EV_PLAY_FREED, 0, error); }
Step RecordCaught(int32_t status = 0) { return Ev(DRV_EV_RECORD_CAUGHT, status); }
Step RecordEnded(int32_t error = 0) { return Ev(DRV_EV_RECORD_ENDED, 0, error); }
Step RecordFreed(int32_t error = 0) { return Ev(DRV_EV_RECORD_FREED, 0, error); }
// This is a departure reported by the link, unlike Cmd with a release record, which a kernel sends
// while it stays connected. After a departure nothing may be sent to that client any more.
Step Gone(int32_t client) {
  Step s;
  s.kind = Step::Departed;
  s.client = client;
  return s;
}
// Takes the message file away between a command and its capture, so that the play is accepted but
// has nothing to start with when the channel arrives.
Step VanishFile(uint32_t id) {
  Step s;
  s.kind = Step::Vanish;
  s.id = id;
  return s;
}
// Moves the scripted clock forward and then makes one retry pass; no real time passes.
Step Later(int ms) {
  Step s;
  s.kind = Step::Later;
  s.ms = ms;
  return s;
}

// The receiver is part of the comparison, so a correct record sent to the wrong kernel fails the
// test.
struct Sent {
  int32_t client;
  Bytes record;
  bool operator==(const Sent&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Sent& s) {
  return o << s.client << ": " << HexBytes(s.record.data(), s.record.size());
}

// An owner left at kNobody is a claim as well: the test then also checks that the channel is free
// and its data cleared. Cases that end with a channel still in use must name the owner.
struct Case {
  const char* name;
  std::map<std::string, std::deque<int32_t>> codes;
  std::vector<Step> script;
  std::vector<Sent> sent;
  std::vector<std::string> calls;
  int32_t playOwner = kNobody;  // resource 1 at the end
  int32_t recordOwner = kNobody;
};

// The test library prints parameters through this function, so a failure shows the case's name
// instead of a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Message 5 and 6 exist in the store, 9 does not.
class VoiceProcessorTest : public ::testing::TestWithParam<Case> {
 protected:
  // The order matters: the store needs its configuration on disk first, and the processor is built
  // on the store, the table and the driver. Both resources are in slot 0, the slot Run uses for
  // events. The processor's clock reads now_, so retry times depend on the script and not on how
  // fast the test runs.
  void SetUp() override {
    const std::string config = (dir_.Path() / "FileServer.ini").string();
    std::ofstream(config) << "[FILESERVER]\r\nRootDir=" << (dir_.Path() / "store").string() << "\r\n";
    files_ = std::make_unique<TFileManager>(config);
    for (uint32_t id : {5u, 6u}) Put(id);
    table_ = std::make_unique<TResourceTable>(std::vector<std::string>{"1=1\r\n2=1"}, [](const std::string&) {});
    processor_ = std::make_unique<TVoiceProcessor>(
        *table_, driver_, *files_, [this](int32_t to, const Bytes& r) { sent_.push_back({to, r}); },
        [this] { return now_; });
  }
  // The flag true asks the store for the path even though no file exists there yet; the stream
  // then creates it.
  void Put(uint32_t id) {
    std::string name;
    files_->FindMessageFile(id, true, name);
    std::ofstream(name, std::ios::binary) << "\xD5\xD5";
  }
  // Steps run one after another on the calling thread, so what a step caused is in sent_ and
  // driver_.calls before the next one begins. State carries over between calls, which lets a test
  // check something halfway through a script.
  void Run(const std::vector<Step>& script) {
    for (const Step& s : script) {
      switch (s.kind) {
        case Step::Command: processor_->Handle(*MakeTask(tkKernelRecord, nullptr, s.client, s.record.data(), s.record.size())); break;
        case Step::Departed: {
          // The client number goes in twice, in the task and in the record's body, where
          // BuildReleaseKernel keeps only its low 16 bits. The task kind is what tells a departure
          // from a release that a kernel sent itself.
          const Bytes release = BuildReleaseKernel(s.client);
          processor_->Handle(*MakeTask(tkKernelDeparted, nullptr, s.client, release.data(), release.size()));
          break;
        }
        case Step::Event: processor_->Event(0, s.event, s.res, s.status, s.error); break;
        case Step::Vanish: {
          std::string name;
          // A message without a file is passed over, so the step only ever removes.
          if (files_->FindMessageFile(s.id, false, name)) fs::remove(name);
          break;
        }
        case Step::Later:
          // The clock moves before the pass. After a refused release Later(999) finds nothing due
          // and makes no driver call, while one more Later(1) reaches 1000 ms and asks again.
          now_ += std::chrono::milliseconds(s.ms);
          processor_->RetryReleases();
          break;
      }
    }
  }

  // Members are destroyed in reverse order of declaration: the processor goes before the driver,
  // the table and the store it was built on, and the folder goes last. Keep that order when adding
  // members.
  TempDir dir_;
  std::unique_ptr<TFileManager> files_;
  std::unique_ptr<TResourceTable> table_;
  RecordingDriver driver_;
  std::unique_ptr<TVoiceProcessor> processor_;
  std::vector<Sent> sent_;
  TVoiceProcessor::Clock::time_point now_{};
};

// Both lists are compared whole, so an extra answer or driver call fails as surely as a missing
// one. The codes are set before the script runs because the first command may already reach the
// driver.
TEST_P(VoiceProcessorTest, Script) {
  const Case& c = GetParam();
  driver_.codes = c.codes;
  Run(c.script);
  EXPECT_EQ(sent_, c.sent);
  EXPECT_EQ(driver_.calls, c.calls);
  const TResourceRecord& r = *table_->Find(1);
  EXPECT_EQ(r.Play.Owner, c.playOwner);
  EXPECT_EQ(r.Record.Owner, c.recordOwner);
  // Losing the owner is not enough: the hold and the play list must be gone too, or they would
  // leak into the next kernel's capture.
  if (c.playOwner == kNobody) {
    EXPECT_FALSE(r.Play.Held());
    EXPECT_TRUE(r.PlayList.empty());
  }
  if (c.recordOwner == kNobody) {
    EXPECT_FALSE(r.Record.Held() || r.RecordMsgID);
  }
  // Waiting commands are counted only when both channels are free. With a channel still in use a
  // command may rightly wait; with none in use nothing would ever wake it.
  if (c.playOwner == kNobody && c.recordOwner == kNobody) {
    EXPECT_EQ(table_->Deferred(), 0u) << "commands left waiting";
  }
}

const Bytes kPlay5 = BuildPlay(1, 0, {5});
const Bytes kStop = BuildStopPlay(1);
// SetUp makes no file for message 42, and recording into it must still reach the driver: a given
// identifier need not exist beforehand.
const Bytes kRecord42 = BuildRecord(1, 42u);
const Bytes kStopRecord = BuildStopRecord(1);
// A play is answered when it ends or fails, not when it starts. A play cut short by the driver or
// by its kernel's release gets no such answer, only the one for the stop, where there is one.
Sent Played(int32_t to, uint8_t status) { return {to, BuildPlayResult(1, opPlay, status, {5})}; }
Sent Stopped(int32_t to, uint8_t status) { return {to, BuildPlayResult(1, opStop, status)}; }
// A recording is likewise answered at its end or failure. If the kernel stops it first, only the
// stop is answered.
Sent Recorded(int32_t to, uint8_t status) { return {to, BuildRecordResult(1, opRecord, status, 42u)}; }
Sent RecordStopped(int32_t to, uint8_t status) { return {to, BuildRecordResult(1, opStop, status, 42u)}; }

// The full life of a channel: capture, start, release. Cases that fail earlier or are reset list a
// shorter sequence.
const std::vector<std::string> kPlayCalls = {"CatchPlay 1", "StartPlay 1", "FreePlay 1"};
const std::vector<std::string> kRecordCalls = {"CatchRecord 1", "StartRecord 1", "FreeRecord 1"};

// A stop sent during a play waits for the end event, so the play is answered first. The end's
// error decides what follows: 7 and 10 release the channel unasked, 8 resets it without a release
// call, and 9 leaves it held until the kernel stops it. A refused release is tried three times: at
// the stop, after 1000 ms and after 2000 ms. Then it is given up and the next waiting play
// captures. The kernel hears of the refusal once, as Stopped 9, and again only if a later try
// succeeds.
INSTANTIATE_TEST_SUITE_P(
    Play, VoiceProcessorTest,
    ::testing::Values(
        Case{"PlayToTheEndThenStop", {}, {Cmd(A, kPlay5), PlayCaught(), PlayEnded(), Cmd(A, kStop), PlayFreed()},
             {Played(A, 0), Stopped(A, 0)}, kPlayCalls},
        Case{"DoubledEventsStartAndAnswerOnce",
             {},
             {Cmd(A, kPlay5), PlayCaught(), PlayCaught(), PlayEnded(), PlayEnded(), Cmd(A, kStop), PlayFreed(), PlayFreed()},
             {Played(A, 0), Stopped(A, 0)},
             kPlayCalls},
        Case{"StaleEventsOfAFreeChannelDoNothing", {}, {PlayCaught(), PlayEnded(), PlayStopped(), PlayFreed(), PlayEnded2(), PlayStopped2()}, {}, {}},
        Case{"EndBeforeTheCaptureIsStale",
             {},
             {Cmd(A, kPlay5), PlayEnded(), PlayCaught(), PlayEnded2(), Cmd(A, kStop), PlayFreed()},
             {Played(A, 0), Stopped(A, 0)},
             kPlayCalls},
        Case{"FailedCaptureIsAnsweredAndReleased",
             {},
             {Cmd(A, kPlay5), PlayCaught(9), PlayFreed()},
             {Played(A, 9)},
             {"CatchPlay 1", "FreePlay 1"}},
        Case{"FileGoneBeforeTheCaptureReleases",
             {},
             {Cmd(A, kPlay5), VanishFile(5), PlayCaught(), PlayFreed()},
             {Played(A, stFileMissing), Stopped(A, 0)},
             {"CatchPlay 1", "FreePlay 1"}},
        Case{"EndWithErrorTenReleases", {}, {Cmd(A, kPlay5), PlayCaught(), PlayEnded(10), PlayFreed()},
             {Played(A, 10), Stopped(A, 0)}, kPlayCalls},
        Case{"EndWithErrorSevenReleases", {}, {Cmd(A, kPlay5), PlayCaught(), PlayEnded2(7), PlayFreed()},
             {Played(A, 7), Stopped(A, 0)}, kPlayCalls},
        Case{"EndWithErrorEightResets", {}, {Cmd(A, kPlay5), PlayCaught(), PlayEnded(8), PlayFreed()}, {Played(A, 8)},
             {"CatchPlay 1", "StartPlay 1"}},
        Case{"EndWithAnotherErrorLetsTheStopRelease",
             {},
             {Cmd(A, kPlay5), PlayCaught(), PlayEnded(9), Cmd(A, kStop), PlayFreed()},
             {Played(A, 9), Stopped(A, 0)},
             kPlayCalls},
        Case{"DriverStopsThePlay", {}, {Cmd(A, kPlay5), PlayCaught(), PlayStopped(), PlayStopped(), PlayFreed()}, {Stopped(A, 0)}, kPlayCalls},
        Case{"DriverStopsThePlaySixteen", {}, {Cmd(A, kPlay5), PlayCaught(), PlayStopped2(), PlayFreed(), PlayStopped2()}, {Stopped(A, 0)},
             kPlayCalls},
        Case{"StopBeforeTheEndWaitsForIt",
             {},
             {Cmd(A, kPlay5), PlayCaught(), Cmd(A, kStop), PlayEnded(), PlayFreed()},
             {Played(A, 0), Stopped(A, 0)},
             kPlayCalls},
        Case{"RefusedReleaseIsAskedAgainLater",
             {{"FreePlay", {9}}},
             {Cmd(A, kPlay5), PlayCaught(), PlayEnded(), Cmd(A, kStop), Later(999), Later(1), PlayFreed()},
             {Played(A, 0), Stopped(A, 9), Stopped(A, 0)},
             {"CatchPlay 1", "StartPlay 1", "FreePlay 1", "FreePlay 1"}},
        Case{"RefusedReleaseIsAskedAgainByTheOwnersStop",
             {{"FreePlay", {9}}},
             {Cmd(A, kPlay5), PlayCaught(), PlayEnded(), Cmd(A, kStop), Cmd(A, kStop), PlayFreed()},
             {Played(A, 0), Stopped(A, 9), Stopped(A, 0)},
             {"CatchPlay 1", "StartPlay 1", "FreePlay 1", "FreePlay 1"}},
        Case{"ReleaseRefusedThriceIsGivenUpAndTheWaitingPlayRuns",
             {{"FreePlay", {9, 9, 9}}},
             {Cmd(A, kPlay5), PlayCaught(), PlayEnded(), Cmd(B, kPlay5), Cmd(A, kStop), Later(1000), Later(1000), PlayCaught(), PlayEnded()},
             {Played(A, 0), Stopped(A, 9), Played(B, 0)},
             {"CatchPlay 1", "StartPlay 1", "FreePlay 1", "FreePlay 1", "FreePlay 1", "CatchPlay 1",
              "StartPlay 1"},
             B},
        Case{"ReleaseRefusedAsNotMappedResetsAtOnce",
             {{"FreePlay", {8}}},
             {Cmd(A, kPlay5), PlayCaught(), PlayEnded(), Cmd(A, kStop)},
             {Played(A, 0), Stopped(A, 8)},
             kPlayCalls},
        Case{"OwnReleaseKeepsAnotherKernelsWaitingPlay",
             {},
             // A names B's client number: it still gives back only its own.
             {Cmd(A, kPlay5), PlayCaught(), Cmd(B, kPlay5), Cmd(A, BuildReleaseKernel(B)), PlayFreed(), PlayCaught(), PlayEnded()},
             {Played(B, 0)},
             {"CatchPlay 1", "StartPlay 1", "FreePlay 1", "CatchPlay 1", "StartPlay 1"},
             B},
        Case{"OwnReleaseAnswersTheKernelsWaitingStop",
             {},
             {Cmd(A, kPlay5), PlayCaught(), Cmd(A, kStop), Cmd(A, BuildReleaseKernel(A)), PlayFreed()},
             {Stopped(A, 0)},
             kPlayCalls},
        Case{"DepartedKernelsWaitingCommandsAreDropped",
             {},
             {Cmd(A, kPlay5), PlayCaught(), Cmd(A, kPlay5), Cmd(A, kStop), Gone(A), PlayFreed(), PlayEnded()},
             {},
             kPlayCalls},
        Case{"ReleaseConfirmedBeforeTheCaptureOfADepartedKernel",
             {},
             {Cmd(A, kPlay5), Gone(A), PlayFreed(), PlayCaught()},
             {},
             {"CatchPlay 1", "FreePlay 1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike a play, a recording is released as soon as its kernel stops it, without waiting for an
// end event. A stop may even come before the capture is confirmed: FreeRecord is called, and the
// late confirmation must not start a recording on a channel being given back. When A departs, its
// end event is ignored, and only the confirmed release lets B's waiting recording capture. Retries
// and error 8 follow the rules for plays.
INSTANTIATE_TEST_SUITE_P(
    Record, VoiceProcessorTest,
    ::testing::Values(
        Case{"RecordThenStop", {}, {Cmd(A, kRecord42), RecordCaught(), RecordEnded(), Cmd(A, kStopRecord), RecordFreed()},
             {Recorded(A, 0), RecordStopped(A, 0)}, kRecordCalls},
        Case{"DoubledEventsStartAndAnswerOnce",
             {},
             {Cmd(A, kRecord42), RecordCaught(), RecordCaught(), RecordEnded(), RecordEnded(), Cmd(A, kStopRecord), RecordFreed(), RecordFreed()},
             {Recorded(A, 0), RecordStopped(A, 0)},
             kRecordCalls},
        Case{"StaleEventsOfAFreeChannelDoNothing", {}, {RecordCaught(), RecordEnded(), RecordFreed()}, {}, {}},
        Case{"FailedCaptureIsAnsweredAndReleased",
             {},
             {Cmd(A, kRecord42), RecordCaught(9), RecordFreed()},
             {Recorded(A, 9)},
             {"CatchRecord 1", "FreeRecord 1"}},
        Case{"EndWithErrorTenReleases", {}, {Cmd(A, kRecord42), RecordCaught(), RecordEnded(10), RecordFreed()},
             {Recorded(A, 10), RecordStopped(A, 0)}, kRecordCalls},
        Case{"EndWithErrorEightResets", {}, {Cmd(A, kRecord42), RecordCaught(), RecordEnded(8)}, {Recorded(A, 8)},
             {"CatchRecord 1", "StartRecord 1"}},
        Case{"StopWhileCapturingReleasesAndTheLateCaptureStartsNothing",
             {},
             {Cmd(A, kRecord42), Cmd(A, kStopRecord), RecordCaught(), RecordFreed()},
             {RecordStopped(A, 0)},
             {"CatchRecord 1", "FreeRecord 1"}},
        Case{"RefusedReleaseIsAskedAgainLater",
             {{"FreeRecord", {9}}},
             {Cmd(A, kRecord42), RecordCaught(), Cmd(A, kStopRecord), Later(1000), RecordFreed()},
             {RecordStopped(A, 9), RecordStopped(A, 0)},
             {"CatchRecord 1", "StartRecord 1", "FreeRecord 1", "FreeRecord 1"}},
        Case{"ReleaseRefusedThriceIsGivenUpAndTheWaitingRecordRuns",
             {{"FreeRecord", {9, 9, 9}}},
             {Cmd(A, kRecord42), RecordCaught(), Cmd(B, kRecord42), Cmd(A, kStopRecord), Later(1000), Later(1000), RecordCaught(),
              RecordEnded()},
             {RecordStopped(A, 9), Recorded(B, 0)},
             {"CatchRecord 1", "StartRecord 1", "FreeRecord 1", "FreeRecord 1", "FreeRecord 1", "CatchRecord 1",
              "StartRecord 1"},
             kNobody,
             B},
        Case{"DepartedKernelsRecordingIsReleasedWithNobodyTold",
             {},
             {Cmd(A, kRecord42), RecordCaught(), Cmd(B, kRecord42), Gone(A), RecordEnded(), RecordFreed(), RecordCaught(), Cmd(B, kStopRecord), RecordFreed()},
             {RecordStopped(B, 0)},
             {"CatchRecord 1", "StartRecord 1", "FreeRecord 1", "CatchRecord 1", "StartRecord 1", "FreeRecord 1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Recording into a new identifier: the store makes its empty file before the
// driver opens it, and takes it back when the driver does not start.
class NewRecordingFileTest : public VoiceProcessorTest {};

TEST_F(NewRecordingFileTest, MadeBeforeTheDriverAndRemovedWhenItFailsToStart) {
  // Start code 0 must leave the new file in place; 10 is a refused start, after which the file
  // must be gone. Otherwise each failed start would leave an empty message behind.
  for (const int32_t start : {0, 10}) {
    SCOPED_TRACE(start);
    driver_.codes = {{"StartRecord", {start}}};
    // The identifier has to be read before the command runs, because recording into a new message
    // uses it up.
    const uint32_t id = std::max(files_->NextId(), 1u);  // 0 is never handed out
    Run({Cmd(A, BuildRecord(1, std::nullopt)), RecordCaught()});
    std::string name;
    EXPECT_EQ(files_->FindMessageFile(id, false, name), start == 0) << name;
    // Frees the channel so that the second round can capture it on the same processor.
    Run({Cmd(A, kStopRecord), RecordFreed()});
  }
}

// A kernel flooding a busy resource: the waiting queue stops at its bound and
// each command beyond it is answered busy at once; the waiting ones still run.
class DeferredBoundTest : public VoiceProcessorTest {};

TEST_F(DeferredBoundTest, CommandsBeyondTheBoundAreAnsweredBusy) {
  // Neither capture is confirmed, yet A already holds both channels of resource 1, so whatever B
  // asks for has to wait.
  Run({Cmd(A, BuildPlay(1, 0, {5})), Cmd(A, BuildRecord(1, 42))});
  // Fills the queue exactly to its bound. These commands must stay unanswered for now, as the next
  // check shows.
  for (size_t i = 0; i < TVoiceProcessor::kMaxDeferred; ++i) Run({Cmd(B, BuildPlay(1, 0, {6}))});
  EXPECT_TRUE(sent_.empty());
  // Three commands over the bound. Plays and recordings share it: only plays are waiting, yet the
  // recording is refused too. The owner has no priority either: A's stop would have to wait for
  // its play to end, so it is answered busy like the others.
  Run({Cmd(B, BuildPlay(1, 0, {6})), Cmd(B, BuildRecord(1, 43)), Cmd(A, BuildStopPlay(1))});
  // The count is unchanged, so a command answered busy was not queued as well; otherwise it would
  // be answered a second time later.
  EXPECT_EQ(table_->Deferred(), TVoiceProcessor::kMaxDeferred);
  const std::vector<Sent> busy{{B, BuildPlayResult(1, opPlay, stBusy, {6})},
                               {B, BuildRecordResult(1, opRecord, stBusy, 43)},
                               {A, BuildPlayResult(1, opStop, stBusy)}};
  EXPECT_EQ(sent_, busy);
  // The channel given up by its owner, the first waiting play captures it.
  Run({Gone(A), PlayCaught(), PlayFreed()});
  // Gone(A) asks for the release, the late capture confirmation starts nothing for A, and only
  // PlayFreed hands the channel on.
  EXPECT_EQ(table_->Find(1)->Play.Owner, B);
  // Exactly one command left the queue. The remaining plays wait although they come from the same
  // kernel, since its first play now holds the channel.
  EXPECT_EQ(table_->Deferred(), TVoiceProcessor::kMaxDeferred - 1);
}

}  // namespace
}  // namespace fsrv::test

namespace fsrv::test {
namespace {

// What the metrics read: plays and recordings by outcome, the channel's
// published state, one latency sample per kernel command.
class VoiceCountersTest : public VoiceProcessorTest {};

TEST_F(VoiceCountersTest, OutcomesAndChannelStateAreCounted) {
  // The four counts are in the order started, ok, failed, stopped. A finished play or recording
  // adds one to started and one to a single outcome; one still running has only started, as in the
  // last row.
  struct Row {
    const char* name;
    std::vector<Step> script;
    std::vector<uint64_t> plays;    // started, ok, failed, stopped
    std::vector<uint64_t> records;  // started, ok, failed, stopped
    bool busyAtEnd;
  };
  // A failed capture counts nowhere, not even as started, because the driver never began to play.
  // A kernel leaving counts its play as stopped, not failed. After an end with error 9 the play is
  // counted as failed while the channel stays busy, since no stop has released it yet.
  const std::vector<Row> rows = {
      {"PlayToTheEnd", {Cmd(A, kPlay5), PlayCaught(), PlayEnded(), Cmd(A, kStop), PlayFreed()}, {1, 1, 0, 0}, {0, 0, 0, 0}, false},
      {"PlayEndsWithAnError", {Cmd(A, kPlay5), PlayCaught(), PlayEnded(9)}, {1, 0, 1, 0}, {0, 0, 0, 0}, true},
      {"DriverStopsThePlay", {Cmd(A, kPlay5), PlayCaught(), PlayStopped(), PlayFreed()}, {1, 0, 0, 1}, {0, 0, 0, 0}, false},
      {"KernelLeavesDuringThePlay", {Cmd(A, kPlay5), PlayCaught(), Gone(A), PlayFreed()}, {1, 0, 0, 1}, {0, 0, 0, 0}, false},
      {"CaptureFailsNothingStarts", {Cmd(A, kPlay5), PlayCaught(9), PlayFreed()}, {0, 0, 0, 0}, {0, 0, 0, 0}, false},
      {"RecordToItsEnd", {Cmd(A, kRecord42), RecordCaught(), RecordEnded(), Cmd(A, kStopRecord), RecordFreed()}, {0, 0, 0, 0}, {1, 1, 0, 0},
       false},
      {"RecordStoppedByTheKernel", {Cmd(A, kRecord42), RecordCaught(), Cmd(A, kStopRecord), RecordFreed()}, {0, 0, 0, 0},
       {1, 0, 0, 1}, false},
      {"RecordStillRunning", {Cmd(A, kRecord42), RecordCaught()}, {0, 0, 0, 0}, {1, 0, 0, 0}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TVoiceStats stats;
    // Each row gets its own table, processor and counters, so a channel left busy by one row
    // cannot make the next row's commands wait.
    table_ = std::make_unique<TResourceTable>(std::vector<std::string>{"1=1\r\n2=1"}, [](const std::string&) {});
    processor_ = std::make_unique<TVoiceProcessor>(
        *table_, driver_, *files_, [this](int32_t to, const Bytes& r) { sent_.push_back({to, r}); },
        [this] { return now_; });
    processor_->SetStats(&stats);
    size_t commands = 0;
    std::vector<Step> script = row.script;
    // Counted from the script, so the number of latency samples is checked without a separate
    // column in the rows.
    for (const Step& s : script) commands += s.kind == Step::Command ? 1 : 0;
    // The kernel link stamps each record when it arrives.
    for (const Step& s : script) {
      // Events go through Run as usual. Commands are handled here instead, because Run does not
      // set the arrival time on the tasks it makes.
      if (s.kind != Step::Command) {
        Run({s});
        continue;
      }
      TaskPtr t = MakeTask(tkKernelRecord, nullptr, s.client, s.record.data(), s.record.size());
      t->Received = TVoiceProcessor::Clock::now();
      processor_->Handle(*t);
    }
    EXPECT_EQ((std::vector<uint64_t>{stats.playsStarted.Get(), stats.playsOk.Get(), stats.playsFailed.Get(),
                                     stats.playsStopped.Get()}),
              row.plays);
    EXPECT_EQ((std::vector<uint64_t>{stats.recordsStarted.Get(), stats.recordsOk.Get(), stats.recordsFailed.Get(),
                                     stats.recordsStopped.Get()}),
              row.records);
    // A stop gives a sample just like a play or a record, and driver events give none:
    // PlayToTheEnd has two commands and three events, so two samples.
    EXPECT_EQ(stats.commandLatency.Get().Count(), commands);
    const std::vector<TChannelState> states = table_->States();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].resId, 1);
    EXPECT_EQ(states[0].playBusy || states[0].recordBusy, row.busyAtEnd);
    // Resource 2 is never addressed, so any activity on it would mean that state was published for
    // the wrong channel.
    EXPECT_FALSE(states[1].playBusy || states[1].recordBusy);
    // The driver and the list of sent records belong to the fixture and outlive the row; they are
    // emptied so that they do not grow from row to row.
    driver_.calls.clear();
    sent_.clear();
  }
}

// A command waiting for its channel shows in the channel's state.
TEST_F(VoiceCountersTest, WaitingCommandsArePublished) {
  // A's play holds the channel, so both plays of B wait. The published number counts commands, not
  // kernels, which makes it 2; the play in progress is not included.
  Run({Cmd(A, kPlay5), PlayCaught(), Cmd(B, kPlay5), Cmd(B, kPlay5)});
  const std::vector<TChannelState> states = table_->States();
  ASSERT_FALSE(states.empty());
  EXPECT_TRUE(states[0].playBusy);
  EXPECT_EQ(states[0].waiting, 2u);
}

}  // namespace
}  // namespace fsrv::test

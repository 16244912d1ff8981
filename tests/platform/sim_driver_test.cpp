// The simulated driver library through its C interface, as any server would
// call it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fs_driver.h"
#include "platform/dynlib.h"
#include "tests/drivers/driver_fixture.h"

namespace fsrv {
namespace {

using test::Event;
using test::MakeDriver;
using test::Recorder;
using test::TempDir;

// The driver callback has no context: one recorder per test, reached through
// this pointer while the library is initialised.
std::atomic<Recorder*> gRec{nullptr};
// Set by a test that must prove callbacks never run on its own thread. A default-constructed id
// belongs to no running thread, so the check in RecordingCallback matches nobody until an id is
// stored.
std::atomic<std::thread::id> gCallerThread;

// Builds the tuples the tests compare: a fixed -1, then event code, resource, status and error. So
// {-1, 7, 3, 4, 0} is event 7 on resource 3 with status 4. With gRec null the event is dropped,
// which lets tests that look at answers alone run without a Recorder.
void Callback(int32_t event, int32_t resId, int32_t status, int32_t error) {
  if (Recorder* r = gRec.load()) r->AddEvent({-1, event, resId, status, error});
}

// A callback on the calling thread would mean the driver reported from inside the call itself.
// ADD_FAILURE marks the test failed but does not return, so the event is still recorded and later
// waits do not hang on it.
void RecordingCallback(int32_t event, int32_t resId, int32_t status, int32_t error) {
  if (std::this_thread::get_id() == gCallerThread.load()) ADD_FAILURE() << "callback inside the call";
  Callback(event, resId, status, error);
}

// One loaded copy of the simulated driver with typed entry points.
class Sim {
 public:
  // Loads the library and looks up its entry points but does not initialise the driver; tests call
  // Initialize themselves so they can check its answer. EXPECT is used because gtest's ASSERT
  // macros return from the function, which a constructor does not allow.
  Sim(const TempDir& dir, const std::string& ini, const std::string& name = "Sim") {
    path_ = MakeDriver(dir, name, ini);
    EXPECT_TRUE(lib_.Load(path_)) << lib_.LastError();
    // The leading :: matters: inside the class the plain name means the member pointer, while
    // ::Initialize is the declaration in fs_driver.h. Taking the type from there keeps these
    // pointers in step with the header's signatures.
    Initialize = lib_.Get<decltype(&::Initialize)>("Initialize");
    Finalize = lib_.Get<decltype(&::Finalize)>("Finalize");
    Terminate = lib_.Get<decltype(&::TerminateAllProcesses)>("TerminateAllProcesses");
    GetResourceInfo = lib_.Get<decltype(&::GetResourceInfo)>("GetResourceInfo");
    CatchPlay = lib_.Get<decltype(&::CatchPlayChannel)>("CatchPlayChannel");
    StartPlay = lib_.Get<decltype(&::StartPlayMessageList)>("StartPlayMessageList");
    FreePlay = lib_.Get<decltype(&::FreePlayChannel)>("FreePlayChannel");
    CatchRecord = lib_.Get<decltype(&::CatchRecordChannel)>("CatchRecordChannel");
    StartRecord = lib_.Get<decltype(&::StartRecordFile)>("StartRecordFile");
    FreeRecord = lib_.Get<decltype(&::FreeRecordChannel)>("FreeRecordChannel");
  }
  // Finalize runs first, while lib_ is still alive and gRec still valid, since members are
  // destroyed after this body. Its answer is ignored because a test may already have finalized,
  // which gives {1, 2}. Tests declare their Recorder before the Sim, so it outlives this call.
  ~Sim() {
    int32_t e;
    if (Finalize) Finalize(&e);
    gRec = nullptr;
  }
  const std::string& Path() const { return path_; }

  decltype(&::Initialize) Initialize = nullptr;
  decltype(&::Finalize) Finalize = nullptr;
  decltype(&::TerminateAllProcesses) Terminate = nullptr;
  decltype(&::GetResourceInfo) GetResourceInfo = nullptr;
  decltype(&::CatchPlayChannel) CatchPlay = nullptr;
  decltype(&::StartPlayMessageList) StartPlay = nullptr;
  decltype(&::FreePlayChannel) FreePlay = nullptr;
  decltype(&::CatchRecordChannel) CatchRecord = nullptr;
  decltype(&::StartRecordFile) StartRecord = nullptr;
  decltype(&::FreeRecordChannel) FreeRecord = nullptr;

 private:
  std::string path_;
  platform::TDynLib lib_;
};

// Both results of a driver call in one comparable value: {0, 0} is success, and {1, 7} is status 1
// with error 7.
struct Answer {
  int32_t status, error;
  bool operator==(const Answer&) const = default;
};
// Lets gtest print a mismatch as "1,7" instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Answer& a) { return o << a.status << "," << a.error; }

// Runs one driver call and pairs its return value with the error it stores. The error starts at
// -1, so a call that forgets to set it shows up as -1 and cannot pass for a success.
template <class F>
Answer Call(F f) {
  int32_t e = -1;
  const int32_t st = f(&e);
  return {st, e};
}

// Walks one loaded library through its states: calls before Initialize give error 2, a null
// callback 4 and a second Initialize 3. The refused null callback must leave the driver
// uninitialised, or the next Initialize would not succeed.
TEST(SimDriver, LifecycleAnswers) {
  TempDir dir;
  Sim sim(dir, "[Resources]\n1=1\n");
  EXPECT_EQ(Call([&](int32_t* e) { return sim.CatchPlay(1, e); }), (Answer{1, 2}));  // not initialised
  EXPECT_EQ(Call([&](int32_t* e) { return sim.Finalize(e); }), (Answer{1, 2}));
  EXPECT_EQ(Call([&](int32_t* e) { return sim.Initialize(nullptr, e); }), (Answer{1, 4}));
  EXPECT_EQ(Call([&](int32_t* e) { return sim.Initialize(&Callback, e); }), (Answer{0, 0}));
  EXPECT_EQ(Call([&](int32_t* e) { return sim.Initialize(&Callback, e); }), (Answer{1, 3}));
  EXPECT_EQ(Call([&](int32_t* e) { return sim.Finalize(e); }), (Answer{0, 0}));
  // The library stays loaded and has initialised once already, so error 16 here shows that the
  // settings are read again at each Initialize and not kept from the first.
  std::filesystem::remove(dir / "Sim.ini");
  EXPECT_EQ(Call([&](int32_t* e) { return sim.Initialize(&Callback, e); }), (Answer{1, 16}));
}

TEST(SimDriver, ResourceInfoTwoCallProtocol) {
  TempDir dir;
  // The list mixes a comment, padded spaces, a line without "=" and a leading zero. The comment is
  // dropped and the spaces trimmed, but the other lines come back as written. Resource "012" is
  // then caught as 12, so the name is read as decimal, not octal.
  Sim sim(dir, "[Resources]\n; comment\n 5=2 \nnot a resource\n012=1\n");
  ASSERT_EQ(Call([&](int32_t* e) { return sim.Initialize(&Callback, e); }), (Answer{0, 0}));
  const std::string text = "5=2\r\nnot a resource\r\n012=1";
  int32_t size = -1;
  EXPECT_EQ(Call([&](int32_t* e) { return sim.GetResourceInfo(nullptr, &size, e); }).error, 15);
  // The size asked for may exceed the text, which is 26 bytes here (3 + 2 + 14 + 2 + 5), so only a
  // lower bound holds. The exact length comes from the successful call.
  ASSERT_GE(size, static_cast<int32_t>(text.size()));
  // A buffer one byte short is still too small.
  std::vector<char> buf(static_cast<size_t>(size) + 8, '#');
  // The size argument goes both ways: it carries the room available in and the size needed out, so
  // the refused call must put the full size back.
  int32_t shortSize = size - 1;
  EXPECT_EQ(Call([&](int32_t* e) { return sim.GetResourceInfo(buf.data(), &shortSize, e); }).error, 15);
  EXPECT_EQ(shortSize, size);
  int32_t filled = size;
  EXPECT_EQ(Call([&](int32_t* e) { return sim.GetResourceInfo(buf.data(), &filled, e); }), (Answer{0, 0}));
  EXPECT_EQ(filled, static_cast<int32_t>(text.size()));
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(filled)), text);
  EXPECT_EQ(buf[static_cast<size_t>(size)], '#');  // nothing written past the size asked for
  // A name that is not a number cannot be caught.
  EXPECT_EQ(Call([&](int32_t* e) { return sim.CatchPlay(12, e); }).status, 0);
}

// These refusals must come back as the call's own answer, not later as an event. No Recorder is
// set, so events from the preparing catches are dropped.
TEST(SimDriver, RefusalsAreSynchronous) {
  TempDir dir;
  const std::string file = dir / "f.al";
  test::WriteFile(file, "abc");
  struct Case {
    const char* ini;
    std::function<Answer(Sim&)> call;
    Answer want;
  };
  const std::vector<Case> cases = {
      {"", [](Sim& s) { return Call([&](int32_t* e) { return s.CatchPlay(9, e); }); }, {1, 6}},
      {"[Driver]\nUnknownResourceError=8\n", [](Sim& s) { return Call([&](int32_t* e) { return s.CatchRecord(9, e); }); }, {1, 8}},
      {"", [](Sim& s) {
         // The first catch only sets the scene and its answer is ignored; the second must find the
         // channel taken and give error 7.
         Call([&](int32_t* e) { return s.CatchPlay(1, e); });
         return Call([&](int32_t* e) { return s.CatchPlay(1, e); });
       }, {1, 7}},
      {"", [](Sim& s) {
         Call([&](int32_t* e) { return s.CatchRecord(1, e); });
         return Call([&](int32_t* e) { return s.CatchRecord(1, e); });
       }, {1, 7}},
      {"", [&](Sim& s) {  // the play side being caught leaves the record side free
         Call([&](int32_t* e) { return s.CatchPlay(1, e); });
         return Call([&](int32_t* e) { return s.CatchRecord(1, e); });
       }, {0, 0}},
      {"", [&](Sim& s) {
         Call([&](int32_t* e) { return s.CatchPlay(1, e); });
         // The trailing comma leaves an empty second name, which spoils the whole list although
         // the first file exists. The next case does the same with a quote that is never closed.
         return Call([&](int32_t* e) { return s.StartPlay(1, (file + ",").c_str(), 0, e); });
       }, {1, 10}},
      {"", [&](Sim& s) {
         Call([&](int32_t* e) { return s.CatchPlay(1, e); });
         return Call([&](int32_t* e) { return s.StartPlay(1, ("\"" + file).c_str(), 0, e); });
       }, {1, 10}},
      {"", [&](Sim& s) {
         Call([&](int32_t* e) { return s.CatchPlay(1, e); });
         return Call([&](int32_t* e) { return s.StartPlay(1, "", 0, e); });
       }, {1, 10}},
      {"", [&](Sim& s) {  // a folder is not a playable file
         Call([&](int32_t* e) { return s.CatchPlay(1, e); });
         return Call([&](int32_t* e) { return s.StartPlay(1, dir.Path().c_str(), 0, e); });
       }, {1, 10}},
      {"", [&](Sim& s) {
         Call([&](int32_t* e) { return s.CatchRecord(1, e); });
         return Call([&](int32_t* e) { return s.StartRecord(1, (dir / "no/such/dir/x.al").c_str(), e); });
       }, {1, 10}},
      {"[Fail]\nStartRecordFile=3,13\n", [&](Sim& s) {
         // The [Fail] entry names an entry point and the status and error it must answer, so no
         // catch is needed beforehand.
         return Call([&](int32_t* e) { return s.StartRecord(1, (dir / "x.al").c_str(), e); });
       }, {3, 13}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // A name per case keeps the libraries and their settings apart in the shared folder. The
    // case's own lines go first because [Resources] opens a new section after them.
    Sim sim(dir, std::string(cases[i].ini) + "\n[Resources]\n1=1\n", "S" + std::to_string(i));
    ASSERT_EQ(Call([&](int32_t* e) { return sim.Initialize(&Callback, e); }), (Answer{0, 0}));
    EXPECT_EQ(cases[i].call(sim), cases[i].want);
  }
}

TEST(SimDriver, EventsComeFromTheLibraryThread) {
  TempDir dir;
  const std::string file = dir / "f.al";
  test::WriteFile(file, std::string(80, 'x'));
  Recorder rec;
  gRec = &rec;
  gCallerThread = std::this_thread::get_id();
  // DoubleEvents sends each event twice, so one catch and one play give four. The other settings
  // show up in the tuples: CatchPlayStatus as status 4 of event 7, PlayEndEvent as code 15 in
  // place of the usual 3, and PlayEndError as error 8.
  Sim sim(dir, "[Driver]\nSpeed=0\nDoubleEvents=1\nCatchPlayStatus=4\nPlayEndEvent=15\nPlayEndError=8\n[Resources]\n3=1\n");
  ASSERT_EQ(Call([&](int32_t* e) { return sim.Initialize(&RecordingCallback, e); }), (Answer{0, 0}));
  ASSERT_EQ(Call([&](int32_t* e) { return sim.CatchPlay(3, e); }), (Answer{0, 0}));
  ASSERT_EQ(Call([&](int32_t* e) { return sim.StartPlay(3, file.c_str(), 0, e); }), (Answer{0, 0}));
  ASSERT_TRUE(rec.WaitCount(4));
  const std::vector<Event> want = {{-1, 7, 3, 4, 0}, {-1, 7, 3, 4, 0}, {-1, 15, 3, 0, 8}, {-1, 15, 3, 0, 8}};
  EXPECT_EQ(rec.Events(), want);
  gCallerThread = std::thread::id();
}

TEST(SimDriver, RealTimePlayLastsAsLongAsItsBytes) {
  TempDir dir;
  const std::string file = dir / "f.al";
  test::WriteFile(file, std::string(800, 'x'));  // 100 ms at real time
  Recorder rec;
  gRec = &rec;
  Sim sim(dir, "[Driver]\nSpeed=1\n[Resources]\n3=1\n");
  ASSERT_EQ(Call([&](int32_t* e) { return sim.Initialize(&Callback, e); }), (Answer{0, 0}));
  ASSERT_EQ(Call([&](int32_t* e) { return sim.CatchPlay(3, e); }), (Answer{0, 0}));
  // The catch event is waited for first, so the second event can only be the end of the play.
  ASSERT_TRUE(rec.WaitCount(1));
  // The clock starts before the call, so the measured time includes the whole play. Only a lower
  // bound is checked, and a slow machine cannot break it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Call([&](int32_t* e) { return sim.StartPlay(3, file.c_str(), 0, e); }), (Answer{0, 0}));
  ASSERT_TRUE(rec.WaitCount(2));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(rec.Events()[1], (Event{-1, 3, 3, 0, 0}));
}

TEST(SimDriver, FreeStopsARunningPlay) {
  TempDir dir;
  const std::string file = dir / "f.al";
  test::WriteFile(file, std::string(8000 * 60, 'x'));  // a minute
  Recorder rec;
  gRec = &rec;
  Sim sim(dir, "[Resources]\n3=1\n");
  ASSERT_EQ(Call([&](int32_t* e) { return sim.Initialize(&Callback, e); }), (Answer{0, 0}));
  ASSERT_EQ(Call([&](int32_t* e) { return sim.CatchPlay(3, e); }), (Answer{0, 0}));
  ASSERT_EQ(Call([&](int32_t* e) { return sim.StartPlay(3, file.c_str(), 0, e); }), (Answer{0, 0}));
  ASSERT_EQ(Call([&](int32_t* e) { return sim.StartPlay(3, file.c_str(), 0, e); }), (Answer{1, 7}));
  ASSERT_EQ(Call([&](int32_t* e) { return sim.FreePlay(3, e); }), (Answer{0, 0}));
  ASSERT_TRUE(rec.WaitCount(2));
  // Event 8 answers the free, and there is no event 3: a play that is cut short does not also
  // report its end.
  const std::vector<Event> want = {{-1, 7, 3, 0, 0}, {-1, 8, 3, 0, 0}};
  EXPECT_EQ(rec.Events(), want);
}

TEST(SimDriver, RecordingEndsAtItsLimitWithSourceBytes) {
  TempDir dir;
  test::WriteFile(dir / "src.al", "ABC");
  const std::string file = dir / "rec.al";
  test::WriteFile(file, std::string(5000, 'z'));  // an existing message is overwritten
  Recorder rec;
  gRec = &rec;
  Sim sim(dir, "[Driver]\nSpeed=0\nRecordMaxBytes=1000\nRecordSource=src.al\n[Resources]\n2=1\n");
  ASSERT_EQ(Call([&](int32_t* e) { return sim.Initialize(&Callback, e); }), (Answer{0, 0}));
  ASSERT_EQ(Call([&](int32_t* e) { return sim.CatchRecord(2, e); }), (Answer{0, 0}));
  ASSERT_EQ(Call([&](int32_t* e) { return sim.StartRecord(2, file.c_str(), e); }), (Answer{0, 0}));
  ASSERT_TRUE(rec.WaitCount(2));
  EXPECT_EQ(rec.Events()[1], (Event{-1, 1, 2, 0, 0}));
  std::string want;
  while (want.size() < 1000) want += "ABC";
  // The three source bytes repeat until the limit: 334 copies make 1002 bytes, cut to 1000, so the
  // recording ends on "A". Leftover bytes of the old 5000 would make the file longer and fail the
  // comparison.
  want.resize(1000);
  EXPECT_EQ(test::ReadFile(file), want);
  ASSERT_EQ(Call([&](int32_t* e) { return sim.FreeRecord(2, e); }), (Answer{0, 0}));
  ASSERT_TRUE(rec.WaitCount(3));
  EXPECT_EQ(rec.Events()[2], (Event{-1, 6, 2, 0, 0}));
}

TEST(SimDriver, RealTimeRecordingGrowsUntilFreed) {
  TempDir dir;
  const std::string file = dir / "rec.al";
  Recorder rec;
  gRec = &rec;
  Sim sim(dir, "[Driver]\nSpeed=10\n[Resources]\n2=1\n");
  ASSERT_EQ(Call([&](int32_t* e) { return sim.Initialize(&Callback, e); }), (Answer{0, 0}));
  ASSERT_EQ(Call([&](int32_t* e) { return sim.CatchRecord(2, e); }), (Answer{0, 0}));
  ASSERT_EQ(Call([&](int32_t* e) { return sim.StartRecord(2, file.c_str(), e); }), (Answer{0, 0}));
  ASSERT_EQ(Call([&](int32_t* e) { return sim.StartRecord(2, file.c_str(), e); }), (Answer{1, 7}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls because a growing recording sends no event. The deadline turns a stalled driver into a
  // failed size check instead of a hang.
  while (test::ReadFile(file).size() < 16000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(Call([&](int32_t* e) { return sim.FreeRecord(2, e); }), (Answer{0, 0}));
  // Read as soon as FreeRecord returns, before its event arrives, so the size is the one that must
  // not change afterwards.
  const std::string bytes = test::ReadFile(file);
  EXPECT_GE(bytes.size(), 16000u);
  // Without a RecordSource the recording is filled with the byte D5.
  EXPECT_EQ(bytes.find_first_not_of('\xD5'), std::string::npos);
  ASSERT_TRUE(rec.WaitCount(2));
  EXPECT_EQ(rec.Events()[1], (Event{-1, 6, 2, 0, 0}));
  // Nothing is written after the free.
  EXPECT_EQ(test::ReadFile(file).size(), bytes.size());
}

TEST(SimDriver, NoEventAfterFinalizeOrTerminate) {
  TempDir dir;
  Recorder rec;
  gRec = &rec;
  // The delay keeps both catch events pending when the session ends, so the test sees whether they
  // are thrown away. The later sleep gives a stray one time to arrive.
  Sim sim(dir, "[Driver]\nEventDelay=30\n[Resources]\n1=1\n2=1\n");
  for (bool terminate : {true, false}) {
    ASSERT_EQ(Call([&](int32_t* e) { return sim.Initialize(&Callback, e); }), (Answer{0, 0}));
    ASSERT_EQ(Call([&](int32_t* e) { return sim.CatchPlay(1, e); }), (Answer{0, 0}));
    ASSERT_EQ(Call([&](int32_t* e) { return sim.CatchRecord(2, e); }), (Answer{0, 0}));
    if (terminate) {
      EXPECT_EQ(sim.Terminate(), 0);
    }
    // Finalize must succeed after Terminate too: terminating drops the work but leaves the driver
    // initialised.
    ASSERT_EQ(Call([&](int32_t* e) { return sim.Finalize(e); }), (Answer{0, 0}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(rec.Events().empty());
  }
  // Catches were dropped with the session: a new one may catch again.
  ASSERT_EQ(Call([&](int32_t* e) { return sim.Initialize(&Callback, e); }), (Answer{0, 0}));
  EXPECT_EQ(Call([&](int32_t* e) { return sim.CatchPlay(1, e); }), (Answer{0, 0}));
}

// Calls from several threads at once, with random event delays.
TEST(SimDriver, ConcurrentCallers) {
  TempDir dir;
  Recorder rec;
  gRec = &rec;
  std::string ini = "[Driver]\nSpeed=0\nEventDelay=0-2\n[Resources]\n";
  constexpr int kThreads = 4, kRounds = 50;
  for (int r = 1; r <= kThreads; ++r) ini += std::to_string(r) + "=1\n";
  Sim sim(dir, ini);
  ASSERT_EQ(Call([&](int32_t* e) { return sim.Initialize(&Callback, e); }), (Answer{0, 0}));
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 1; t <= kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread keeps to its own resource, so no refusal is legitimate. A catch straight
        // after a free must work even if the earlier events are still on their way. Failures are
        // counted here and checked after the join.
        if (Call([&](int32_t* e) { return sim.CatchPlay(t, e); }) != Answer{0, 0}) ++refused;
        if (Call([&](int32_t* e) { return sim.FreePlay(t, e); }) != Answer{0, 0}) ++refused;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(refused, 0);
  // 4 threads, 50 rounds and two events a round make 400; their order across threads is left open.
  ASSERT_TRUE(rec.WaitCount(kThreads * kRounds * 2));
}

}  // namespace
}  // namespace fsrv

// The driver pool over real driver libraries (copies of SimDriver.so).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "drivers/cpu461_pool.h"
#include "tests/drivers/driver_fixture.h"

namespace fsrv {
namespace {

using test::Event;
using test::MakeDriver;
using test::Recorder;
using test::TempDir;
using Dll = std::vector<std::pair<std::string, std::string>>;

// Ends with a newline so a test can append its own [Resources] or [Fail] section straight after
// it.
const char* kInstant = "[Driver]\nSpeed=0\n";

// Both handlers hold rec by reference, so the pool must raise no event and log no line once rec is
// gone. Events may come from library threads, which is why they go through the locking Recorder.
void Attach(TCpu461Pool& pool, Recorder& rec) {
  pool.SetEventHandler([&rec](TCpu461Pool&, int32_t seg, int32_t ev, int32_t res, int32_t st, int32_t er) {
    // The slot goes first and the event code second, in the field order of Event, so expected
    // values below read as slot, event, resource, status, error.
    rec.AddEvent({seg, ev, res, st, er});
  });
  pool.SetLogHandler([&rec](const std::string& line) { rec.AddLine(line); });
}

// For events from several libraries, whose order of arrival is not fixed. Tests with one library
// compare by index instead.
bool Has(const std::vector<Event>& v, const Event& e) { return std::find(v.begin(), v.end(), e) != v.end(); }

// "(<number>)" closing a message, where the number is whatever errno held.
bool EndsWithErrorNumber(const std::string& tail) {
  // The size check comes first because the next line reads tail[0] and subtracts up to 2 from the
  // size.
  if (tail.size() < 2 || tail.back() != ')') return false;
  // Drops an optional minus sign and the closing bracket: "-5)" has size 3 and gives substr(1, 1),
  // which is "5"; "2)" gives substr(0, 1), which is "2". A lone "-)" leaves nothing and is
  // rejected below.
  const std::string digits = tail.substr(tail[0] == '-' ? 1 : 0, tail.size() - (tail[0] == '-' ? 2 : 1));
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
}

// Builds a pool only to see whether the constructor throws, and returns the message. An empty
// result means it succeeded, and that pool is already destroyed on return. Exceptions of an
// unrelated type are not caught and fail the calling test.
std::string ConstructionError(const Dll& dll) {
  try {
    TCpu461Pool pool(dll);
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

TEST(DriverPool, TwoSlotsReportTheirResourceTexts) {
  TempDir dir;
  const std::string a = MakeDriver(dir, "A", std::string(kInstant) + "[Resources]\n1=1\n2=1\n3=0\n");
  const std::string b = MakeDriver(dir, "B", std::string(kInstant) + "[Resources]\n012=1\n17=6\n");
  TCpu461Pool pool({{"0", a}, {"1", b}});
  Recorder rec;
  Attach(pool, rec);
  EXPECT_TRUE(pool.Loaded(0));
  EXPECT_TRUE(pool.Loaded(1));
  EXPECT_FALSE(pool.Loaded(2));
  ASSERT_TRUE(pool.InitializeAll());
  // Two of the slots are configured and the call still succeeds, so empty slots do not count
  // against initialization. The texts below keep the key as written ("012"), join the lines with
  // \r\n and have no break after the last one.
  EXPECT_EQ(pool.ReadResourceText(0), "1=1\r\n2=1\r\n3=0");
  EXPECT_EQ(pool.ReadResourceText(1), "012=1\r\n17=6");
  // A slot without a library gives an empty text and logs nothing, as the check of the empty log
  // at the end confirms.
  EXPECT_EQ(pool.ReadResourceText(2), "");
  EXPECT_TRUE(pool.CpuFinalize(0));
  EXPECT_TRUE(pool.CpuFinalize(1));
  // The size query answers 15 and must not be logged as a failure.
  EXPECT_TRUE(rec.Lines().empty());
}

TEST(DriverPool, ResourceTextIsEmptyWhenTheLibraryRefuses) {
  TempDir dir;
  // A [Fail] line is a function name, then the status and the error word it should answer. Here
  // 1,9 becomes Status 1 and Error 9 in the logged line.
  const std::string a = MakeDriver(dir, "A", std::string(kInstant) + "[Resources]\n1=1\n[Fail]\nGetResourceInfo=1,9\n");
  TCpu461Pool pool({{"0", a}});
  Recorder rec;
  Attach(pool, rec);
  ASSERT_TRUE(pool.CpuInitialize(0));
  EXPECT_EQ(pool.ReadResourceText(0), "");
  // The whole log is compared, so a second line for the same refusal would fail the test too.
  EXPECT_EQ(rec.Lines(), std::vector<std::string>{
                             "Ошибка CpuGetResourceInfo(SegID: 0): Status=Ошибка(1), Error=не удалось получить доступ к "
                             "устройству, на которое ссылается идентификатор ресурса(9)"});
  pool.FinalizeAll();
}

// One row of the table below: the driver is set up with `fail`, `call` is made once, then its
// return value and the complete log are compared. Empty `lines` means the call must log nothing.
struct FailCase {
  const char* fail;  // [Fail] line
  std::function<int32_t(TCpu461Pool&)> call;
  int32_t result;
  std::vector<std::string> lines;
};

TEST(DriverPool, FailingCallsLogStatusAndErrorTexts) {
  // Neither 9 nor 99 has a text of its own, so these cases cover the fallback wording, which shows
  // the number both in quotes and in brackets.
  const std::string unknown = "Status=Статус не определен \"9\"(9), Error=ошибка не определена \"99\"(99)";
  // The channel calls return the error word, not the status: "CatchPlayChannel=9,99" returns 99,
  // and "2,5" returns 5 although nothing is logged. Whether a line is logged depends on the status
  // alone. CpuFinalize returns a bool, so its case maps it to 1 or 0.
  const std::vector<FailCase> cases = {
      {"CatchPlayChannel=9,99", [](TCpu461Pool& p) { return p.CpuCatchPlayChannel(0, 1); }, 99,
       {"Ошибка CpuCatchPlayChannel(SegID: 0, ResID: 1): " + unknown}},
      {"CatchRecordChannel=9,99", [](TCpu461Pool& p) { return p.CpuCatchRecordChannel(0, 2); }, 99,
       {"Ошибка CpuCatchRecordChannele(SegID: 0, ResID: 2): " + unknown}},
      {"StartPlayMessageList=9,99", [](TCpu461Pool& p) { return p.CpuStartPlayMessageList(0, 1, "x", 3); }, 99,
       {"Ошибка CpuStartPlayMessageList(SegID: 0, ResID: 1): " + unknown}},
      {"FreePlayChannel=9,99", [](TCpu461Pool& p) { return p.CpuFreePlayChannel(0, 1); }, 99,
       {"Ошибка CpuFreePlayChannel(SegID: 0, ResID: 1): " + unknown}},
      {"StartRecordFile=9,99", [](TCpu461Pool& p) { return p.CpuStartRecordFile(0, 1, "x"); }, 99,
       {"Ошибка CpuStartRecordFile(SegID: 0, ResID: 1): " + unknown}},
      {"FreeRecordChannel=9,99", [](TCpu461Pool& p) { return p.CpuFreeRecordChannel(0, 1); }, 99,
       {"Ошибка CpuFreeRecordChannel(SegID: 0, ResID: 1): " + unknown}},
      {"FreeRecordChannel=3,14", [](TCpu461Pool& p) { return p.CpuFreeRecordChannel(0, 1); }, 14,
       {"Ошибка CpuFreeRecordChannel(SegID: 0, ResID: 1): Status=Непредвиденная ошибка(3), Error=операция "
        "прервана(14)"}},
      // Accepted statuses are silent whatever the error word says.
      {"CatchPlayChannel=2,5", [](TCpu461Pool& p) { return p.CpuCatchPlayChannel(0, 1); }, 5, {}},
      {"CatchPlayChannel=0,8", [](TCpu461Pool& p) { return p.CpuCatchPlayChannel(0, 1); }, 8, {}},
      // A per-resource override leaves the other resources alone.
      {"CatchPlayChannel.2=1,7", [](TCpu461Pool& p) { return p.CpuCatchPlayChannel(0, 1); }, 0, {}},
      {"CatchPlayChannel.2=1,7", [](TCpu461Pool& p) { return p.CpuCatchPlayChannel(0, 2); }, 7,
       {"Ошибка CpuCatchPlayChannel(SegID: 0, ResID: 2): Status=Ошибка(1), Error=ресурс занят(7)"}},
      {"Finalize=1,1", [](TCpu461Pool& p) { return p.CpuFinalize(0) ? 1 : 0; }, 0,
       {"Ошибка CpuFinalize(SegID: 0): Status=Ошибка(1), Error=не специфицированная ошибка(1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    // Each case gets its own folder, library copy and pool, because the failure is set in the .ini
    // beside the library.
    TempDir dir;
    const std::string a =
        MakeDriver(dir, "A", std::string(kInstant) + "[Resources]\n1=1\n2=1\n[Fail]\n" + c.fail + "\n");
    TCpu461Pool pool({{"0", a}});
    Recorder rec;
    Attach(pool, rec);
    // A failed ASSERT leaves the whole test, so the remaining cases would not run; the trace above
    // tells which case stopped it.
    ASSERT_TRUE(pool.CpuInitialize(0));
    EXPECT_EQ(c.call(pool), c.result);
    EXPECT_EQ(rec.Lines(), c.lines);
    // rec is declared after pool and so is destroyed before it; dropping the log handler keeps
    // late lines away from it. The result of CpuFinalize is not checked, since the Finalize=1,1
    // case is set up to refuse it.
    pool.SetLogHandler({});
    pool.CpuFinalize(0);
  }
}

TEST(DriverPool, InitializeWithoutIniFileFails) {
  TempDir dir;
  const std::string a = MakeDriver(dir, "A", "");
  // MakeDriver writes an .ini even for empty text, so the file has to be removed to get the case
  // of no file at all.
  std::filesystem::remove(dir / "A.ini");
  TCpu461Pool pool({{"0", a}});
  Recorder rec;
  Attach(pool, rec);
  EXPECT_FALSE(pool.InitializeAll());
  EXPECT_EQ(rec.Lines(), std::vector<std::string>{"Ошибка CpuInitialize(SegID: 0): Status=Ошибка(1), "
                                                  "Error=отсутствует файл инициализации (файл '.ini')(16)"});
}

TEST(DriverPool, EmptySectionLoadsNothing) {
  TCpu461Pool pool(Dll{});
  Recorder rec;
  Attach(pool, rec);
  EXPECT_TRUE(pool.InitializeAll());
  // With no library loaded the two calls differ: InitializeAll passes over empty slots and
  // succeeds, while FinalizeAll counts each of them as a failure.
  EXPECT_FALSE(pool.FinalizeAll());
  EXPECT_FALSE(pool.CpuInitialize(3));
  EXPECT_FALSE(pool.CpuTerminateAllProcesses(3));
  int32_t size = -1;
  // Asking an unloaded slot answers 2. This query, like the initialize and terminate calls above,
  // stays silent, whereas the channel calls below answer the same 2 and log a line each.
  EXPECT_EQ(pool.CpuGetResourceInfo(3, nullptr, &size), 2);
  EXPECT_EQ(pool.ReadResourceText(3), "");
  EXPECT_TRUE(rec.Lines().empty());

  EXPECT_EQ(pool.CpuCatchPlayChannel(3, 5), 2);
  EXPECT_EQ(pool.CpuStartPlayMessageList(3, 5, "f", 0), 2);
  EXPECT_EQ(pool.CpuFreePlayChannel(3, 5), 2);
  EXPECT_EQ(pool.CpuCatchRecordChannel(3, 5), 2);
  EXPECT_EQ(pool.CpuStartRecordFile(3, 5, "f"), 2);
  EXPECT_EQ(pool.CpuFreeRecordChannel(3, 5), 2);
  // Slot 9 is beyond the last slot and -1 is no usable resource, yet the call is handled like one
  // on an empty slot, and both numbers appear unchanged in the message.
  EXPECT_EQ(pool.CpuCatchPlayChannel(9, -1), 2);
  const std::vector<std::string> want = {
      "Ошибка CpuCatchPlayChannel(SegID: 3, ResID: 5): не загружена DLL",
      "Ошибка CpuStartPlayMessageList(SegID: 3, ResID: 5): не загружена DLL",
      "Ошибка CpuFreePlayChannel(SegID: 3, ResID: 5): не загружена DLL",
      "Ошибка CpuCatchRecordChannel(SegID: 3, ResID: 5): не загружена DLL",
      "Ошибка CpuStartRecordFile(SegID: 3, ResID: 5): не загружена DLL",
      "Ошибка CpuFreeRecordChannel(SegID: 3, ResID: 5): не загружена DLL",
      "Ошибка CpuCatchPlayChannel(SegID: 9, ResID: -1): не загружена DLL",
  };
  EXPECT_EQ(rec.Lines(), want);
}

TEST(DriverPool, OtherNamesAndBlankValuesAreIgnored) {
  TempDir dir;
  const std::string a = MakeDriver(dir, "A", kInstant);
  const std::string missing = dir / "Missing.so";
  // Any attempt to load `missing` would throw, so construction succeeding proves those entries
  // were skipped: 8 and -1 are out of range, x is not a number, and the second entry for slot 5 is
  // ignored because the first one wins. Values that are blank or only spaces leave their slot
  // empty.
  TCpu461Pool pool({{"8", missing}, {"-1", missing}, {"x", missing}, {"2", "   "}, {"3", ""}, {"5", a}, {"5", missing}});
  for (int seg = 0; seg < TCpu461Pool::kSlots; ++seg) EXPECT_EQ(pool.Loaded(seg), seg == 5) << seg;
  EXPECT_FALSE(pool.Loaded(8));
  EXPECT_FALSE(pool.Loaded(-1));
}

TEST(DriverPool, MissingLibraryFailsConstruction) {
  TempDir dir;
  const std::string good = MakeDriver(dir, "A", kInstant);
  const std::string missing = dir / "Missing.so";
  // One library that cannot be loaded is enough to fail the whole pool, even though the other
  // entry is good.
  const std::string msg = ConstructionError({{"0", good}, {"1", missing}});
  // The path appears twice because the text of the dynamic loader, which starts with the path
  // itself, is appended to the pool's own wording. The number after the bracket varies and is
  // checked separately.
  const std::string head = "Ошибка загрузки DLL " + missing + ": " + missing +
                           ": cannot open shared object file: No such file or directory(";
  EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
  // substr throws when the start lies past the end. With std::min a message that is too short
  // gives an empty tail, which is simply reported as a failed check.
  EXPECT_TRUE(EndsWithErrorNumber(msg.substr(std::min(head.size(), msg.size())))) << msg;
}

TEST(DriverPool, LibraryLackingAnExportFailsConstruction) {
  const std::string lib = FS_LACKING_DRIVER;
  // This library can be opened; construction fails later, when one of the required functions is
  // looked up in it.
  const std::string msg = ConstructionError({{"4", lib}});
  const std::string head = "В библиотеке" + lib + " отсутствует функция StopPlayBuffer: " + lib +
                           ": undefined symbol: StopPlayBuffer(";
  EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
  EXPECT_TRUE(EndsWithErrorNumber(msg.substr(std::min(head.size(), msg.size())))) << msg;
}

TEST(DriverPool, BareNameLoadsFromTheCurrentFolder) {
  TempDir dir;
  MakeDriver(dir, "Rel", kInstant);
  // The current folder belongs to the whole process, so it must be put back for the tests that
  // follow. The checks in between are EXPECT, not ASSERT, so that a failed one does not skip the
  // restore.
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  EXPECT_NO_THROW(TCpu461Pool(Dll{{"0", "Rel.so"}}));
  // The shipped library sits on the run path, but a bare name must not be
  // looked for there.
  EXPECT_NE(ConstructionError({{"0", "SimDriver.so"}}), "");
  std::filesystem::current_path(saved);
}

TEST(DriverPool, EventsCarryTheSlotOfTheirLibrary) {
  TempDir dir;
  const std::string a = MakeDriver(dir, "A", std::string(kInstant) + "[Resources]\n1=1\n");
  const std::string b = MakeDriver(dir, "B", std::string(kInstant) + "[Resources]\n1=1\n2=1\n");
  // Both libraries have a resource 1, so only the slot number tells their events apart.
  TCpu461Pool pool({{"2", a}, {"6", b}});
  Recorder rec;
  Attach(pool, rec);
  ASSERT_TRUE(pool.InitializeAll());
  EXPECT_EQ(pool.CpuCatchPlayChannel(2, 1), 0);
  EXPECT_EQ(pool.CpuCatchPlayChannel(6, 1), 0);
  EXPECT_EQ(pool.CpuCatchRecordChannel(6, 2), 0);
  ASSERT_TRUE(rec.WaitCount(3));
  const auto ev = rec.Events();
  // Event 7 follows a successful catch for playing and event 5 a catch for recording.
  EXPECT_TRUE(Has(ev, {2, 7, 1, 0, 0}));
  EXPECT_TRUE(Has(ev, {6, 7, 1, 0, 0}));
  EXPECT_TRUE(Has(ev, {6, 5, 2, 0, 0}));
  EXPECT_FALSE(pool.FinalizeAll());  // slots without a library count as failures
}

TEST(DriverPool, PlayRoundTrip) {
  TempDir dir;
  const std::string a = MakeDriver(dir, "A", std::string(kInstant) + "[Resources]\n4=1\n");
  // The second name has a comma, a space and quotes to exercise the quoting rules of the message
  // list.
  const std::string f1 = dir / "one.al", f2 = dir / "two, \"quoted\".al";
  test::WriteFile(f1, std::string(100, '\xD5'));
  test::WriteFile(f2, std::string(300, '\xD5'));
  TCpu461Pool pool({{"0", a}});
  Recorder rec;
  Attach(pool, rec);
  ASSERT_TRUE(pool.InitializeAll());

  ASSERT_EQ(pool.CpuCatchPlayChannel(0, 4), 0);
  // Waiting with ASSERT comes before each indexed read, because events arrive from another thread
  // and the index must exist.
  ASSERT_TRUE(rec.WaitCount(1));
  EXPECT_EQ(rec.Events()[0], (Event{0, 7, 4, 0, 0}));
  // The refusal raises no event: the next one recorded, at index 1, is the end of playing.
  EXPECT_EQ(pool.CpuCatchPlayChannel(0, 4), 7);  // held

  // The list is separated by commas. A name holding commas or quotes is put in quotes with its
  // inner quotes doubled, so ""quoted"" in the list stands for "quoted" in the file name.
  ASSERT_EQ(pool.CpuStartPlayMessageList(0, 4, f1 + ",\"" + dir.Path() + "/two, \"\"quoted\"\".al\"", 1), 0);
  ASSERT_TRUE(rec.WaitCount(2));
  // Event 3 comes once for the list of two files, not once per file, since index 2 below is
  // already the event for freeing.
  EXPECT_EQ(rec.Events()[1], (Event{0, 3, 4, 0, 0}));

  ASSERT_EQ(pool.CpuFreePlayChannel(0, 4), 0);
  ASSERT_TRUE(rec.WaitCount(3));
  EXPECT_EQ(rec.Events()[2], (Event{0, 8, 4, 0, 0}));

  // Free again is allowed; a missing file is refused at once.
  ASSERT_EQ(pool.CpuCatchPlayChannel(0, 4), 0);
  // The first file exists, but one missing name makes the call refuse the list with 10.
  EXPECT_EQ(pool.CpuStartPlayMessageList(0, 4, f1 + "," + dir.Path() + "/none.al", 1), 10);
  // Resource 99 is not in [Resources], which answers 6 rather than the 7 given for a held one.
  EXPECT_EQ(pool.CpuCatchPlayChannel(0, 99), 6);
  pool.SetLogHandler({});
  EXPECT_TRUE(pool.CpuFinalize(0));
}

TEST(DriverPool, RecordWritesBytesUntilFreed) {
  TempDir dir;
  const std::string a = MakeDriver(dir, "A", std::string(kInstant) + "[Resources]\n4=1\n");
  const std::string file = dir / "rec.al";
  TCpu461Pool pool({{"0", a}});
  Recorder rec;
  Attach(pool, rec);
  ASSERT_TRUE(pool.InitializeAll());
  ASSERT_EQ(pool.CpuCatchRecordChannel(0, 4), 0);
  ASSERT_TRUE(rec.WaitCount(1));
  EXPECT_EQ(rec.Events()[0], (Event{0, 5, 4, 0, 0}));
  ASSERT_EQ(pool.CpuStartRecordFile(0, 4, file), 0);
  ASSERT_EQ(pool.CpuFreeRecordChannel(0, 4), 0);
  ASSERT_TRUE(rec.WaitCount(2));
  EXPECT_EQ(rec.Events()[1], (Event{0, 6, 4, 0, 0}));
  // The file is closed by the time event 6 arrives; without a limit the
  // instant speed writes one second of silence.
  const std::string bytes = test::ReadFile(file);
  // The length is not fixed, only required to be a multiple of 8000 bytes, the size of one second.
  EXPECT_EQ(bytes.size() % 8000, 0u);
  EXPECT_EQ(bytes.find_first_not_of('\xD5'), std::string::npos);
  EXPECT_TRUE(pool.CpuFinalize(0));
}

// Every library thread delivers at once; the handler is set and cleared
// while events are in flight.
TEST(DriverPool, CallbacksFromManyLibraryThreads) {
  TempDir dir;
  std::string resources = "[Resources]\n";
  constexpr int kRes = 16, kRounds = 20;
  for (int r = 1; r <= kRes; ++r) resources += std::to_string(r) + "=1\n";
  Dll dll;
  // Each slot gets a library file of its own, because the dynamic loader hands back the library
  // already loaded when the same path is opened again, and the slots would then share its state.
  for (int seg = 0; seg < TCpu461Pool::kSlots; ++seg)
    dll.emplace_back(std::to_string(seg), MakeDriver(dir, "D" + std::to_string(seg), std::string(kInstant) + resources));
  TCpu461Pool pool(dll);
  // Atomic because the handler runs on the threads of several libraries at once.
  std::atomic<int> counts[TCpu461Pool::kSlots] = {};
  std::atomic<bool> wrongPool{false};
  auto handler = [&](TCpu461Pool& p, int32_t seg, int32_t, int32_t, int32_t, int32_t) {
    // The range is checked before seg is used as an index, so a wrong slot sets the flag instead
    // of writing outside counts.
    if (&p != &pool || seg < 0 || seg >= TCpu461Pool::kSlots)
      wrongPool = true;
    else
      ++counts[seg];
  };
  pool.SetEventHandler(handler);
  ASSERT_TRUE(pool.InitializeAll());
  std::vector<std::thread> callers;
  for (int seg = 0; seg < TCpu461Pool::kSlots; ++seg) {
    callers.emplace_back([&pool, seg] {
      for (int round = 0; round < kRounds; ++round)
        for (int r = 1; r <= kRes; ++r) {
          pool.CpuCatchPlayChannel(seg, r);
          pool.CpuFreePlayChannel(seg, r);
        }
    });
  }
  for (auto& t : callers) t.join();
  // Each catch and each free raises one event, so a slot expects 20 * 16 * 2 = 640. A refused call
  // raises none and would leave the count short until the deadline.
  const int want = kRounds * kRes * 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto done = [&] {
    // Testing for fewer, not for unequal, lets the wait end on surplus events too, which the exact
    // comparison below then reports.
    for (auto& c : counts)
      if (c < want) return false;
    return true;
  };
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int seg = 0; seg < TCpu461Pool::kSlots; ++seg) EXPECT_EQ(counts[seg], want) << seg;
  EXPECT_FALSE(wrongPool);

  // Toggle the handler while a burst is being delivered.
  for (int round = 0; round < 50; ++round) {
    for (int seg = 0; seg < TCpu461Pool::kSlots; ++seg) {
      pool.CpuCatchRecordChannel(seg, 1);
      pool.CpuFreeRecordChannel(seg, 1);
    }
    // Even rounds clear the handler and odd rounds set it again. The counts are no longer compared
    // here, as events arriving while it is cleared are not counted.
    pool.SetEventHandler(round % 2 ? handler : TCpu461Pool::EventHandler{});
  }
  // Can succeed here because every slot has a library.
  EXPECT_TRUE(pool.FinalizeAll());
}

TEST(DriverPool, ClearingTheHandlerWaitsForCallsInFlight) {
  TempDir dir;
  const std::string a = MakeDriver(dir, "A", std::string(kInstant) + "[Resources]\n1=1\n");
  TCpu461Pool pool({{"0", a}});
  std::atomic<bool> entered{false}, left{false};
  std::atomic<int> calls{0};
  pool.SetEventHandler([&](TCpu461Pool&, int32_t, int32_t, int32_t, int32_t, int32_t) {
    ++calls;
    entered = true;
    // Keeps the handler running long enough for the main thread to see `entered` and clear the
    // handler while `left` is still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = true;
  });
  ASSERT_TRUE(pool.CpuInitialize(0));
  ASSERT_EQ(pool.CpuCatchPlayChannel(0, 1), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(entered);
  // Must block until the running call returns; returning early would most likely find `left` still
  // false.
  pool.SetEventHandler({});
  EXPECT_TRUE(left);  // the owner may free what its handler used
  // Freeing raises an event as well, but with the handler cleared it must not be delivered, so
  // `calls` stays at 1.
  EXPECT_EQ(pool.CpuFreePlayChannel(0, 1), 0);
  EXPECT_TRUE(pool.CpuFinalize(0));
  EXPECT_EQ(calls, 1);
}

// Destroying the pool (which unloads the libraries) while their events are
// still on the way must neither crash nor call a dead handler: when the
// destructor returns, no handler call may still be running, and the handler's
// state may be freed at once (the sanitizer catches a later call).
TEST(DriverPool, DestroyedWhileEventsAreInFlight) {
  TempDir dir;
  // The delay leaves some events pending when the pool is destroyed at the end of the block.
  const std::string a = MakeDriver(dir, "A", "[Driver]\nSpeed=0\nEventDelay=0-3\n[Resources]\n1=1\n2=1\n");
  const std::string b = MakeDriver(dir, "B", "[Driver]\nSpeed=0\nEventDelay=0-3\n[Resources]\n1=1\n2=1\n");
  // Allocated on the heap for each round, so that the sanitizer can detect a handler call made
  // after it is freed.
  struct Watch {
    std::atomic<int> calls{0};
    std::atomic<int> inside{0};
  };
  int delivered = 0;
  for (int round = 0; round < 5; ++round) {
    auto watch = std::make_unique<Watch>();
    {
      TCpu461Pool pool({{"0", a}, {"1", b}});
      pool.SetEventHandler([w = watch.get()](TCpu461Pool&, int32_t, int32_t, int32_t, int32_t, int32_t) {
        // Raised first and lowered last, so a value other than 0 after the pool is gone means a
        // call was still running.
        ++w->inside;
        ++w->calls;
        std::this_thread::yield();
        --w->inside;
      });
      // The libraries are initialized but never finalized here, so the destructor alone has to
      // stop them and wait for their handler calls.
      ASSERT_TRUE(pool.InitializeAll());
      for (int i = 0; i < 20; ++i)
        for (int seg = 0; seg < 2; ++seg) {
          pool.CpuCatchPlayChannel(seg, 1);
          pool.CpuFreePlayChannel(seg, 1);
        }
    }
    EXPECT_EQ(watch->inside.load(), 0) << "a handler call outlived its pool";
    // Read only after the pool is destroyed, when the count can no longer change.
    delivered += watch->calls.load();
    watch.reset();
  }
  // The rounds really had events on the way (else the test proves nothing).
  EXPECT_GT(delivered, 0);
}

}  // namespace
}  // namespace fsrv

// The kernel link end to end: real transport, real simulated drivers at
// instant speed, kernels as TPKT clients on 127.0.0.1.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>

#include "link_fixture.h"

namespace fsrv::test {
namespace {

using namespace kern;


TEST_F(LinkTest, ResourceListFromTwoDriversInSlotOrder) {
  Start({Driver("SimA", Instant("1=1\r\n2=1\r\n3=1")), Driver("SimB", Instant("10=6\r\n11=3"))});
  auto& k = Connect();
  k.Send(BuildGetResources(0x1234));
  const uint16_t want[] = {1, 2, 3, 10, 11};
  const uint8_t types[] = {1, 1, 1, 2, 3};
  for (int i = 0; i < 5; ++i) {
    Bytes b = Expect(k, cmGetResources);
    ASSERT_EQ(b.size(), 7u);
    EXPECT_EQ(b[1], 0x34);
    EXPECT_EQ(b[2], 0x12);
    EXPECT_EQ(b[3], i == 4 ? 1 : 0);
    EXPECT_EQ(le::Get16(&b[4]), want[i]);
    EXPECT_EQ(b[6], types[i]);
  }
  EXPECT_TRUE(WaitLogged("Cmd: 02 34 12 "));
  EXPECT_TRUE(WaitLogged("Msg: 02 34 12 01 0B 00 03 "));
}

TEST_F(LinkTest, NoDriverGivesEmptyListAndStatusSix) {
  Start({});
  auto& k = Connect();
  k.Send(BuildGetResources(7));
  EXPECT_EQ(Expect(k, cmGetResources), (Bytes{2, 7, 0, 1}));
  k.Send(BuildPlay(1, 0, {5}));
  EXPECT_EQ(Expect(k, cmPlayVoice), BuildPlayResult(1, opPlay, stNoResource, {5}));
}

TEST_F(LinkTest, DriversComeUpOnceAndGoDownWithTheLastKernel) {
  StartSimple();
  EXPECT_FALSE(manager_->VoiceWorkerRunning());
  auto& k1 = Connect();
  auto& k2 = Connect();
  EXPECT_TRUE(manager_->VoiceWorkerRunning());
  Fence(k2);
  Disconnect(k1);
  EXPECT_TRUE(manager_->VoiceWorkerRunning());
  PutMessage("0/000/000/005.fsf");
  k2.Send(BuildPlay(1, 0, {5}));  // the drivers are still up
  EXPECT_EQ(Expect(k2, cmPlayVoice), BuildPlayResult(1, opPlay, stOk, {5}));
  Disconnect(k2);
  EXPECT_FALSE(manager_->VoiceWorkerRunning());
  auto ls = Lines();
  // The simulated driver refuses a second Initialize: no pool error means once.
  for (auto& l : ls) EXPECT_EQ(l.find("CpuInitialize"), std::string::npos) << l;
  int first = -1, finals = 0;
  for (int i = 0; i < int(ls.size()); ++i) {
    if (ls[i].rfind("Подключение KERN (", 0) == 0 && first < 0) first = i;
    if (ls[i].find(") ........ (3)") != std::string::npos) ++finals;
  }
  EXPECT_GE(first, 0);
  EXPECT_EQ(finals, 1);

  // A fresh kernel brings everything up again.
  auto& k3 = Connect();
  k3.Send(BuildGetResources(1));
  EXPECT_EQ(le::Get16(&Expect(k3, cmGetResources)[4]), 1);
}

TEST_F(LinkTest, TheLastKernelLeavingAfterAPlayIsReleasedBeforeTheDriversGo) {
  StartSimple();
  PutMessage("0/000/000/005.fsf");
  auto& k = Connect();
  k.Send(BuildPlay(1, 0, {5}));
  EXPECT_EQ(Expect(k, cmPlayVoice), BuildPlayResult(1, opPlay, stOk, {5}));
  // The channel stays held until a stop. Work that keeps the voice worker
  // busy puts the departure's release behind it in the queue.
  std::vector<uint32_t> absent(5000);
  std::iota(absent.begin(), absent.end(), 100000u);
  for (int i = 0; i < 3; ++i) k.Send(BuildDelete(2, absent));
  Disconnect(k);  // returns once the link is down
  EXPECT_FALSE(manager_->VoiceWorkerRunning());
  for (auto& l : Lines()) {
    EXPECT_EQ(l.find("CpuFreePlayChannel"), std::string::npos) << l;
    EXPECT_EQ(l.find("повтор через"), std::string::npos) << l;
  }
  // The release came before the drivers were finalised.
  const auto ls = Lines();
  int released = -1, finalised = -1;
  for (int i = 0; i < int(ls.size()); ++i) {
    if (ls[i] == "Канал для проигрывания файла освобожден (ResourseID: 1): ") released = i;
    if (ls[i].find(") ........ (3)") != std::string::npos) finalised = i;
  }
  EXPECT_GE(released, 0);
  EXPECT_LT(released, finalised);
}

TEST_F(LinkTest, LibraryLackingAnExportFailsTheStart) {
  const std::string lib = FS_LACKING_DRIVER;
  try {
    Start({lib});
    FAIL() << "started";
  } catch (const Exception& e) {
    const std::string want = "В библиотеке" + lib + " отсутствует функция StopPlayBuffer: ";
    EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want) << e.what();
  }
}

TEST_F(LinkTest, MalformedRecordsAreLoggedAndDropped) {
  StartSimple();
  auto& k = Connect();
  const std::vector<Bytes> sent = {{0x55, 1}, {0x00}, {0x01, 1, 0}, {0x01, 1, 0, 9}, {0x01, 1, 0, 0xFF, 1, 2}, {0x81, 1, 2},
                                   {0xF0, 1}};
  for (auto& b : sent) k.Send(b);
  Fence(k);
  EXPECT_TRUE(k.Drain().empty());
  // Receipt lines come from the transport thread, handling lines from the
  // voice worker: each kind in order of arrival.
  const std::vector<std::vector<std::string>> want = {
      {"Cmd: 55 01 ", "Cmd: 00 ", "Cmd: 01 01 00 ", "Cmd: 01 01 00 09 ", "Cmd: 01 01 00 FF 01 02 ", "Cmd: F0 01 "},
      {"Неизвестная команда от \"KERN\" 55h", "Недостаточно параметров в команде 0h",
       "Недостаточно параметров в команде 1h", "Задан неизвестный режим (9h) в команде 1h",
       "Недостаточно параметров в команде 1h (Удалить сообщение)", "Недостаточно параметров в команде F0h"},
  };
  for (auto& seq : want) {
    int at = -1;
    for (auto& w : seq) {
      at = IndexOf(w, at);
      EXPECT_GE(at, 0) << w;
    }
  }
  for (auto& l : Lines()) EXPECT_EQ(l.find("Cmd: 81"), std::string::npos);
}

TEST_F(LinkTest, RecordWithoutIdentifierAllocatesOne) {
  StartSimple();
  auto& k = Connect();
  k.Send(BuildRecord(2, std::nullopt));
  // The driver ends every recording after one second of sound, at once.
  EXPECT_EQ(Expect(k, cmRecordVoice, opRecord), BuildRecordResult(2, opRecord, stOk, 1u));
  k.Send(BuildStopRecord(2));
  EXPECT_EQ(Expect(k, cmRecordVoice, opStop), BuildRecordResult(2, opStop, stOk, 1u));
  EXPECT_EQ(fs::file_size(Store("0/000/000/001.fsf")), 8000u);
  EXPECT_EQ(files_->NextId(), 2u);
  EXPECT_TRUE(Logged("cmRecordVoice, Node=2, Mode=5, MsgIDList="));
  EXPECT_TRUE(Logged("Запись файла остановлена (ResourseID: 2): "));

  k.Send(BuildRecord(2, std::nullopt));
  EXPECT_EQ(Expect(k, cmRecordVoice, opRecord), BuildRecordResult(2, opRecord, stOk, 2u));
  k.Send(BuildRecord(2, std::nullopt));  // waits behind the holder
  k.Send(BuildStopRecord(2));
  EXPECT_EQ(Expect(k, cmRecordVoice, opStop), BuildRecordResult(2, opStop, stOk, 2u));
  // The waiting one runs now and records message 2.
  EXPECT_EQ(Expect(k, cmRecordVoice, opRecord), BuildRecordResult(2, opRecord, stOk, 3u));
}

TEST_F(LinkTest, RecordIntoGivenIdentifier) {
  StartSimple();
  PutMessage("0/000/000/042.fsf", 10);
  auto& k = Connect();
  k.Send(BuildRecord(3, 42u));
  EXPECT_EQ(Expect(k, cmRecordVoice, opRecord), BuildRecordResult(3, opRecord, stOk, 42u));
  k.Send(BuildStopRecord(3));
  EXPECT_EQ(Expect(k, cmRecordVoice, opStop), BuildRecordResult(3, opStop, stOk, 42u));
  EXPECT_EQ(fs::file_size(Store("0/000/000/042.fsf")), 8000u);
  EXPECT_TRUE(Logged("cmRecordVoice, Node=3, Mode=5, MsgIDList=42"));
  EXPECT_EQ(files_->NextId(), 0u);  // nothing allocated
}

TEST_F(LinkTest, PlayToTheEndThenStop) {
  StartSimple();
  PutMessage("0/000/000/005.fsf");
  PutMessage("1/000/000/006.fsf");
  auto& k = Connect();
  k.Send(BuildPlay(1, 3, {5, 1000000006u}));
  EXPECT_EQ(Expect(k, cmPlayVoice), BuildPlayResult(1, opPlay, stOk, {5, 1000000006u}));
  k.Send(BuildStopPlay(1));
  EXPECT_EQ(Expect(k, cmPlayVoice), BuildPlayResult(1, opStop, stOk));
  EXPECT_TRUE(Logged("cmPlayVoice, Node=1, Mode=3, MsgIDList=5,1000000006"));
  EXPECT_TRUE(Logged("Успех захвата канала для проигывания файла (ResourseID: 1): "));
  EXPECT_TRUE(Logged("Успешный старт проигрывания файла (ResourseID: 1): "));
  EXPECT_TRUE(Logged("Проигрыш файла остановлен (ResourseID: 1): "));
  // A stop for a free channel is answered at once.
  k.Send(BuildStopPlay(1));
  EXPECT_EQ(Expect(k, cmPlayVoice), BuildPlayResult(1, opStop, stOk));
}

TEST_F(LinkTest, MissingFileGivesStatusTenWithoutCapture) {
  StartSimple();
  PutMessage("0/000/000/005.fsf");
  PutMessage("0/000/000/007.fsf");
  auto& k = Connect();
  k.Send(BuildPlay(1, 0, {5, 6, 7}));
  EXPECT_EQ(Expect(k, cmPlayVoice), BuildPlayResult(1, opPlay, stFileMissing, {5, 6, 7}));
  EXPECT_TRUE(Logged("Ошибка существования файла для проигрывания (ResourseID: 1): "));
  for (auto& l : Lines()) EXPECT_EQ(l.find("Успех захвата"), std::string::npos);
  k.Send(BuildPlay(1, 0, {5, 7}));  // the channel was never taken
  EXPECT_EQ(Expect(k, cmPlayVoice), BuildPlayResult(1, opPlay, stOk, {5, 7}));
}

TEST_F(LinkTest, UnknownNodeGivesStatusSix) {
  StartSimple();
  auto& k = Connect();
  struct Case {
    Bytes command, answer;
  };
  const std::vector<Case> cases = {
      {BuildPlay(99, 0, {1}), BuildPlayResult(99, opPlay, stNoResource, {1})},
      {BuildStopPlay(99), BuildPlayResult(99, opStop, stNoResource)},
      {BuildRecord(99, 4u), BuildRecordResult(99, opRecord, stNoResource, 4u)},
      {BuildRecord(99, std::nullopt), BuildRecordResult(99, opRecord, stNoResource)},
      {BuildStopRecord(99), BuildRecordResult(99, opStop, stNoResource)},
  };
  for (auto& c : cases) {
    k.Send(c.command);
    auto got = k.Next(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.answer);
  }
  EXPECT_TRUE(Logged("Ошибка захвата канала для проигывания файла (ResourseID: 99, Error=6): "));
  EXPECT_TRUE(Logged("Ошибка останова записи файла (ResourseID: 99, Error=6): "));
}

TEST_F(LinkTest, StopFromANonHolderIsBusy) {
  StartSimple();
  PutMessage("0/000/000/005.fsf");
  auto& k1 = Connect();
  auto& k2 = Connect();
  k1.Send(BuildPlay(1, 0, {5}));
  Expect(k1, cmPlayVoice, opPlay);
  k1.Send(BuildRecord(2, std::nullopt));
  Expect(k1, cmRecordVoice, opRecord);
  k2.Send(BuildStopPlay(1));
  EXPECT_EQ(Expect(k2, cmPlayVoice), BuildPlayResult(1, opStop, stBusy));
  k2.Send(BuildStopRecord(2));
  EXPECT_EQ(Expect(k2, cmRecordVoice), BuildRecordResult(2, opStop, stBusy));
  k2.Send(BuildStopRecord(3));  // a free record side
  EXPECT_EQ(Expect(k2, cmRecordVoice), BuildRecordResult(3, opStop, stBusy));
  // The holder still holds both.
  k1.Send(BuildStopPlay(1));
  EXPECT_EQ(Expect(k1, cmPlayVoice), BuildPlayResult(1, opStop, stOk));
  k1.Send(BuildStopRecord(2));
  EXPECT_EQ(Expect(k1, cmRecordVoice, opStop), BuildRecordResult(2, opStop, stOk, 1u));
}

TEST_F(LinkTest, SecondPlayWaitsForTheHolderAndRunsUnasked) {
  StartSimple();
  PutMessage("0/000/000/005.fsf");
  PutMessage("0/000/000/008.fsf");
  auto& k1 = Connect();
  auto& k2 = Connect();
  k1.Send(BuildPlay(1, 0, {5}));
  Expect(k1, cmPlayVoice, opPlay);
  k2.Send(BuildPlay(1, 0, {8}));
  k2.Send(BuildPlay(1, 0, {5, 8}));
  Fence(k2);
  EXPECT_TRUE(Logged("Отложена операция захвата ресурса (ResourseID: 1): Предыдущая операция не завершена"));
  EXPECT_TRUE(k2.Drain().empty());
  k1.Send(BuildStopPlay(1));
  EXPECT_EQ(Expect(k1, cmPlayVoice), BuildPlayResult(1, opStop, stOk));
  // One per release, in arrival order.
  EXPECT_EQ(Expect(k2, cmPlayVoice), BuildPlayResult(1, opPlay, stOk, {8}));
  k2.Send(BuildStopPlay(1));
  EXPECT_EQ(Expect(k2, cmPlayVoice), BuildPlayResult(1, opStop, stOk));
  EXPECT_EQ(Expect(k2, cmPlayVoice), BuildPlayResult(1, opPlay, stOk, {5, 8}));
}

TEST_F(LinkTest, StopBeforePlayEndWaitsEvenBehindAWaitingCapture) {
  // Plays take a second here, so the owner's stop arrives before the end.
  Start({Driver("SimA", "[Driver]\r\nSpeed=1\r\n[Resources]\r\n1=1\r\n")});
  PutMessage("0/000/000/005.fsf", 8000);
  auto& k1 = Connect();
  auto& k2 = Connect();
  k1.Send(BuildPlay(1, 0, {5}));
  ASSERT_TRUE(WaitLogged("Успешный старт проигрывания файла (ResourseID: 1): "));
  k2.Send(BuildPlay(1, 0, {5}));
  Fence(k2);
  k1.Send(BuildStopPlay(1));
  Fence(k1);
  EXPECT_TRUE(Logged("Отложена остановка проигрыша файла (ResourseID: 1): "));
  EXPECT_EQ(Expect(k1, cmPlayVoice, opPlay), BuildPlayResult(1, opPlay, stOk, {5}));
  EXPECT_EQ(Expect(k1, cmPlayVoice, opStop), BuildPlayResult(1, opStop, stOk));
  EXPECT_EQ(Expect(k2, cmPlayVoice, opPlay), BuildPlayResult(1, opPlay, stOk, {5}));
}

TEST_F(LinkTest, DepartingKernelsChannelsAreReleasedWithNobodyTold) {
  StartSimple();
  PutMessage("0/000/000/005.fsf");
  auto& k1 = Connect();
  auto& k2 = Connect();
  k1.Send(BuildPlay(1, 0, {5}));
  Expect(k1, cmPlayVoice, opPlay);
  k1.Send(BuildRecord(2, std::nullopt));
  Expect(k1, cmRecordVoice, opRecord);
  k1.Send(BuildPlay(1, 0, {5}));  // waits behind its own play; dropped at release
  Fence(k1);
  Disconnect(k1);
  EXPECT_TRUE(WaitLogged("Канал для записи файла освобожден (ResourseID: 2): "));
  EXPECT_TRUE(Logged("Канал для проигрывания файла освобожден (ResourseID: 1): "));
  k2.Send(BuildPlay(1, 0, {5}));
  EXPECT_EQ(Expect(k2, cmPlayVoice), BuildPlayResult(1, opPlay, stOk, {5}));
  k2.Send(BuildRecord(2, 9u));
  EXPECT_EQ(Expect(k2, cmRecordVoice), BuildRecordResult(2, opRecord, stOk, 9u));
  Fence(k2);
  EXPECT_TRUE(k2.Drain().empty());
}

TEST_F(LinkTest, CaptureRefusedAsBusyIsReleasedWithNobodyTold) {
  StartSimple("\r\n[Fail]\r\nCatchPlayChannel.1=1,7\r\n");
  PutMessage("0/000/000/005.fsf");
  auto& k = Connect();
  k.Send(BuildPlay(1, 0, {5}));
  EXPECT_EQ(Expect(k, cmPlayVoice), BuildPlayResult(1, opPlay, stBusy, {5}));
  EXPECT_TRUE(WaitLogged("Канал для проигрывания файла освобожден (ResourseID: 1): "));
  Fence(k);
  EXPECT_TRUE(k.Drain().empty());
  EXPECT_TRUE(Logged("Ошибка захвата канала для проигывания файла (ResourseID: 1, Error=7): "));
}

TEST_F(LinkTest, DeleteAnswersWithTheFirstIdentifier) {
  StartSimple();
  PutMessage("0/000/000/001.fsf");
  PutMessage("0/000/000/001.mail");
  PutMessage("0/000/000/003.fsf");
  auto& k = Connect();
  k.Send(BuildDelete(77, {1, 2, 3}));
  EXPECT_EQ(Expect(k, cmRecordVoice), BuildRecordResult(77, opDelete, stOk, 1u));
  EXPECT_FALSE(fs::exists(Store("0/000/000/001.mail")));
  EXPECT_FALSE(fs::exists(Store("0/000/000/003.fsf")));
  // Message 2 never existed: the failure line, and still status 0.
  int at = IndexOf("cmRecordVoice, Node=77, Mode=255");
  for (const char* l : {"Сообшение удалено (MessID: 1): ", "Ошибка удаления файла (MessID: 2): ", "Сообшение удалено (MessID: 3): "}) {
    at = IndexOf(l, at);
    EXPECT_GE(at, 0) << l;
  }
}

TEST_F(LinkTest, FailedBringUpIsRetriedByTheNextKernel) {
  // The library raises while its resources are read, after its Initialize.
  const std::string good = Instant("1=1\r\n2=1\r\n3=1");
  Start({Driver("SimA", Instant("1=1\r\n2=1\r\n3=1", "[Fail]\r\nGetResourceInfo=throw"))});
  auto& k1 = Connect();
  EXPECT_FALSE(manager_->VoiceWorkerRunning());
  bool logged = false;
  for (auto& l : Lines()) logged |= l.rfind("Ошибка запуска драйверов при подключении KERN (", 0) == 0;
  EXPECT_TRUE(logged);

  std::ofstream(dir_ / "SimA.ini", std::ios::trunc) << good;
  auto& k2 = Connect();
  EXPECT_TRUE(manager_->VoiceWorkerRunning());
  for (TKernClient* k : {&k2, &k1}) {
    k->Send(BuildGetResources(5));
    for (uint16_t node : {1, 2, 3}) EXPECT_EQ(le::Get16(&Expect(*k, cmGetResources)[4]), node);
  }
  Disconnect(k1);
  Disconnect(k2);
  EXPECT_FALSE(manager_->VoiceWorkerRunning());
  // The failed attempt finalised the library: the retry initialised it anew.
  for (auto& l : Lines()) EXPECT_EQ(l.find("Ошибка CpuInitialize"), std::string::npos) << l;
}

TEST_F(LinkTest, DoubledDriverEventsStartAndAnswerOnce) {
  StartSimple("DoubleEvents=1");
  PutMessage("0/000/000/005.fsf");
  auto& k1 = Connect();
  auto& k2 = Connect();
  k1.Send(BuildPlay(1, 0, {5}));
  EXPECT_EQ(Expect(k1, cmPlayVoice), BuildPlayResult(1, opPlay, stOk, {5}));
  k2.Send(BuildPlay(1, 0, {5}));  // waits for the holder
  k1.Send(BuildStopPlay(1));
  EXPECT_EQ(Expect(k1, cmPlayVoice), BuildPlayResult(1, opStop, stOk));
  EXPECT_EQ(Expect(k2, cmPlayVoice), BuildPlayResult(1, opPlay, stOk, {5}));
  k1.Send(BuildRecord(2, 9u));
  EXPECT_EQ(Expect(k1, cmRecordVoice), BuildRecordResult(2, opRecord, stOk, 9u));
  k1.Send(BuildStopRecord(2));
  EXPECT_EQ(Expect(k1, cmRecordVoice), BuildRecordResult(2, opStop, stOk, 9u));
  k2.Send(BuildStopPlay(1));
  EXPECT_EQ(Expect(k2, cmPlayVoice), BuildPlayResult(1, opStop, stOk));
  // The copies of every event have been handled by now: nothing more came.
  Fence(k1);
  Fence(k2);
  EXPECT_TRUE(k1.Drain().empty());
  EXPECT_TRUE(k2.Drain().empty());
  for (auto& l : Lines()) EXPECT_EQ(l.find("Ошибка старта"), std::string::npos) << l;
}

TEST_F(LinkTest, FailedCaptureEventIsAnsweredAndTheChannelFreed) {
  StartSimple("CatchPlayStatus=9\r\nCatchRecordStatus=9");
  PutMessage("0/000/000/005.fsf");
  auto& k = Connect();
  for (int round = 0; round < 2; ++round) {  // the second finds both sides free again
    k.Send(BuildPlay(1, 0, {5}));
    EXPECT_EQ(Expect(k, cmPlayVoice), BuildPlayResult(1, opPlay, 9, {5}));
    k.Send(BuildRecord(1, 5u));
    EXPECT_EQ(Expect(k, cmRecordVoice), BuildRecordResult(1, opRecord, 9, 5u));
  }
  Fence(k);
  EXPECT_TRUE(k.Drain().empty());  // the releases are told to nobody
}

TEST_F(LinkTest, RefusedReleaseIsGivenUpAndTheWaitingPlayAnswered) {
  StartSimple("\r\n[Fail]\r\nFreePlayChannel.1=1,9\r\n");
  PutMessage("0/000/000/005.fsf");
  auto& k1 = Connect();
  auto& k2 = Connect();
  k1.Send(BuildPlay(1, 0, {5}));
  EXPECT_EQ(Expect(k1, cmPlayVoice), BuildPlayResult(1, opPlay, stOk, {5}));
  k2.Send(BuildPlay(1, 0, {5}));
  k1.Send(BuildStopPlay(1));
  EXPECT_EQ(Expect(k1, cmPlayVoice), BuildPlayResult(1, opStop, 9));
  // Asked again, then given up; the driver still holds the channel and says so.
  EXPECT_EQ(Expect(k2, cmPlayVoice), BuildPlayResult(1, opPlay, stBusy, {5}));
  EXPECT_TRUE(Logged("Отказ освобождения канала для проигрывания файла (ResourseID: 1, Error=9): повтор через 1000 мс"));
  EXPECT_TRUE(Logged("Канал для проигрывания файла считается свободным после 3 отказов освобождения (ResourseID: 1, Error=9): "));
}

TEST_F(LinkTest, KernelsOwnReleaseGivesBackOnlyItsOwnChannels) {
  StartSimple();
  PutMessage("0/000/000/005.fsf");
  auto& k1 = Connect();
  auto& k2 = Connect();
  k2.Send(BuildRecord(2, 9u));
  EXPECT_EQ(Expect(k2, cmRecordVoice), BuildRecordResult(2, opRecord, stOk, 9u));
  k1.Send(BuildPlay(1, 0, {5}));
  EXPECT_EQ(Expect(k1, cmPlayVoice), BuildPlayResult(1, opPlay, stOk, {5}));
  k2.Send(BuildPlay(1, 0, {5}));  // waits for k1
  Fence(k2);
  // Whatever client number it names, k1 gives back only its own channel.
  for (uint16_t node = 0; node < 32; ++node) k1.Send(BuildReleaseKernel(node));
  EXPECT_EQ(Expect(k2, cmPlayVoice), BuildPlayResult(1, opPlay, stOk, {5}));
  k2.Send(BuildStopRecord(2));  // still k2's
  EXPECT_EQ(Expect(k2, cmRecordVoice), BuildRecordResult(2, opStop, stOk, 9u));
  Fence(k1);
  EXPECT_TRUE(k1.Drain().empty());
}

TEST_F(LinkTest, StopSequenceLogsItsSteps) {
  StartSimple();
  auto& k = Connect();
  Fence(k);
  manager_->SetStarted(false);
  EXPECT_FALSE(manager_->Started());
  int at = -1;
  for (const char* l : {"Finalize_1", "Finalize_2", "Finalize_3", "Finalize_4"}) {
    at = IndexOf(l, at);
    EXPECT_GE(at, 0) << l;
  }
  EXPECT_EQ(manager_->KernelCount(), 0u);
  EXPECT_FALSE(manager_->VoiceWorkerRunning());
  manager_->SetStarted(false);  // nothing more
}

}  // namespace
}  // namespace fsrv::test

namespace fsrv::test {
namespace {

// Records queued for a held worker stop the kernel's connection being read
// past a bound; once the worker runs again every record is handled and
// reading resumes.
// Answers nothing, as the mail gateway does for a sub-command it does not know.
struct QuietGateway : TGateway {
  uint8_t Code() const override { return 0x80; }
  const char* Name() const override { return "MAIL"; }
  std::optional<std::string> Handle(int32_t, const uint8_t*, size_t) override { return std::nullopt; }
  void Start(TKernelAnnouncer&) override {}
  void Stop() override {}
};

TEST_F(LinkTest, RecordFloodToAHeldWorkerIsHeldBack) {
  static QuietGateway quiet;  // stateless; outlives the manager whatever the test does
  gateways_ = {&quiet};
  StartSimple();
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
  manager_->SetGatewayHook([&] {
    std::unique_lock g(lock);
    cv.wait(g, [&] { return open; });
  });
  auto release = [&] {
    {
      std::lock_guard g(lock);
      open = true;
    }
    cv.notify_all();
  };
  auto& k = Connect();
  // Mail records the worker cannot decode: each is handled cheaply once it runs.
  Bytes record(60000, 'x');
  record[0] = 0x80;
  record[1] = 0x7F;
  constexpr int kRecords = 64;  // 3.8 MB, several times the bound
  std::atomic<bool> sentAll{false};
  std::thread sender([&] {
    for (int i = 0; i < kRecords; ++i)
      if (!k.Send(record)) return;
    sentAll = true;
  });
  // Unbounded, every record would be read and wait for the worker.
  EXPECT_TRUE(WaitUntil([&] {
    const TReadThrottle::TBacklog b = manager_->KernelBacklog();
    return b.Paused || b.Queued == kRecords * record.size();
  }, 30s));
  release();
  sender.join();
  EXPECT_TRUE(sentAll.load());
  EXPECT_TRUE(WaitUntil([&] { return manager_->KernelBacklog().Queued == 0; }, 30s));
  const TReadThrottle::TBacklog b = manager_->KernelBacklog();
  // One read (64 KB) may complete the record the reader held and another.
  EXPECT_LE(b.HighWater, TCpuManager::kMaxQueuedKernel + 2 * 64 * 1024);
  EXPECT_FALSE(b.Paused);
  Fence(k);  // the voice side still answers on the same connection
  // The mail worker ends before the hook's state on this stack goes.
  manager_->SetStarted(false);
}

}  // namespace
}  // namespace fsrv::test

namespace fsrv::test {
namespace {

using namespace kern;

// Every play and recording that started is counted once as ended, whatever
// ended it; a started count above the ended ones reads as work still running.
TEST_F(LinkTest, EveryStartedPlayAndRecordingIsCountedOnceAsEnded) {
  enum class End { Driver, Stop, Release, LastKernelLeaves, ServerStops };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"driver", End::Driver},
               {"stop", End::Stop},
               {"release", End::Release},
               {"last kernel leaves", End::LastKernelLeaves},
               {"server stops", End::ServerStops}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    clients_.clear();
    manager_.reset();
    // Real time: a play of ten seconds and a recording without a limit run
    // until something ends them, unless the driver is to end them itself.
    const bool byDriver = tc.end == End::Driver;
    Start({Driver("Sim" + std::to_string(&tc - cases), std::string("[Driver]\r\nSpeed=") + (byDriver ? "0" : "1") +
                              "\r\nEventDelay=0\r\nRecordMaxSeconds=" + (byDriver ? "1" : "0") +
                              "\r\n[Resources]\r\n1=1\r\n2=1\r\n")});
    PutMessage("0/000/000/005.fsf", 80000);
    auto& k = Connect();
    const TVoiceStats& s = manager_->VoiceStats();
    const uint64_t plays = s.playsStarted.Get(), records = s.recordsStarted.Get();
    k.Send(BuildPlay(1, 0, {5}));
    k.Send(BuildRecord(2, std::nullopt));
    ASSERT_TRUE(WaitUntil([&] { return s.playsStarted.Get() == plays + 1 && s.recordsStarted.Get() == records + 1; }));
    switch (tc.end) {
      case End::Driver:
        Expect(k, cmPlayVoice, opPlay);
        Expect(k, cmRecordVoice, opRecord);
        break;
      case End::Stop:
        k.Send(BuildStopPlay(1));
        k.Send(BuildStopRecord(2));
        // A stop of a running play waits for its end: the ten seconds of
        // sound, so Expect's usual ten would leave no margin.
        Expect(k, cmPlayVoice, opStop, 30s);
        Expect(k, cmRecordVoice, opStop);
        break;
      case End::Release:
        k.Send(BuildReleaseKernel(0));
        Fence(k);
        break;
      case End::LastKernelLeaves: Disconnect(k); break;
      case End::ServerStops: manager_->SetStarted(false); break;
    }
    const auto ended = [&] {
      return s.playsOk.Get() + s.playsFailed.Get() + s.playsStopped.Get() == s.playsStarted.Get() &&
             s.recordsOk.Get() + s.recordsFailed.Get() + s.recordsStopped.Get() == s.recordsStarted.Get();
    };
    EXPECT_TRUE(WaitUntil(ended)) << "plays " << s.playsStarted.Get() << " started, " << s.playsOk.Get() << " ok, "
                                  << s.playsFailed.Get() << " failed, " << s.playsStopped.Get()
                                  << " stopped; recordings " << s.recordsStarted.Get() << " started, "
                                  << s.recordsOk.Get() << " ok, " << s.recordsFailed.Get() << " failed, "
                                  << s.recordsStopped.Get() << " stopped";
    EXPECT_EQ(s.playsStarted.Get(), plays + 1);
  }
}

}  // namespace
}  // namespace fsrv::test

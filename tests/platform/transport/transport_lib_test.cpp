// The transport library through its C interface, loaded with dlopen.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "fs_transport.h"
#include <atomic>

#include "platform/dynlib.h"
#include "tests/support/tpkt_client.h"

namespace fsrv::test {
namespace {

// Drives the transport library over real loopback connections and checks what it reports against
// what its peers read. A test starts a point with Start<N>, which registers the static callbacks
// of Hooks<N>; these append Events to recorder N, while the test thread polls that recorder with
// WaitUntil and talks to the library through Client sockets. The recorders are static and outlive
// a test, so SetUp resets them, and TearDown stops the points a test left running. A test has to
// wait for the connect event before it can ask for a client's number.
struct Event {
  char kind;  // 'c' connect, 'd' disconnect, 'r' receive, 's' sent
  int32_t client;
  Bytes data;
  std::string address;
  int32_t port;
};

// What one point reported. The C callbacks carry no context, so each
// recorder is reached through a template index.
struct Recorder {
  // Guards the events, the live set and duplicateLive, which library threads write while the test
  // thread reads. onReceive is called without it.
  std::mutex lock;
  std::vector<Event> events;
  // Numbers with a connect and no disconnect yet. A number may come back after its client has
  // gone; only a second connect while it is still in here sets duplicateLive.
  std::set<int32_t> live;
  bool duplicateLive = false;
  std::function<void(int32_t, const Bytes&)> onReceive;  // set before start

  // Updates the live set and the log under one lock, so a reader sees both change together. The
  // event is moved into the log last, after its kind and client have been used.
  void Add(Event e) {
    std::lock_guard g(lock);
    if (e.kind == 'c' && !live.insert(e.client).second) duplicateLive = true;
    if (e.kind == 'd') live.erase(e.client);
    events.push_back(std::move(e));
  }
  size_t Count(char kind) {
    std::lock_guard g(lock);
    size_t n = 0;
    for (auto& e : events) n += e.kind == kind;
    return n;
  }
  // Returns copies, so a test can walk a client's history while callbacks go on adding to the log.
  // The order is the order of recording.
  std::vector<Event> Of(int32_t client) {
    std::lock_guard g(lock);
    std::vector<Event> out;
    for (auto& e : events)
      if (e.client == client) out.push_back(e);
    return out;
  }
  // Joins the payloads of all receive events, for tests that care about the bytes and not about
  // how they were split. It takes no lock itself: Of() does, and std::mutex cannot be locked twice
  // by the same thread.
  Bytes Received(int32_t client) {
    Bytes all;
    for (auto& e : Of(client))
      if (e.kind == 'r') all.insert(all.end(), e.data.begin(), e.data.end());
    return all;
  }
  std::vector<Event> Snapshot() {
    std::lock_guard g(lock);
    return events;
  }
  size_t Live() {
    std::lock_guard g(lock);
    return live.size();
  }
  // Searches from the newest event back and gives -1 if nobody has connected. With several clients
  // the answer is clear only if the test waits for each connect before it opens the next
  // connection.
  int32_t LastConnected() {
    std::lock_guard g(lock);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->kind == 'c') return it->client;
    return -1;
  }
  // Also drops the handler, so one test's onReceive cannot run in the next. Counts start again
  // from zero, which tests that reset between rounds rely on.
  void Reset() {
    std::lock_guard g(lock);
    events.clear();
    live.clear();
    duplicateLive = false;
    onReceive = nullptr;
  }
};

template <int N>
struct Hooks {
  // Each N has its own function-local static, created on first use and kept until the process
  // ends, so a callback can reach it at any time during a test.
  static Recorder& R() {
    static Recorder r;
    return r;
  }
  static void Sent(int32_t c, const void* d, int32_t l) {
    R().Add({'s', c, Bytes(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + l), {}, 0});
  }
  static void Receive(int32_t c, const void* d, int32_t l) {
    Bytes b(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + l);
    // The handler runs before the event is recorded, so once a test sees the receive counted, the
    // handler has finished. It also runs outside the recorder's lock, so a send made from it may
    // report OnSent on the same thread without a deadlock.
    if (R().onReceive) R().onReceive(c, b);
    R().Add({'r', c, b, {}, 0});
  }
  static void Connect(int32_t c, const char* a, int32_t p) { R().Add({'c', c, {}, a, p}); }
  static void Disconnect(int32_t c, const char* a, int32_t p) { R().Add({'d', c, {}, a, p}); }
};

class TransportLib : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib_.Load("srv_ZELO_TPKT_Transport.so")) << lib_.LastError();
    // decltype only takes the function's type from the header and never evaluates the name, so the
    // test needs no link to the library and the pointer types follow the header.
    start_ = lib_.Get<decltype(&StartTPKTServer)>("StartTPKTServer");
    stop_ = lib_.Get<decltype(&StopTPKTServer)>("StopTPKTServer");
    send_ = lib_.Get<decltype(&::SendToClient)>("SendToClient");
    sendAll_ = lib_.Get<decltype(&::SendToAll)>("SendToAll");
    disconnect_ = lib_.Get<decltype(&::DisconnectClient)>("DisconnectClient");
    reading_ = lib_.Get<decltype(&::SetClientReading)>("SetClientReading");
    sendMany_ = lib_.Get<decltype(&::SendManyToAll)>("SendManyToAll");
    ASSERT_TRUE(start_ && stop_ && send_ && sendAll_ && disconnect_ && reading_ && sendMany_);
    Hooks<0>::R().Reset();
    Hooks<1>::R().Reset();
  }
  void TearDown() override {
    // Calls stop_ directly: Stop() erases from handles_, which would invalidate the iterator of
    // this loop.
    for (int32_t h : handles_) stop_(h);
  }

  // N picks the recorder that gets the point's events. Only a valid handle is remembered for
  // TearDown; after a -1 no further call is made here, so the caller can still read the errno of
  // the failed start.
  template <int N>
  int32_t Start(const std::string& params, int port) {
    const int32_t h = start_(params.c_str(), port, &Hooks<N>::Sent, &Hooks<N>::Receive, &Hooks<N>::Connect,
                             &Hooks<N>::Disconnect);
    if (h != -1) handles_.insert(h);
    return h;
  }
  // Forgets the handle first, so TearDown does not stop it a second time, whatever the result is
  // here.
  int32_t Stop(int32_t h) {
    handles_.erase(h);
    return stop_(h);
  }

  platform::TDynLib lib_;
  decltype(&StartTPKTServer) start_ = nullptr;
  decltype(&StopTPKTServer) stop_ = nullptr;
  decltype(&::SendToClient) send_ = nullptr;
  decltype(&::SendToAll) sendAll_ = nullptr;
  decltype(&::DisconnectClient) disconnect_ = nullptr;
  decltype(&::SetClientReading) reading_ = nullptr;
  decltype(&::SendManyToAll) sendMany_ = nullptr;
  std::set<int32_t> handles_;
};

TEST_F(TransportLib, KeepsItsAsioSymbolsInside) {
  // Asio's own symbols must stay inside: another copy of it in the process
  // would otherwise be interposed.
  EXPECT_EQ(lib_.Symbol("_ZN5boost4asio10io_context3runEv"), nullptr);
}

TEST_F(TransportLib, FramingSplitCoalescedAndMaximal) {
  auto& r = Hooks<0>::R();
  const int port = FreePort();
  const int32_t h = Start<0>("127.0.0.1", port);
  ASSERT_NE(h, -1) << strerror(errno);
  Client c(port);
  ASSERT_TRUE(WaitUntil([&] { return r.Count('c') == 1; }));
  const int32_t id = r.LastConnected();

  // Forty records in one write, then one maximal record trickled in pieces.
  Bytes burst;
  std::vector<Bytes> expected;
  for (int i = 0; i < 40; ++i) {
    // Record i has i bytes of payload, so the burst begins with an empty record, a bare header
    // that must still be delivered as an event of its own.
    expected.push_back(Pattern(static_cast<size_t>(i), static_cast<uint8_t>(i)));
    const Bytes f = TpktFrame(expected.back());
    burst.insert(burst.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(c.Send(burst));
  // The length field of a TPKT header has 16 bits and counts the 4 header bytes too, so the
  // largest payload is 65535 - 4 = 65531.
  expected.push_back(Pattern(65531, 9));
  const Bytes big = TpktFrame(expected.back());
  // The pieces are 1, 2, 1, 996, 39000 and 25535 bytes long. The first three split the header
  // itself, so the reader has to keep a partial header between reads as well as a partial payload.
  const std::vector<size_t> cuts = {0, 1, 3, 4, 1000, 40000, big.size()};
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    ASSERT_TRUE(c.Send(big.data() + cuts[i], cuts[i + 1] - cuts[i]));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pacing, so the pieces arrive apart
  }
  ASSERT_TRUE(WaitUntil([&] { return r.Count('r') == expected.size(); }));
  std::vector<Bytes> got;
  for (auto& e : r.Of(id))
    if (e.kind == 'r') got.push_back(e.data);
  EXPECT_EQ(got, expected);

  // The other way: the maximal payload goes out as one record; longer is refused.
  const Bytes out = Pattern(65531, 5);
  ASSERT_EQ(send_(h, id, out.data(), static_cast<int32_t>(out.size())), 0);
  Bytes back;
  ASSERT_TRUE(c.ReadRecord(back));
  EXPECT_EQ(back, out);
  // The peer can have the bytes before the report is recorded, so the event is waited for and not
  // expected at once.
  ASSERT_TRUE(WaitUntil([&] { return r.Count('s') == 1; }));
  EXPECT_EQ(r.Of(id).back().data, out);  // OnSent carries the payload
  // With its header this would be 65536 bytes, one more than the length field can hold. errno is
  // cleared first, so EMSGSIZE must come from this call.
  const Bytes tooLong(65532);
  errno = 0;
  EXPECT_EQ(send_(h, id, tooLong.data(), static_cast<int32_t>(tooLong.size())), -1);
  EXPECT_EQ(errno, EMSGSIZE);
}

TEST_F(TransportLib, EachClientSeesConnectReceivesDisconnectInOrder) {
  auto& r = Hooks<0>::R();
  const int port = FreePort();
  ASSERT_NE(Start<0>("", port), -1);
  constexpr int kClients = 8, kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([port] {
      Client c(port);
      // The record number goes low byte first, so number 199 is sent as {199, 0}. This lets the
      // test below check order and not just the count.
      for (int i = 0; i < kRecords; ++i) c.SendRecord({static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(i >> 8)});
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(WaitUntil([&] { return r.Count('d') == kClients; }));
  std::set<int32_t> ids;
  for (auto& e : r.Snapshot()) ids.insert(e.client);
  ASSERT_EQ(ids.size(), size_t(kClients));
  for (int32_t id : ids) {
    const auto ev = r.Of(id);
    // 200 receives between one connect and one disconnect make 202 events. Nothing is sent to
    // these clients, so no sent events mix in and record i sits at index i + 1.
    ASSERT_EQ(ev.size(), size_t(kRecords + 2));
    EXPECT_EQ(ev.front().kind, 'c');
    EXPECT_EQ(ev.front().address, "127.0.0.1");
    EXPECT_EQ(ev.back().kind, 'd');
    for (int i = 0; i < kRecords; ++i)
      ASSERT_EQ(ev[size_t(i) + 1].data, (Bytes{static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(i >> 8)}));
  }
}

TEST_F(TransportLib, BadHeaderClosesOnlyThatClient) {
  auto& r = Hooks<0>::R();
  const int port = FreePort();
  const int32_t h = Start<0>("127.0.0.1", port);
  ASSERT_NE(h, -1);
  // The first header has version 2 where TPKT requires 3, though its length of 8 fits the bytes
  // sent. The second has the right version but a length of 3, less than the header's own 4 bytes.
  for (const Bytes& bad : {Bytes{2, 0, 0, 8, 0, 0, 0, 0}, Bytes{3, 0, 0, 3}}) {
    Client good(port), evil(port);
    ASSERT_TRUE(WaitUntil([&] { return r.Live() == 2; }));
    ASSERT_TRUE(good.SendRecord({1}));
    ASSERT_TRUE(WaitUntil([&] { return r.Count('r') == 1; }));
    // The two connects may be reported in either order, so LastConnected() would not tell the
    // clients apart. Only the good client has sent anything, so the newest event is its receive.
    const int32_t goodId = r.Snapshot().back().client;
    ASSERT_TRUE(evil.Send(bad));
    EXPECT_TRUE(evil.WaitClosed());
    ASSERT_TRUE(WaitUntil([&] { return r.Count('d') == 1; }));
    // The other client is untouched in both directions.
    ASSERT_TRUE(good.SendRecord({2}));
    ASSERT_EQ(send_(h, goodId, "x", 1), 0);
    Bytes back;
    ASSERT_TRUE(good.ReadRecord(back));
    EXPECT_EQ(back, Bytes{'x'});
    EXPECT_TRUE(WaitUntil([&] { return r.Count('r') == 2; }));
    good.Close();
    ASSERT_TRUE(WaitUntil([&] { return r.Count('d') == 2; }));
    // Both clients have disconnected by now, so the next bad header starts with an empty live set
    // and counts from zero.
    r.Reset();
  }
}

TEST_F(TransportLib, PeerThatStopsReadingIsRefusedNotBuffered) {
  auto& r = Hooks<0>::R();
  const int port = FreePort();
  const int32_t h = Start<0>("127.0.0.1", port);
  ASSERT_NE(h, -1);
  Client c(port, 4096);
  ASSERT_TRUE(WaitUntil([&] { return r.Count('c') == 1; }));
  const int32_t id = r.LastConnected();

  const Bytes record = Pattern(60000);
  size_t accepted = 0;
  int err = 0;
  // The limit ends the test if sends are never refused: 10000 records would be about 600 MB, far
  // beyond the bounds checked below.
  for (int i = 0; i < 10000 && !err; ++i) {
    if (send_(h, id, record.data(), static_cast<int32_t>(record.size())) == 0)
      ++accepted;
    else
      err = errno;
  }
  EXPECT_EQ(err, ENOBUFS);
  // The queue holds at most 8 MiB; the rest sits in the kernel's socket buffers.
  const size_t frames = 60004;
  // A frame is refused when it no longer fits, so the queue may stop up to one frame short of 8
  // MiB: 139 frames of 60004 bytes pass this check, 138 do not. The upper bound grants the
  // kernel's buffers another 16 MiB, which allows 419 frames at most.
  EXPECT_GE(accepted * frames, size_t(8u << 20) - frames);
  EXPECT_LE(accepted * frames, size_t(8u << 20) + size_t(16u << 20));

  // Once the peer reads, everything accepted arrives intact and sends work again.
  for (size_t i = 0; i < accepted; ++i) {
    Bytes got;
    ASSERT_TRUE(c.ReadRecord(got)) << i;
    ASSERT_EQ(got, record) << i;
  }
  // Each accepted send is reported once, and the refused one not at all. With every report in, the
  // queue has drained and the next send has room.
  ASSERT_TRUE(WaitUntil([&] { return r.Count('s') == accepted; }));
  EXPECT_EQ(send_(h, id, record.data(), static_cast<int32_t>(record.size())), 0);
}

// Replies written straight from the sending thread and replies that had to
// queue behind a full socket are reported by one path each; OnSent must
// still follow the wire, whichever thread sent.
TEST_F(TransportLib, SentReportsFollowTheWireWhenSendersRace) {
  auto& r = Hooks<0>::R();
  const int port = FreePort();
  const int32_t h = Start<0>("127.0.0.1", port);
  ASSERT_NE(h, -1);
  constexpr int kEach = 150;
  // Tag and index make every record distinct, so two swapped records cannot compare equal. The
  // index stays below 150 and fits in one byte.
  auto record = [](uint8_t tag, int i) {
    Bytes b = Pattern(3000, static_cast<uint8_t>(i));
    b[0] = tag;
    b[1] = static_cast<uint8_t>(i);
    return b;
  };
  // The library thread answers each trigger; a foreign thread sends as well.
  r.onReceive = [&](int32_t client, const Bytes& in) {
    // The reply carries the index of its trigger. The result of the send is not checked, but a
    // refused reply would leave the read loop below one record short. All 300 frames of 3004 bytes
    // come to about 0.9 MB, well under the 8 MiB queue.
    const Bytes out = record('L', in[0]);
    send_(h, client, out.data(), static_cast<int32_t>(out.size()));
  };
  Client c(port, 8192);
  ASSERT_TRUE(WaitUntil([&] { return r.Count('c') == 1; }));
  const int32_t id = r.LastConnected();
  std::thread foreign([&] {
    for (int i = 0; i < kEach; ++i) {
      const Bytes out = record('F', i);
      while (send_(h, id, out.data(), static_cast<int32_t>(out.size())) != 0) std::this_thread::yield();
    }
  });
  for (int i = 0; i < kEach; ++i) ASSERT_TRUE(c.SendRecord({static_cast<uint8_t>(i)}));
  std::vector<Bytes> wire;
  // Reads while both threads are still sending, since the order on the wire is known only here.
  // How the two senders interleave is left open; the reports just have to match it.
  for (int i = 0; i < 2 * kEach; ++i) {
    Bytes got;
    ASSERT_TRUE(c.ReadRecord(got)) << i;
    wire.push_back(std::move(got));
  }
  foreign.join();
  ASSERT_TRUE(WaitUntil([&] { return r.Count('s') == wire.size(); }));
  std::vector<Bytes> reported;
  for (auto& e : r.Of(id))
    if (e.kind == 's') reported.push_back(e.data);
  EXPECT_EQ(reported, wire);
  // The handler refers to locals of this test, while the recorder outlives them.
  r.onReceive = nullptr;
}

TEST_F(TransportLib, HundredsOfClientsComeAndGoWithUniqueNumbers) {
  auto& r = Hooks<0>::R();
  const int port = FreePort();
  ASSERT_NE(Start<0>("127.0.0.1", port), -1);
  size_t total = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<Client> clients;
    for (int i = 0; i < 300; ++i) clients.emplace_back(port);
    total += clients.size();
    // The counts are never reset between rounds, so total is cumulative: 300, 700 and 1100
    // connects at this point, and 400, 800 and 1200 disconnects at the end of each round.
    ASSERT_TRUE(WaitUntil([&] { return r.Count('c') == total; }));
    for (size_t i = 0; i < clients.size(); i += 2) clients[i].Close();  // half leave while others stay
    // These arrive while 150 disconnects are still being handled. A number given out again too
    // early would collide with a live one and set duplicateLive.
    for (int i = 0; i < 100; ++i) clients.emplace_back(port);
    total += 100;
    clients.clear();
    ASSERT_TRUE(WaitUntil([&] { return r.Count('d') == total; }));
  }
  // The fields are read directly from here on, so the lock is taken by hand. Calling Count() or
  // Live() under it would deadlock.
  std::lock_guard g(r.lock);
  EXPECT_FALSE(r.duplicateLive);
  EXPECT_TRUE(r.live.empty());
  for (auto& e : r.events) EXPECT_GE(e.client, 0);
}

TEST_F(TransportLib, UnframedModePassesBytesAsTheyCome) {
  auto& r = Hooks<0>::R();
  const int port = FreePort();
  const int32_t h = Start<0>("127.0.0.1 , notpkt=yes", port);
  ASSERT_NE(h, -1);
  Client c(port);
  ASSERT_TRUE(WaitUntil([&] { return r.Count('c') == 1; }));
  const int32_t id = r.LastConnected();
  const Bytes raw = {2, 0, 0, 1, 'a', 'b'};  // would be a bad TPKT header
  ASSERT_TRUE(c.Send(raw));
  // Without framing, TCP may hand over these six bytes in more than one receive event, so the test
  // waits for the byte total and compares the joined data, not the number of events.
  ASSERT_TRUE(WaitUntil([&] { return r.Received(id).size() == raw.size(); }));
  EXPECT_EQ(r.Received(id), raw);
  const Bytes block = Pattern(100000);  // longer than any TPKT record
  ASSERT_EQ(send_(h, id, block.data(), static_cast<int32_t>(block.size())), 0);
  Bytes got;
  ASSERT_TRUE(c.Read(got, block.size()));
  EXPECT_EQ(got, block);
  // However many writes the block took, it is reported as one sent event that carries all of it.
  ASSERT_TRUE(WaitUntil([&] { return r.Count('s') == 1; }));
  EXPECT_EQ(r.Of(id).back().data, block);
}

TEST_F(TransportLib, TwoPointsAtOnceAndStopIsFinal) {
  auto& a = Hooks<0>::R();
  auto& b = Hooks<1>::R();
  const int portA = FreePort(), portB = FreePort();
  const int32_t ha = Start<0>("127.0.0.1", portA);
  const int32_t hb = Start<1>("", portB);
  ASSERT_NE(ha, -1);
  ASSERT_NE(hb, -1);
  ASSERT_NE(ha, hb);
  // Only B echoes; A just records. The echo stays unread in cb for now.
  b.onReceive = [&](int32_t c, const Bytes& d) { send_(hb, c, d.data(), static_cast<int32_t>(d.size())); };
  Client ca(portA), cb(portB);
  ASSERT_TRUE(ca.SendRecord({'A'}));
  ASSERT_TRUE(cb.SendRecord({'B'}));
  ASSERT_TRUE(WaitUntil([&] { return a.Count('r') == 1 && b.Count('r') == 1; }));
  EXPECT_EQ(a.Snapshot().back().data, Bytes{'A'});
  // Index 0 is the connect. Index 1 may be the receive or the echo's sent report, because the
  // handler sends before its receive is recorded; both carry the same byte.
  EXPECT_EQ(b.Of(b.LastConnected())[1].data, Bytes{'B'});

  // Stopping A disconnects its client before returning; nothing follows.
  ASSERT_EQ(Stop(ha), 0);
  EXPECT_EQ(a.Count('d'), 1u);
  EXPECT_TRUE(ca.WaitClosed());
  // Taken after the stop has returned. The later check of the same size shows that neither the
  // connection attempt nor the refused send caused another event.
  const size_t after = a.Snapshot().size();
  EXPECT_FALSE(Client().Connect(portA));
  // EBADF and not ENOTCONN: it is the handle that is no longer known, whatever the client number.
  EXPECT_EQ(send_(ha, 1, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(a.Snapshot().size(), after);

  // B goes on.
  Bytes back;
  ASSERT_TRUE(cb.SendRecord({'C'}));
  // The first read takes the echo of B that was left waiting, the second the echo of C.
  ASSERT_TRUE(cb.ReadRecord(back));
  ASSERT_TRUE(cb.ReadRecord(back));
  EXPECT_EQ(back, Bytes{'C'});
}

TEST_F(TransportLib, SendToAllReachesEveryClient) {
  auto& r = Hooks<0>::R();
  const int port = FreePort();
  const int32_t h = Start<0>("127.0.0.1", port);
  ASSERT_NE(h, -1);
  std::vector<Client> clients;
  for (int i = 0; i < 5; ++i) clients.emplace_back(port);
  ASSERT_TRUE(WaitUntil([&] { return r.Count('c') == 5; }));
  ASSERT_EQ(sendAll_(h, "hi", 2), 0);
  for (auto& c : clients) {
    Bytes got;
    ASSERT_TRUE(c.ReadRecord(got));
    EXPECT_EQ(got, (Bytes{'h', 'i'}));
  }
  // The call has two faults, no data and a length above 65531. EINVAL shows that the null pointer
  // is what gets reported, not EMSGSIZE.
  EXPECT_EQ(sendAll_(h, nullptr, 70000), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Several records in one call: each client gets every one of them as its
// own record, in order, with one OnSent each, or none of them when its queue
// cannot take them all; the call then fails after the others got them.
TEST_F(TransportLib, SendManyToAllGivesEachClientAllTheRecordsOrNone) {
  auto& r = Hooks<0>::R();
  const int port = FreePort();
  const int32_t h = Start<0>("127.0.0.1", port);
  ASSERT_NE(h, -1);
  // The clients connect one after the other, with a wait in between, so that LastConnected() gives
  // each its own number.
  Client reader(port);
  ASSERT_TRUE(WaitUntil([&] { return r.Count('c') == 1; }));
  const int32_t readerId = r.LastConnected();
  Client stalled(port, 4096);
  ASSERT_TRUE(WaitUntil([&] { return r.Count('c') == 2; }));
  const int32_t stalledId = r.LastConnected();

  // More records than one write takes, and one too big for the socket at once.
  std::vector<Bytes> batch;
  // Sizes run from 1 to 694 bytes in steps of 7. With the maximal record after them the batch has
  // 101 records.
  for (int i = 0; i < 100; ++i) batch.push_back(Pattern(static_cast<size_t>(1 + i * 7), static_cast<uint8_t>(i)));
  batch.push_back(Pattern(65531, 3));
  // Parallel arrays for the C call. The pointers refer to the buffers inside batch, which must not
  // change from here on.
  std::vector<const void*> data;
  std::vector<int32_t> lengths;
  for (const Bytes& b : batch) {
    data.push_back(b.data());
    lengths.push_back(static_cast<int32_t>(b.size()));
  }
  auto sendBatch = [&] { return sendMany_(h, data.data(), lengths.data(), static_cast<int32_t>(batch.size())); };
  ASSERT_EQ(sendBatch(), 0) << strerror(errno);
  for (Client* c : {&reader, &stalled})
    for (size_t i = 0; i < batch.size(); ++i) {
      Bytes got;
      ASSERT_TRUE(c->ReadRecord(got)) << i;
      ASSERT_EQ(got, batch[i]) << i;
    }
  auto sentTo = [&](int32_t id) {
    std::vector<Bytes> sent;
    for (auto& e : r.Of(id))
      if (e.kind == 's') sent.push_back(e.data);
    return sent;
  };
  // Two clients with 101 records each make 202 reports. They may interleave between clients, so
  // each client's own sequence is compared below.
  ASSERT_TRUE(WaitUntil([&] { return r.Count('s') == 2 * batch.size(); }));
  EXPECT_EQ(sentTo(readerId), batch);
  EXPECT_EQ(sentTo(stalledId), batch);

  // The stalled client's queue fills up to its last record's worth.
  const Bytes filler = Pattern(60000);
  size_t accepted = 0;
  // Stops at the first refusal, and nothing between that send and the check below touches errno.
  for (int i = 0; i < 10000 && send_(h, stalledId, filler.data(), static_cast<int32_t>(filler.size())) == 0; ++i)
    ++accepted;
  ASSERT_EQ(errno, ENOBUFS);
  errno = 0;
  // The queue has less room than one filler frame of 60004 bytes, while the batch needs 100685
  // with its headers. The result is -1 even though the reader is served, so a failure here does
  // not mean that nobody got the records.
  EXPECT_EQ(sendBatch(), -1);
  EXPECT_EQ(errno, ENOBUFS);
  for (size_t i = 0; i < batch.size(); ++i) {
    Bytes got;
    ASSERT_TRUE(reader.ReadRecord(got)) << i;
    ASSERT_EQ(got, batch[i]) << i;
  }
  for (size_t i = 0; i < accepted; ++i) {
    Bytes got;
    ASSERT_TRUE(stalled.ReadRecord(got)) << i;
    ASSERT_EQ(got, filler) << i;
  }
  // Once the filler is read, nothing may follow. Had the library queued the part of the batch that
  // fitted, its first record would turn up here.
  Bytes none;
  EXPECT_FALSE(stalled.ReadRecord(none, 300));

  EXPECT_EQ(sendMany_(h, data.data(), nullptr, 2), -1);
  EXPECT_EQ(errno, EINVAL);
  // A count of zero is a success with nothing to do, not an invalid argument.
  EXPECT_EQ(sendMany_(h, data.data(), lengths.data(), 0), 0);
}

TEST_F(TransportLib, StartAndCallFailuresReportErrno) {
  const int port = FreePort();
  // Holds the port for the whole test, so that the first case below finds it in use.
  ASSERT_NE(Start<0>("127.0.0.1", port), -1);
  struct Case {
    std::string params;
    int port;
    int err;
  };
  // The causes in turn: a port already taken, an incomplete address, a port above 65535, and an
  // address from a range reserved for documentation, which no local interface should have.
  for (const Case& c : {Case{"127.0.0.1", port, EADDRINUSE}, Case{"1.2.3", FreePort(), EINVAL},
                        Case{"127.0.0.1", 70000, EINVAL}, Case{"192.0.2.1", FreePort(), EADDRNOTAVAIL}}) {
    SCOPED_TRACE(c.params);
    errno = 0;
    EXPECT_EQ(Start<1>(c.params, c.port), -1);
    EXPECT_EQ(errno, c.err);
  }
  EXPECT_EQ(stop_(999999), -1);
  EXPECT_EQ(errno, EBADF);
  // The failed starts were not stored, so the only handle in the set is the point started at the
  // top. The handle is valid and the client number is not, hence ENOTCONN.
  EXPECT_EQ(send_(*handles_.begin(), 12345, "x", 1), -1);
  EXPECT_EQ(errno, ENOTCONN);
}

TEST_F(TransportLib, AcceptsIPv6Literals) {
  const int port = FreePort();
  const int32_t h = Start<0>("[::1]", port);
  // errno means something only after a failed start, so the handle is tested first. Any other
  // failure still fails the test below.
  if (h == -1 && errno == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_NE(h, -1) << strerror(errno);
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_TRUE(WaitUntil([&] { return Hooks<0>::R().Count('c') == 1; }));
  // The brackets belong to the parameter syntax only; the callback gets the bare address.
  EXPECT_EQ(Hooks<0>::R().Snapshot().front().address, "::1");
  ::close(fd);
}

TEST_F(TransportLib, StopFromACallbackIsRefused) {
  auto& r = Hooks<0>::R();
  const int port = FreePort();
  const int32_t h = Start<0>("127.0.0.1", port);
  std::atomic<int> result{0}, err{0};
  r.onReceive = [&](int32_t, const Bytes&) {
    result = stop_(h);
    // errno is separate for each thread, so the handler has to copy it on the library's thread for
    // the test thread to see it.
    err = errno;
  };
  Client c(port);
  ASSERT_TRUE(c.SendRecord({1}));
  // Hooks records the receive after the handler returns, so result and err are set once the count
  // is 1.
  ASSERT_TRUE(WaitUntil([&] { return r.Count('r') == 1; }));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, EDEADLK);
  r.onReceive = nullptr;
}

TEST_F(TransportLib, DisconnectClientClosesIt) {
  auto& r = Hooks<0>::R();
  const int port = FreePort();
  const int32_t h = Start<0>("127.0.0.1", port);
  Client c(port);
  ASSERT_TRUE(WaitUntil([&] { return r.Count('c') == 1; }));
  ASSERT_EQ(disconnect_(h, r.LastConnected()), 0);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return r.Count('d') == 1; }));
}

// A paused client's records wait in TCP; resuming delivers them, and a peer
// that closed meanwhile is then seen to have gone.
TEST_F(TransportLib, PausedReadingHoldsRecordsUntilResumed) {
  auto& r = Hooks<0>::R();
  const int port = FreePort();
  const int32_t h = Start<0>("127.0.0.1", port);
  ASSERT_NE(h, -1);
  // Held by pointer so that the connection can be closed in the middle of the test, while the
  // client is still paused.
  auto c = std::make_unique<Client>(port);
  ASSERT_TRUE(WaitUntil([&] { return r.Count('c') == 1; }));
  const int32_t id = r.LastConnected();
  ASSERT_EQ(reading_(h, id, 0), 0);
  ASSERT_TRUE(c->Send(TpktFrame(Pattern(10, 1))));
  // Another client's record, handled after the paused one became readable.
  Client other(port);
  ASSERT_TRUE(WaitUntil([&] { return r.Count('c') == 2; }));
  ASSERT_TRUE(other.Send(TpktFrame(Pattern(3, 2))));
  ASSERT_TRUE(WaitUntil([&] { return r.Count('r') == 1; }));
  // The one event is the connect. The single receive counted above therefore belongs to the other
  // client.
  EXPECT_EQ(r.Of(id).size(), 1u) << "a paused client's record was delivered";
  c.reset();
  ASSERT_EQ(reading_(h, id, 1), 0);
  EXPECT_TRUE(WaitUntil([&] { return r.Count('r') == 2 && r.Count('d') == 1; }));
  // The record sent before the close comes first, directly after the connect, and the disconnect
  // follows it.
  EXPECT_EQ(r.Of(id).at(1).data, Pattern(10, 1));

  // The client has been reported gone, so its number is unknown, although the handle is still
  // good. The next call has an unknown handle and gets EBADF instead.
  EXPECT_EQ(reading_(h, id, 1), -1);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(reading_(h + 100, id, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

// A handler that pauses reading in the middle of a burst: what the socket
// still holds waits for the resume, then comes whole and in order.
TEST_F(TransportLib, PauseFromACallbackHoldsTheRestOfABurst) {
  auto& r = Hooks<0>::R();
  const int port = FreePort();
  const int32_t h = Start<0>("127.0.0.1", port);
  ASSERT_NE(h, -1);
  Client c(port);
  ASSERT_TRUE(WaitUntil([&] { return r.Count('c') == 1; }));
  const int32_t id = r.LastConnected();
  // More than one read of the library takes, all waiting in the socket.
  Bytes burst;
  std::vector<Bytes> expected;
  // 1200 frames of 64 bytes make 76800 bytes.
  for (int i = 0; i < 1200; ++i) {
    expected.push_back(Pattern(60, static_cast<uint8_t>(i)));
    const Bytes f = TpktFrame(expected.back());
    burst.insert(burst.end(), f.begin(), f.end());
  }
  // Reading is paused before the burst is sent, so the data piles up in the socket and the resume
  // below finds it waiting.
  ASSERT_EQ(reading_(h, id, 0), 0);
  ASSERT_TRUE(c.Send(burst));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int seen = 0;  // library thread only
  r.onReceive = [&](int32_t client, const Bytes&) {
    // Pauses once, at the third record exactly. The counter goes on rising, so the second resume
    // runs through to the end of the burst.
    if (++seen == 3) reading_(h, client, 0);
  };
  ASSERT_EQ(reading_(h, id, 1), 0);
  ASSERT_TRUE(WaitUntil([&] { return r.Count('r') >= 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Records the library had already read may still be delivered after the pause, so the test does
  // not insist on exactly 3, only on fewer than all 1200.
  EXPECT_LT(r.Count('r'), expected.size()) << "reading went on after the pause";
  ASSERT_EQ(reading_(h, id, 1), 0);
  ASSERT_TRUE(WaitUntil([&] { return r.Count('r') == expected.size(); }));
  std::vector<Bytes> got;
  for (auto& e : r.Of(id))
    if (e.kind == 'r') got.push_back(e.data);
  EXPECT_EQ(got, expected);
  r.onReceive = nullptr;
}

// Senders on other threads while the last point stops: whatever a sender
// still holds must be released before the library's I/O machinery goes.
TEST_F(TransportLib, SendersRacingTheLastStopAreSafe) {
  auto& r = Hooks<0>::R();
  for (int round = 0; round < 20; ++round) {
    // The senders of the previous round are joined and its point is stopped, so the log can be
    // cleared and the first event of this round is the new client's connect.
    r.Reset();
    const int port = FreePort();
    const int32_t h = Start<0>("127.0.0.1", port);
    ASSERT_NE(h, -1);
    Client client(port);
    ASSERT_TRUE(WaitUntil([&] { return r.Count('c') == 1; }));
    const int32_t id = r.Snapshot().front().client;
    std::atomic<bool> go{true};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
      senders.emplace_back([&] {
        // The results are ignored, since sends may fail once the point is stopping or when the
        // client, which never reads, has a full queue.
        while (go.load()) {
          send_(h, id, "abcd", 4);
          sendAll_(h, "abcd", 4);
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Stops while the senders are still looping; the flag is cleared only afterwards. Calls thus
    // arrive before, during and after the stop.
    EXPECT_EQ(Stop(h), 0);
    go.store(false);
    for (auto& s : senders) s.join();
    EXPECT_EQ(send_(h, id, "x", 1), -1);
  }
}


}  // namespace
}  // namespace fsrv::test

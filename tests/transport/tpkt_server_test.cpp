// TTPKTServer over the real transport library.
#include "transport/tpkt_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "transport/tpkt_library.h"
#include "tests/support/tpkt_client.h"

namespace fsrv::test {
namespace {

// The last report given to OnError. Handlers fill it before they clear the code, which is passed
// by reference. The initial -1 stands for no report yet.
struct ErrorSeen {
  int operation = -1;
  int32_t code = 0;
  std::string message;
};

TEST(TPKTServerLibrary, LoadFailuresCarryTheLibraryName) {
  platform::TDynLib lib;
  try {
    // The file does not exist, so loading itself fails. The next attempt finds a real library and
    // fails on the missing functions, with a different message.
    LoadTransportLibrary("no_such_transport.so", lib);
    FAIL();
  } catch (const ETPKTServerError& e) {
    EXPECT_EQ(std::string(e.what()), "Не найдена библиотека \"no_such_transport.so\"");
  }
  try {
    LoadTransportLibrary("libm.so.6", lib);  // loads, but lacks the exports
    FAIL();
  } catch (const ETPKTServerError& e) {
    EXPECT_EQ(std::string(e.what()), "Версия библиотеки \"libm.so.6\" не соответствует требуемой.");
  }
  // The second attempt did open a library; the failure must not leave it loaded in lib.
  EXPECT_FALSE(lib.Loaded());
}

TEST(TPKTServer, PropertiesCannotChangeWhileActive) {
  TTPKTServer s;
  s.SetParams("127.0.0.1");
  s.SetPort(FreePort());
  s.SetActive(true);
  ASSERT_TRUE(s.Active());
  const std::string message = "Нельзя изменить значение свойства при запущеном сервере.";
  // Each entry is a real change of value, since setting the value already held is allowed and
  // would not throw.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"params", [&] { s.SetParams("127.0.0.2"); }},
      {"port", [&] { s.SetPort(s.Port() + 1); }},
      {"notpkt", [&] { s.SetNoTPKT(true); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    try {
      change();
      ADD_FAILURE() << "no error";
    } catch (const ETPKTServerError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // The refused change must leave the old value in place, not store it and then complain.
  EXPECT_EQ(s.Params(), "127.0.0.1");
  // Same values are no change.
  EXPECT_NO_THROW(s.SetPort(s.Port()));
  EXPECT_NO_THROW(s.SetNoTPKT(false));
  s.SetActive(false);
  // The same setter that threw above works once the point is closed.
  EXPECT_NO_THROW(s.SetNoTPKT(true));
  EXPECT_TRUE(s.NoTPKT());
}

TEST(TPKTServer, ParamsCompareCaseBlind) {
  TTPKTServer s;
  s.SetParams("::ffff:127.0.0.1");
  s.SetPort(FreePort());
  s.SetActive(true);
  // The two spellings differ in case alone, so this counts as no change and is allowed while
  // active; the new spelling is stored all the same.
  EXPECT_NO_THROW(s.SetParams("::FFFF:127.0.0.1"));
  EXPECT_EQ(s.Params(), "::FFFF:127.0.0.1");
}

TEST(TPKTServer, StartFailureGoesToOnErrorThenRaises) {
  const int port = FreePort();
  TTPKTServer busy;
  busy.SetParams("127.0.0.1");
  busy.SetPort(port);
  // This point holds the port for the whole test, so both later attempts to start on it fail in
  // the same way.
  busy.SetActive(true);

  TTPKTServer s;
  s.SetParams("127.0.0.1");
  s.SetPort(port);
  ErrorSeen seen;
  bool clear = false;
  // The code is passed by reference, and what the handler leaves in it decides the outcome:
  // non-zero raises the exception, zero suppresses it. The first attempt leaves it, the second
  // clears it through the flag.
  s.SetOnError([&](TTPKTServer& sender, int op, int32_t& code, const std::string& msg) {
    EXPECT_EQ(&sender, &s);
    seen = {op, code, msg};
    if (clear) code = 0;
  });
  try {
    s.SetActive(true);
    FAIL();
  } catch (const ETPKTServerError& e) {
    // The exception joins the text, the system's reason and its number in brackets, while the
    // handler gets the bare text and the code apart.
    EXPECT_EQ(std::string(e.what()),
              std::string("Не удалось запустить сервер. ") + std::strerror(EADDRINUSE) + " (" +
                  std::to_string(EADDRINUSE) + ")");
  }
  EXPECT_EQ(seen.operation, toStart);
  EXPECT_EQ(seen.code, EADDRINUSE);
  EXPECT_EQ(seen.message, "Не удалось запустить сервер.");
  EXPECT_FALSE(s.Active());

  clear = true;  // a cleared code is not raised
  EXPECT_NO_THROW(s.SetActive(true));
  // A suppressed error does not mean the point is open. A caller whose handler clears codes has to
  // ask Active() after SetActive(true).
  EXPECT_FALSE(s.Active());
}

TEST(TPKTServer, SendFailures) {
  TTPKTServer s;
  ErrorSeen seen;
  int errors = 0;
  s.SetOnError([&](TTPKTServer&, int op, int32_t& code, const std::string& msg) {
    ++errors;
    seen = {op, code, msg};
    code = 0;
    errno = EIO;  // a handler that logs may change errno; the reason must survive it
  });
  // Inactive: refused, nobody told.
  EXPECT_EQ(s.SendToClient(1, "x", 1).Error, EBADF);
  EXPECT_EQ(s.SendToAll("x", 1).Error, EBADF);
  EXPECT_EQ(errors, 0);

  s.SetParams("127.0.0.1");
  s.SetPort(FreePort());
  s.SetActive(true);
  // No client 77 is connected. The result must still say ENOTCONN, though the handler has set the
  // code to 0 and errno to EIO by the time the call returns.
  const TSendResult toGone = s.SendToClient(77, "x", 1);
  EXPECT_FALSE(toGone);
  EXPECT_EQ(toGone.Error, ENOTCONN);
  EXPECT_EQ(seen.operation, toSendClient);
  EXPECT_EQ(seen.code, ENOTCONN);
  EXPECT_EQ(seen.message, "Ошибка высылки данных клиенту (77).");

  // A null pointer with a length of 5 is a failed send like any other: it is reported to OnError
  // and returned as false.
  EXPECT_FALSE(s.SendToAll(nullptr, 5));
  EXPECT_EQ(seen.operation, toSendAll);
  EXPECT_EQ(seen.message, "Ошибка высылки данных клиентам.");

  // Clearing the code was what kept the failures above from being raised; with the handler gone
  // the same send throws.
  s.SetOnError(nullptr);  // without a handler the failure is raised
  EXPECT_THROW(s.SendToClient(77, "x", 1), ETPKTServerError);
}

// Several records in one send: each arrives as its own record, in order,
// with its own sent report; one too long for a record fails alone, with its
// own OnError, and takes none of the others with it.
TEST(TPKTServer, SendEachToAllSaysWhichRecordsWentOut) {
  TTPKTServer s;
  std::mutex lock;
  // Sent texts by connection, so that the order can be checked for each client separately.
  std::map<int32_t, std::vector<std::string>> sent;
  std::atomic<int> connected{0};
  int errors = 0;
  s.SetOnConnect([&](TTPKTServer&, int32_t, const std::string&, int32_t) { ++connected; });
  s.SetOnSent([&](TTPKTServer&, int32_t c, const uint8_t* d, int32_t n) {
    std::lock_guard g(lock);
    sent[c].emplace_back(reinterpret_cast<const char*>(d), size_t(n));
  });
  s.SetOnError([&](TTPKTServer&, int op, int32_t& code, const std::string&) {
    EXPECT_EQ(op, toSendAll);
    EXPECT_EQ(code, EMSGSIZE);
    ++errors;
    code = 0;
  });
  // A TPKT header holds the record's length in 16 bits, so 70000 bytes cannot fit. The long record
  // stands second, to show that those after it still go out.
  const std::vector<std::string> records = {"one", std::string(70000, 'x'), "two", "three"};
  // On an inactive point every record counts as not sent, the short ones too, and OnError is not
  // called.
  EXPECT_EQ(s.SendEachToAll(records), std::vector<bool>(4, false));  // inactive
  EXPECT_EQ(errors, 0);

  s.SetParams("127.0.0.1");
  s.SetPort(FreePort());
  s.SetActive(true);
  Client a(s.Port()), b(s.Port());
  // Both clients must be known to the server first, or a send to all could miss one.
  ASSERT_TRUE(WaitUntil([&] { return connected == 2; }));
  EXPECT_EQ(s.SendEachToAll(records), (std::vector<bool>{true, false, true, true}));
  // One error for the one long record, not one for each of the two clients.
  EXPECT_EQ(errors, 1);
  const std::vector<std::string> out = {"one", "two", "three"};
  for (Client* c : {&a, &b})
    for (const std::string& want : out) {
      Bytes got;
      // Records are read in turn, so "two" right after "one" proves that the failed record left no
      // stray bytes in the stream.
      ASSERT_TRUE(c->ReadRecord(got)) << want;
      EXPECT_EQ(std::string(got.begin(), got.end()), want);
    }
  // The reports may come later than the records themselves. begin() and rbegin() are the two
  // clients, each with the three records that went out.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard g(lock);
    return sent.size() == 2 && sent.begin()->second.size() == 3 && sent.rbegin()->second.size() == 3;
  }));
  std::lock_guard g(lock);
  for (const auto& [client, texts] : sent) EXPECT_EQ(texts, out) << client;
}

// A kernel-like round trip: every record echoed, sent reports carry the bytes.
TEST(TPKTServer, EchoRoundTripWithEvents) {
  TTPKTServer s;
  std::mutex lock;
  std::vector<std::string> log;
  auto add = [&](std::string e) {
    std::lock_guard g(lock);
    log.push_back(std::move(e));
  };
  std::string peerAddress;
  int32_t peerPort = 0;
  // The address and port are stored before add() takes the lock. The test reads them after seeing
  // the log under the same lock, so they are complete by then.
  s.SetOnConnect([&](TTPKTServer&, int32_t c, const std::string& a, int32_t p) {
    peerAddress = a;
    peerPort = p;
    add("connect " + std::to_string(c));
  });
  s.SetOnReceive([&](TTPKTServer& self, int32_t c, const uint8_t* d, int32_t n) {
    add("receive " + std::string(reinterpret_cast<const char*>(d), size_t(n)));
    // Answering from inside the receive handler is allowed, and the echo gets a sent report of its
    // own.
    self.SendToClient(c, d, n);
  });
  s.SetOnSent([&](TTPKTServer&, int32_t, const uint8_t* d, int32_t n) {
    add("sent " + std::string(reinterpret_cast<const char*>(d), size_t(n)));
  });
  s.SetOnDisconnect([&](TTPKTServer&, int32_t c, const std::string&, int32_t) { add("disconnect " + std::to_string(c)); });
  s.SetParams("");
  s.SetPort(FreePort());
  s.SetActive(true);
  {
    Client c(s.Port());
    ASSERT_TRUE(c.SendRecord({'h', 'e', 'y'}));
    Bytes back;
    ASSERT_TRUE(c.ReadRecord(back));
    EXPECT_EQ(back, (Bytes{'h', 'e', 'y'}));
    // Connect, receive and sent must all be logged before the client leaves the block, so that the
    // disconnect is the fourth entry.
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard g(lock);
      return log.size() == 3;
    }));
    EXPECT_EQ(peerAddress, "127.0.0.1");
    // The port reported is the client's own end of the connection, not the one the server listens
    // on.
    EXPECT_EQ(peerPort, c.LocalPort());
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard g(lock);
    return log.size() == 4;
  }));
  // "connect " is 8 characters long, so "connect 5" gives "5". The identifier is not known
  // beforehand; what matters is that the disconnect carries the same one.
  const std::string id = log[0].substr(8);
  EXPECT_EQ(log, (std::vector<std::string>{"connect " + id, "receive hey", "sent hey", "disconnect " + id}));
}

// Sent reports are not delivered the moment a frame leaves, but never after
// what follows the frame: the peer's answer to it, or the connection's end.
TEST(TPKTServer, ASentReportComesBeforeTheAnswerAndBeforeTheDisconnect) {
  TTPKTServer s;
  std::mutex lock;
  std::vector<std::string> log;
  std::atomic<int32_t> client{0};
  auto add = [&](std::string e) {
    std::lock_guard g(lock);
    log.push_back(std::move(e));
  };
  s.SetOnConnect([&](TTPKTServer&, int32_t c, const std::string&, int32_t) { client = c; });
  s.SetOnReceive([&](TTPKTServer&, int32_t, const uint8_t* d, int32_t n) {
    add("receive " + std::string(reinterpret_cast<const char*>(d), size_t(n)));
  });
  s.SetOnSent([&](TTPKTServer&, int32_t, const uint8_t* d, int32_t n) {
    add("sent " + std::string(reinterpret_cast<const char*>(d), size_t(n)));
  });
  s.SetOnDisconnect([&](TTPKTServer&, int32_t, const std::string&, int32_t) { add("disconnect"); });
  s.SetParams("127.0.0.1");
  s.SetPort(FreePort());
  s.SetActive(true);
  Client c(s.Port());
  // The identifier arrives with OnConnect; until then there is nobody to address. Zero serves as
  // not yet connected.
  ASSERT_TRUE(WaitUntil([&] { return client != 0; }));
  std::vector<std::string> expected;
  // Sent from this thread, answered at once: far sooner than any timer.
  for (int i = 0; i < 20; ++i) {
    const std::string ping = "ping" + std::to_string(i), pong = "pong" + std::to_string(i);
    // The ping is sent outside any handler and its answer comes back at once, so a report that was
    // simply put off would land behind the receive entry.
    ASSERT_TRUE(s.SendToClient(client, ping.data(), int32_t(ping.size())));
    Bytes back;
    ASSERT_TRUE(c.ReadRecord(back));
    ASSERT_TRUE(c.SendRecord(Bytes(pong.begin(), pong.end())));
    expected.push_back("sent " + ping);
    expected.push_back("receive " + pong);
    // Waiting for both entries keeps the rounds apart: after the first the log holds sent ping0
    // and receive pong0, and nothing else may slip in between.
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard g(lock);
      return log.size() == expected.size();
    }));
  }
  ASSERT_TRUE(s.SendToClient(client, "bye", 3));
  // The connection is closed right behind the send. The report for bye must still be delivered,
  // and before the disconnect; that makes 42 entries in all.
  ASSERT_TRUE(s.Disconnect(client));
  expected.push_back("sent bye");
  expected.push_back("disconnect");
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard g(lock);
    return log.size() == expected.size();
  }));
  std::lock_guard g(lock);
  EXPECT_EQ(log, expected);
}

// A point activated without OnSent is spared the sent reports; its first
// OnSent must then wait for the next activation, while one that had it may
// replace it at will.
TEST(TPKTServer, OnSentMustBeThereAtActivationToBeCalled) {
  TTPKTServer s;
  std::atomic<int> sent{0};
  // Kept in a variable because the same handler is set three times: refused while active, accepted
  // before activation, and put back while active.
  const TTPKTServer::DataEvent count = [&](TTPKTServer&, int32_t, const uint8_t*, int32_t) { ++sent; };
  s.SetOnReceive([](TTPKTServer& self, int32_t c, const uint8_t* d, int32_t n) { self.SendToClient(c, d, n); });
  s.SetParams("127.0.0.1");
  s.SetPort(FreePort());
  // One record there and back on a connection of its own. It shows that the point works whether or
  // not anybody asked for sent reports.
  auto echo = [&] {
    Client c(s.Port());
    Bytes back;
    return c.SendRecord({7}) && c.ReadRecord(back) && back == Bytes{7};
  };

  s.SetActive(true);
  EXPECT_TRUE(echo());
  // The reports were left out when the point was activated, so a handler set now would silently
  // get nothing; an exception says so instead. Setting null asks for nothing and is allowed.
  EXPECT_THROW(s.SetOnSent(count), ETPKTServerError);
  EXPECT_NO_THROW(s.SetOnSent(nullptr));
  s.SetActive(false);

  s.SetOnSent(count);
  s.SetActive(true);
  EXPECT_TRUE(echo());
  // The echo can reach the client before its report is delivered, so the count is waited for.
  EXPECT_TRUE(WaitUntil([&] { return sent == 1; }));
  s.SetOnSent(nullptr);  // removing and replacing stay allowed while active
  s.SetOnSent(count);
  EXPECT_TRUE(echo());
  // The second report proves that the handler put back is in use, and that removing it in between
  // did not switch the reports off for good.
  EXPECT_TRUE(WaitUntil([&] { return sent == 2; }));
}

TEST(TPKTServer, PointsKeepTheirOwnEventsAndSlotsAreReused) {
  // Many more activations than trampoline slots; two points live at a time.
  for (int round = 0; round < 40; ++round) {
    // Both points go out of scope while still active, so their destructors have to give the slots
    // back. Were they kept, the 80 activations of the 40 rounds would run out of them.
    TTPKTServer kernel, data;
    std::atomic<int> kernelGot{0}, dataGot{0};
    kernel.SetOnReceive([&](TTPKTServer&, int32_t, const uint8_t*, int32_t) { ++kernelGot; });
    data.SetOnReceive([&](TTPKTServer&, int32_t, const uint8_t*, int32_t) { ++dataGot; });
    kernel.SetParams("127.0.0.1");
    kernel.SetPort(FreePort());
    data.SetParams("127.0.0.1");
    data.SetPort(FreePort());
    // This point takes plain bytes without record headers, so the two also differ in how they read
    // their streams.
    data.SetNoTPKT(true);
    kernel.SetActive(true);
    data.SetActive(true);
    // Real traffic in rounds 0, 10, 20 and 30 is enough to see that reused slots lead to the right
    // handlers; the others just open and close.
    if (round % 10 == 0) {
      Client k(kernel.Port()), d(data.Port());
      ASSERT_TRUE(k.SendRecord({1}));
      ASSERT_TRUE(d.Send({1, 2, 3}));
      // The record arrives as one event. Plain bytes have no boundaries and may come in several
      // pieces, hence at least one.
      ASSERT_TRUE(WaitUntil([&] { return kernelGot == 1 && dataGot >= 1; }));
    }
  }
}

TEST(TPKTServer, HandlersMayBeReplacedWhileRecordsFlow) {
  TTPKTServer s;
  // Three counters for three handlers; their sum says whether a record was lost or handled twice
  // during a swap.
  std::atomic<int> first{0}, second{0}, throwing{0};
  const TTPKTServer::DataEvent a = [&](TTPKTServer&, int32_t, const uint8_t*, int32_t) { ++first; };
  const TTPKTServer::DataEvent b = [&](TTPKTServer&, int32_t, const uint8_t*, int32_t) { ++second; };
  const TTPKTServer::DataEvent t = [&](TTPKTServer&, int32_t, const uint8_t*, int32_t) {
    ++throwing;
    throw Exception("handler failure");  // swallowed; the connection goes on
  };
  s.SetOnReceive(a);
  s.SetParams("127.0.0.1");
  s.SetPort(FreePort());
  s.SetActive(true);
  constexpr int kRecords = 3000;
  // Sends 3000 records and one more from a thread of its own, so that handlers are swapped while
  // records are coming in.
  std::thread sender([&] {
    Client c(s.Port());
    for (int i = 0; i < kRecords; ++i) c.SendRecord({static_cast<uint8_t>(i)});
    c.SendRecord({0});
  });
  // Goes round the three handlers, the throwing one included, until 3000 records have been
  // counted.
  for (int i = 0; first + second + throwing < kRecords; ++i) {
    s.SetOnReceive(i % 3 == 0 ? a : i % 3 == 1 ? b : t);
    std::this_thread::yield();
    // A lost record would keep the loop going for ever; the limit lets the test reach its last
    // check and fail there.
    if (i > 10000000) break;
  }
  sender.join();
  s.SetOnReceive(a);
  // 3001 exactly: each record reached one handler, whichever was set at that moment, and those
  // whose handler threw count too.
  EXPECT_TRUE(WaitUntil([&] { return first + second + throwing == kRecords + 1; }));
}

TEST(TPKTServer, DeactivationEndsCallbacksAndDisconnectsClients) {
  TTPKTServer s;
  std::atomic<int> connects{0}, disconnects{0};
  s.SetOnConnect([&](TTPKTServer&, int32_t, const std::string&, int32_t) { ++connects; });
  s.SetOnDisconnect([&](TTPKTServer&, int32_t, const std::string&, int32_t) { ++disconnects; });
  s.SetParams("127.0.0.1");
  s.SetPort(FreePort());
  s.SetActive(true);
  std::vector<Client> clients;
  for (int i = 0; i < 20; ++i) clients.emplace_back(s.Port());
  // All 20 must be reported as connected first, or the disconnects below could not add up.
  ASSERT_TRUE(WaitUntil([&] { return connects == 20; }));
  s.SetActive(false);
  // Checked without waiting: by the time SetActive(false) returns, every disconnect must have been
  // delivered, so that an owner can destroy what its handlers use.
  EXPECT_EQ(disconnects, 20);
  EXPECT_FALSE(s.Active());
  for (auto& c : clients) EXPECT_TRUE(c.WaitClosed());
  // Active again on the same port.
  s.SetActive(true);
  Client again(s.Port());
  // 20 earlier connects and this one. The handlers were not set again, so they outlast a
  // deactivation.
  EXPECT_TRUE(WaitUntil([&] { return connects == 21; }));
}

}  // namespace
}  // namespace fsrv::test

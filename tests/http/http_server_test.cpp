// Server agents: HTTP callers (curl and raw sockets) against agents whose
// requests real kernels see, accept and reject over TCP.
#include <atomic>
#include <thread>

#include "tests/http/http_fixture.h"

namespace fsrv::test {
namespace {

// Tests follow one order: build sections, Start, connect kernels, Call, Expect the notification,
// send the kernel's record, then Reply. Call runs in the background because the HTTP caller is
// blocked until a kernel answers from the test's own thread. There is one caller_, so Reply must
// join it before the next Call: assigning to a thread that is still joinable ends the program.
class HttpServerTest : public GatewayTest {
 protected:
  // Each call takes a free port and appends it to ports_, so the order of the calls decides the
  // index of each agent. Tests with two agents call this in separate statements, since two calls
  // in one + expression may run in either order and swap the ports.
  std::string Section(const std::string& alias, const std::string& extra = "") {
    ports_.push_back(FreePort());
    return "[HTTPServerAlias:" + alias + "]\r\nPort=" + std::to_string(ports_.back()) +
           "\r\nRequest.1=Msg=%Msg%\r\nRequest.2=From=%from%\r\n" + extra;
  }
  // Sends a request on a new connection in the background; Reply() joins it.
  void Call(const std::string& request, int port = 0) {
    // Port 0 stands for the first section's port; at() throws if no section has been made yet.
    port = port ? port : ports_.at(0);
    // The request and port are captured by value because the thread outlives this call. The reply
    // goes to reply_, which may be read only after the join.
    caller_ = std::thread([this, request, port] {
      RawHttp h(port);
      h.Send(request);
      reply_ = h.Response(30s);
    });
  }
  std::string Reply() {
    if (caller_.joinable()) caller_.join();
    return reply_;
  }
  void TearDown() override {
    // Stopping comes before the join: a request still held is answered by the shutdown, so the
    // caller thread returns instead of waiting out its 30 seconds.
    Stop();
    if (caller_.joinable()) caller_.join();
  }
  // The target goes in as it stands, so callers must percent-encode it themselves. The host name
  // web.test is the one the request log line shows.
  static std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: web.test\r\n\r\n"; }

  std::vector<int> ports_;
  std::thread caller_;
  std::string reply_;
};

TEST_F(HttpServerTest, AcceptedRequestIsAnnouncedAnsweredAndStored) {
  Start(Section("web"));
  auto& k = Kernel();
  auto& other = Kernel();
  Call(Get("/form?Msg=%D0%9F%D1%80%D0%B8+all&from=me&unused=1"));
  const Lines note = Expect(k, 4);
  const std::string uidl = Value(note, "UIDL");
  EXPECT_EQ(note, (Lines{"Alias=web", "Msg=\xD0\x9F\xD1\x80\xD0\xB8 all", "AnsiMsg=\xCF\xF0\xE8 all", "From=me",
                         "UIDL=" + uidl}));
  EXPECT_EQ(Expect(other, 4), note);
  EXPECT_EQ(Command(k, 3, {"UserData=u1"}), (Lines{"UserData=u1", "List=" + uidl, "Error=0"}));
  EXPECT_EQ(Command(k, 4, {"UIDL=" + uidl, "UserData=u2"}),
            (Lines{"Alias=web", "Msg=\xD0\x9F\xD1\x80\xD0\xB8 all", "AnsiMsg=\xCF\xF0\xE8 all", "From=me",
                   "UserData=u2", "UIDL=" + uidl, "Error=0"}));

  k.Send(Record(5, {"UIDL=" + uidl, "Alias=web", "Msg=Done\\0x0D\\0x0Aline 2", "Extra=x"}));
  const std::string reply = Reply();
  EXPECT_EQ(StatusOf(reply), 200);
  EXPECT_NE(reply.find("Content-Type: text/plain; charset=windows-1251\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(reply), "Done\r\nline 2");
  const Lines done = Expect(other, 5);
  const std::string fsid = Value(done, "FSID");
  EXPECT_EQ(done, (Lines{"UIDL=" + uidl, "Alias=web", "Msg=Done\\0x0D\\0x0Aline 2", "Extra=x", "FSID=" + fsid,
                         "Error=0"}));
  // The accepting kernel gets the notification and no reply of its own.
  EXPECT_EQ(Expect(k, 5), done);
  EXPECT_FALSE(k.WaitFor([](const Bytes& b) { return b.size() >= 2 && b[1] == 5; }, 200ms));
  EXPECT_EQ(StoreFile(fsid),
            "---IN DATA---\r\nAlias=web\r\nMsg=\xD0\x9F\xD1\x80\xD0\xB8 all\r\nAnsiMsg=\xCF\xF0\xE8 all\r\nFrom=me\r\n"
            "---OUT DATA---\r\nUIDL=" + uidl + "\r\nAlias=web\r\nMsg=Done\\0x0D\\0x0Aline 2\r\nExtra=x\r\nFSID=" + fsid +
            "\r\nError=0\r\n");
  EXPECT_EQ(Command(k, 3, {}), (Lines{"Error=0"}));
  // The caller's UTF-8 "При" is one encoding with the rest of the line: the letters, not their bytes.
  // The line names the caller by its address and port, not the Host header's name of this agent.
  const std::string head = "Request to HTTP server on port " + std::to_string(ports_[0]) + " from host 127.0.0.1:";
  const std::string tail = " [Method=GET,Params=<\"Msg=\xCF\xF0\xE8 all\",from=me,unused=1>]";
  bool named = false;
  for (const std::string& l : LogLines())
    if (l.rfind(head, 0) == 0 && l.size() > head.size() + tail.size() && l.substr(l.size() - tail.size()) == tail) {
      const int port = std::stoi(l.substr(head.size()));
      EXPECT_NE(port, ports_[0]) << l;
      EXPECT_GT(port, 0) << l;
      named = true;
    }
  EXPECT_TRUE(named);
}

// The store's rule for a taken identifier: the stored exchange never goes over
// what took its name (a folder here, which the store hands out as free); it is
// written under the next identifier, which the notification names.
TEST_F(HttpServerTest, AStoredExchangePassesOverATakenIdentifier) {
  const fs::path leaf = dir_.Path() / "store/0/000/000";
  fs::create_directories(leaf / "001.http");
  Start(Section("web"));
  auto& k = Kernel();
  Call(Get("/form?Msg=hi"));
  const std::string uidl = Value(Expect(k, 4), "UIDL");
  k.Send(Record(5, {"UIDL=" + uidl, "Alias=web", "Msg=ok"}));
  EXPECT_EQ(StatusOf(Reply()), 200);
  EXPECT_EQ(Value(Expect(k, 5), "FSID"), "2");
  EXPECT_NE(test::ReadFile((leaf / "002.http").string()).find("\r\nFSID=2\r\nError=0\r\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(leaf / "001.http"));
}

TEST_F(HttpServerTest, RejectedAndUnsavedAndUnansweredRequests) {
  // Request.3 fills DoNotSave from the query, so a caller's nosave=1 turns storing off for that
  // request. The 400 ms process time-out keeps the unanswered row short.
  Start(Section("web", "Request.3=DoNotSave=%nosave%\r\nProcessTimeOut=400\r\n"));
  auto& k = Kernel();
  struct Case {
    const char* target;
    uint8_t command;  // 5 accept, 6 reject, 0 no answer
    Lines answer;
    int status;
    const char* body;
    // An accept that is not saved yields the UIDL alone, without FSID or Error. The row without an
    // answer does not use this field.
    Lines note;  // what the other kernels then get, UIDL first
  } cases[] = {
      {"/?Msg=no", 6, {"Msg=Go away"}, 403, "Go away", {"Msg=Go away", "Error=0"}},
      {"/?Msg=no", 6, {}, 403, "<HTML><BODY><B>403 Forbidden</B></BODY></HTML>", {"Error=0"}},
      {"/?nosave=1", 5, {}, 200, "<text>OK</text>", {}},
      {"/?Msg=late", 0, {}, 408, "<HTML><BODY><B>408 Request Timeout</B></BODY></HTML>", {}},
  };
  for (const auto& c : cases) {
    Call(Get(c.target));
    const std::string uidl = Value(Expect(k, 4), "UIDL");
    Lines answer{"UIDL=" + uidl};
    answer.insert(answer.end(), c.answer.begin(), c.answer.end());
    // For command 0 nothing is sent, and the agent answers 408 by itself once ProcessTimeOut has
    // run out.
    if (c.command) k.Send(Record(c.command, answer));
    const std::string reply = Reply();
    EXPECT_EQ(StatusOf(reply), c.status) << c.target;
    EXPECT_EQ(BodyOf(reply), c.body) << c.target;
    if (c.command) {
      Lines note{"UIDL=" + uidl};
      note.insert(note.end(), c.note.begin(), c.note.end());
      EXPECT_EQ(Expect(k, c.command), note) << c.target;
    } else {
      // Answers after the time-out find nothing held.
      for (uint8_t cmd : {5, 6})
        EXPECT_EQ(Command(k, cmd, {"UIDL=" + uidl, "Alias=web", "Msg=x"}),
                  (Lines{"UIDL=" + uidl, "Alias=web", "ErrorDSC=Message do not found (wrong UIDL or TIMEOUT on answer)",
                         "Error=13"}));
    }
  }
  // Covers the whole table at once: neither a rejected, an unsaved nor a timed-out request may
  // leave a file in the store.
  EXPECT_EQ(StoredCount(), 0u);
  // Fetching an unknown UIDL returns the error alone; UserData is not echoed here.
  EXPECT_EQ(Command(k, 4, {"UIDL=nothing", "UserData=u"}), (Lines{"Error=13"}));
}

// What one pass of the agent's I/O loop announces goes out in one send. An
// announcement too long for a kernel record cannot go out: its caller gets
// 408 and the line saying so, and it was never held; the requests read with
// it are announced and answered as ever, and the agent counts each outcome.
TEST_F(HttpServerTest, AnAnnouncementThatCannotGoOutFailsAloneWith408) {
  Start(Section("web", "MaxConnectionPerHost=0\r\n"));
  auto& k = Kernel();
  const std::string body = "Msg=" + std::string(70000, 'b');
  RawHttp large(ports_[0]);
  constexpr int kSmall = 8;
  std::vector<std::unique_ptr<RawHttp>> small;
  for (int i = 0; i < kSmall; ++i) small.push_back(std::make_unique<RawHttp>(ports_[0]));
  // All but the large request's last byte first; then that byte and the
  // small requests together, so that the agent reads them in one pass.
  const std::string post = "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_TRUE(large.Send(post.substr(0, post.size() - 1)));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(large.Send(post.substr(post.size() - 1)));
  for (int i = 0; i < kSmall; ++i) ASSERT_TRUE(small[i]->Send(Get("/?Msg=s" + std::to_string(i))));
  for (int i = 0; i < kSmall; ++i) {
    const Lines note = Expect(k, 4);
    ASSERT_EQ(Value(note, "Msg").substr(0, 1), "s");
    k.Send(Record(5, {"UIDL=" + Value(note, "UIDL"), "Msg=ok " + Value(note, "Msg")}));
  }
  EXPECT_EQ(StatusOf(large.Response()), 408);
  for (int i = 0; i < kSmall; ++i) {
    const std::string reply = small[i]->Response();
    EXPECT_EQ(StatusOf(reply), 200) << i;
    EXPECT_EQ(BodyOf(reply), "ok s" + std::to_string(i));
  }
  const std::string port = std::to_string(ports_[0]);
  // Within a line: the log cuts the long request line before it without its line end.
  const std::string refused = "Request to HTTP server on port " + port +
                              " from host 127.0.0.1 not announced to the kernels: 408";
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& l : LogLines())
      if (l.find(refused) != std::string::npos) return true;
    return false;
  }));
  int held = 0;
  for (const std::string& l : LogLines())
    if (l.rfind("Held request to HTTP server on port " + port, 0) == 0) {
      ++held;
      EXPECT_NE(l.find(" answered 200 after "), std::string::npos) << l;
    }
  EXPECT_EQ(held, kSmall);
  const THTTPServerStats& stats = servers_->Find("web")->Stats();
  EXPECT_EQ(stats.accepted.Get(), uint64_t(kSmall));
  EXPECT_EQ(stats.timedOut.Get() + stats.rejected.Get() + stats.dropped.Get(), 0u);
  EXPECT_EQ(stats.held.load(), 0);
}

// A caller that goes away while its request is held frees it, with or
// without a time-out of the hold, and the line says how the hold ended.
TEST_F(HttpServerTest, ACallerThatGoesAwayFreesItsHeldRequest) {
  Start(Section("web") + Section("patient", "ProcessTimeOut=0\r\n"));
  auto& k = Kernel();
  for (int port : ports_) {
    auto caller = std::make_unique<RawHttp>(port);
    ASSERT_TRUE(caller->Send(Get("/?Msg=bye")));
    const std::string uidl = Value(Expect(k, 4), "UIDL");
    EXPECT_EQ(Command(k, 3, {}), (Lines{"List=" + uidl, "Error=0"}));
    caller.reset();
    const std::string line = "Held request to HTTP server on port " + std::to_string(port) +
                             " from host 127.0.0.1 (path /) caller disconnected after ";
    EXPECT_TRUE(WaitUntil([&] {
      for (const auto& l : LogLines())
        if (l.rfind(line, 0) == 0) return true;
      return false;
    })) << port;
    EXPECT_EQ(Command(k, 3, {}), (Lines{"Error=0"}));
  }
}

TEST_F(HttpServerTest, MethodsParametersAndKeepAlive) {
  // The first agent takes POST only and the second keeps the default GET, so each half of the test
  // has its own port.
  std::string sections = Section("web", "Metod=post\r\n");
  sections += Section("form");
  Start(sections);
  auto& k = Kernel();
  {
    RawHttp h(ports_[0]);
    // Other methods get 405 and reach no kernel; the connection stays usable.
    for (const char* m : {"PUT", "DELETE", "OPTIONS", "TRACE"}) {
      h.Send(std::string(m) + " /?Msg=x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
      EXPECT_EQ(StatusOf(h.Response()), 405) << m;
    }
    // HEAD gets its own connection because a reply to it carries no body whatever its headers say,
    // and reading it must not disturb what follows on h.
    RawHttp head(ports_[0]);
    head.Send("HEAD / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(StatusOf(head.Response()), 405);
    // POST lines: "a=1&b=2" is one parameter named a.
    h.Send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 16\r\n\r\nMsg=Hi\r\nfrom=1&2");
    // The body is 6 + 2 + 8 = 16 bytes. Only the line end separates parameters for this agent, so
    // from keeps "1&2" whole.
    const Lines note = Expect(k, 4);
    EXPECT_EQ(Value(note, "Msg"), "Hi");
    EXPECT_EQ(Value(note, "From"), "1&2");
    k.Send(Record(6, {"UIDL=" + Value(note, "UIDL"), "Msg=no"}));
    const std::string r = h.Response();
    EXPECT_EQ(StatusOf(r), 403);
    EXPECT_EQ(BodyOf(r), "no");
  }
  // With Metod GET, a POST is decoded only as a form.
  for (const auto& [type, expect] : std::vector<std::pair<std::string, std::string>>{
           {"application/x-www-form-urlencoded", "Hi there"}, {"text/plain", ""}}) {
    Call("POST /?from=q HTTP/1.1\r\nHost: a\r\nContent-Type: " + type + "\r\nContent-Length: 12\r\n\r\nMsg=Hi+there",
         ports_[1]);
    const Lines note = Expect(k, 4);
    // An empty expectation stands for a body that was not decoded. No parameter Msg exists then,
    // and the placeholder reaches the kernel as the literal text %Msg%. The from parameter comes
    // from the query in both rows.
    EXPECT_EQ(Value(note, "Msg"), expect == "" ? "%Msg%" : expect) << type;
    EXPECT_EQ(Value(note, "From"), "q");
    k.Send(Record(5, {"UIDL=" + Value(note, "UIDL"), "Msg=ok"}));
    EXPECT_EQ(BodyOf(Reply()), "ok");
  }
}

TEST_F(HttpServerTest, KernelCommands) {
  std::string sections = Section("web", "ProcessTimeOut=0\r\nMaxConnection=3\r\n");
  // The same alias in another case. It adds no entry to the list below, whose second "web" is the
  // client alias, and command 1 goes on reporting the first section's port.
  sections += Section("WEB");
  Start(sections + "[HTTPClientAlias:site]\r\nDefaultURL=http://127.0.0.1:1/\r\n[HTTPClientAlias:web]\r\n");
  auto& k = Kernel();
  EXPECT_EQ(Command(k, 0, {"UserData=7"}), (Lines{"UserData=7", "List=web,site,web", "Error=0"}));
  // A name that is both a server and a client alias answers as the server.
  EXPECT_EQ(Command(k, 1, {"Alias=WEB", "UserData=8"}),
            (Lines{"Alias=web", "HTTP.Server.Method=GET", "HTTP.Server.SLL=0",
                   "HTTP.Server.Port=" + std::to_string(ports_[0]), "HTTP.Server.MaxConnections=3",
                   "HTTP.Server.TimeOut=0", "UserData=8", "Error=0"}));
  EXPECT_EQ(Command(k, 1, {"Alias=none", "UserData=9"}), (Lines{"UserData=9", "Error=10"}));
  EXPECT_EQ(Command(k, 2, {"Alias=none", "UserData=9"}), (Lines{"UserData=9", "Error=10"}));
  // An unknown command is still answered with Error=0 and without UserData, so only the log shows
  // that it was not understood.
  EXPECT_EQ(Command(k, 7, {"UserData=9"}), (Lines{"Error=0"}));
  EXPECT_TRUE(WaitLogged("Неизвестная команда подсистеме HTTP: 7h"));
  // Two held requests are listed in arrival order.
  RawHttp a(ports_[0]), b(ports_[0]);
  a.Send(Get("/?Msg=1"));
  // Waiting for each notification before the next request is sent fixes the arrival order that the
  // list is checked against.
  const std::string first = Value(Expect(k, 4), "UIDL");
  b.Send(Get("/?Msg=2"));
  const std::string second = Value(Expect(k, 4), "UIDL");
  EXPECT_EQ(Command(k, 3, {}), (Lines{"List=" + first + "," + second, "Error=0"}));
  // A record too short to name a command is dropped; a UIDL is matched case-blind.
  k.Send({0x84});
  for (auto& c : std::string(first)) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  k.Send(Record(5, {"UIDL=" + first, "Msg=one"}));
  EXPECT_EQ(BodyOf(a.Response()), "one");
}

TEST_F(HttpServerTest, WithoutAKernelLinkCallersGet408AtOnce) {
  // Here the agents start without a link to kernels at all, which gives 408. A link with no kernel
  // connected to it gives 503 instead, as a later test shows.
  Start(Section("web"), false);
  int code = 0;
  const std::string out =
      Curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:" + std::to_string(ports_[0]) + "/?Msg=x"},
           &code);
  // The body is discarded and -w prints only the status, so the output is exactly these three
  // digits.
  EXPECT_EQ(out, "408");
  EXPECT_EQ(servers_->Holder().Count(), 0u);
}

TEST_F(HttpServerTest, BadCallersAreAnsweredOrClosedAndHoldNothing) {
  // A MaxConnectionPerHost of 0 does not shut callers out: four connections from one address are
  // held at the end of this test, and the fifth is refused by MaxConnection=4.
  Start(Section("web", "MaxConnection=4\r\nMaxConnectionPerHost=0\r\nRequestTimeOut=1500\r\n"));
  auto& k = Kernel();
  const int port = ports_[0];
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"request line", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"header block", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'b') + "\r\n\r\n", 431},
      {"body", "POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(100000, 'c'), 413},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawHttp h(port);
    h.Send(c.request);
    // The body row announces 2000000 bytes but sends 100000, so its 413 has to come from the
    // announced or received size without waiting for the rest.
    EXPECT_EQ(StatusOf(h.Response()), c.status) << c.what;
    // These errors also end the connection, unlike a 405, after which it can be used again.
    EXPECT_TRUE(h.ClosedWithin(5s)) << c.what;
  }
  // A caller sending a byte now and then is cut off when its request time ends.
  {
    RawHttp slow(port);
    const std::string req = Get("/?Msg=slow");
    const auto start = std::chrono::steady_clock::now();
    // The loop stops one byte short, so the request is never complete. At about 300 ms a byte its
    // 42 bytes would take 12.6 s, so a time limit that started anew with each byte would miss the
    // 10 s bound below.
    size_t sent = 0;
    while (!slow.ClosedWithin(300ms) && sent < req.size() - 1) slow.Send(req.substr(sent++, 1));
    const std::string r = slow.Response(5s);
    EXPECT_EQ(StatusOf(r), 408);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  // A caller that goes away while held frees its request.
  {
    RawHttp gone(port);
    gone.Send(Get("/?Msg=bye"));
    // The notification proves that the request is held before the caller hangs up; closing earlier
    // would test a different case.
    const std::string uidl = Value(Expect(k, 4), "UIDL");
    gone.Close();
    EXPECT_TRUE(WaitUntil([&] { return servers_->Holder().Count() == 0; }));
    // An accept that comes after the caller has left finds nothing held and is told so with error
    // 13.
    EXPECT_EQ(Value(Command(k, 5, {"UIDL=" + uidl}), "Error"), "13");
  }
  // Over the connection limit: 503 and a close, the others unharmed.
  std::vector<std::unique_ptr<RawHttp>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawHttp>(port));
    held.back()->Send(Get("/?Msg=" + std::to_string(i)));
    Expect(k, 4);
  }
  // This caller sends nothing. The refusal depends on the connection alone, and the count below
  // shows that it took no slot.
  RawHttp extra(port);
  EXPECT_EQ(StatusOf(extra.Response()), 503);
  EXPECT_TRUE(extra.ClosedWithin(5s));
  EXPECT_EQ(servers_->Holder().Count(), 4u);
  EXPECT_EQ(servers_->Agents()[0]->Connections(), 4);
}

TEST_F(HttpServerTest, ShutdownAnswersEveryHeldRequestAtOnce) {
  // Counted before the agents start, so every thread they add must be gone again at the end.
  const int threadsBefore = ThreadCount();
  std::string sections = Section("web", "ProcessTimeOut=0\r\nMaxConnection=50\r\n");
  // Ten connections from one address go to this agent, more than the five that a caller gets of
  // the default ten slots, so the limit is raised. With ten minutes of process time, only the
  // shutdown can free these requests soon enough.
  sections += Section("two", "ProcessTimeOut=600000\r\nMaxConnectionPerHost=10\r\n");
  Start(sections);
  auto& k = Kernel();
  std::vector<std::unique_ptr<RawHttp>> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(std::make_unique<RawHttp>(ports_[i % 2]));
    // Even numbers go to the first agent and odd ones to the second, ten requests each, so the
    // shutdown has to empty both.
    held.back()->Send(Get("/?Msg=" + std::to_string(i)));
    Expect(k, 4);
  }
  EXPECT_EQ(servers_->Holder().Count(), 20u);
  const auto start = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (auto& h : held) {
    // The replies are read after Stop has returned: each held caller must have been given its 408
    // before its connection was closed.
    EXPECT_EQ(StatusOf(h->Response(5s)), 408);
    EXPECT_TRUE(h->ClosedWithin(5s));
  }
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threadsBefore; })) << ThreadCount() << " > " << threadsBefore;
}

// "Msg=%x0%%x0%&x0=%x1%%x1%&...": each parameter's value holds two
// placeholders of the next, so chained filling would double the text once per
// parameter (2^60 times here from a request of 919 bytes).
std::string DoublingTarget() {
  std::string t = "/?Msg=%x0%%x0%";
  // Format turns %% into one percent sign, so the first round adds "&x0=%x1%%x1%". The last value
  // names x60, which is not a parameter.
  for (int i = 0; i < 60; ++i) t += Format("&x%d=%%x%d%%%%x%d%%", i, i + 1, i + 1);
  return t;
}

TEST_F(HttpServerTest, PlaceholdersAreFilledInOnePassAndCapped) {
  // 40 placeholders of a 30 KB body come to 1.2 MB: past the cap.
  std::string many = "Request.1=Msg=";
  for (int i = 0; i < 40; ++i) many += "%a%";
  std::string sections = Section("web");
  // Section() writes a Request.1 of its own, so this section is put together by hand. Its port
  // still goes into ports_, which keeps the index in step.
  ports_.push_back(FreePort());
  sections += "[HTTPServerAlias:many]\r\nPort=" + std::to_string(ports_.back()) + "\r\n" + many + "\r\n";
  Start(sections);
  auto& k = Kernel();
  const std::string doubling = Get(DoublingTarget());
  EXPECT_LT(doubling.size(), 1000u);
  Call(doubling);
  const Lines note = Expect(k, 4);
  EXPECT_EQ(Value(note, "Msg"), "%x0%%x0%");  // inserted text is not filled again
  k.Send(Record(6, {"UIDL=" + Value(note, "UIDL"), "Msg=no"}));
  EXPECT_EQ(StatusOf(Reply()), 403);

  const std::string body = "a=" + std::string(30000, 'z');
  Call("POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body,
       ports_[1]);
  EXPECT_EQ(StatusOf(Reply()), 413);
  // The text is refused while the template is being filled, before any kernel hears of the
  // request.
  EXPECT_FALSE(k.WaitFor([](const Bytes& b) { return b.size() >= 2 && b[1] == 4; }, 200ms));
  // Found inside a line: the log cuts the long request line before it
  // without its line end.
  const std::string line = "Exception in client thread from HTTP server on port " + std::to_string(ports_[1]) +
                           " from host 127.0.0.1 <MSG=Заполненный шаблон длиннее 1048576 байт>";
  // The log line may be written a little after the caller has its reply, so it is waited for.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& l : LogLines())
      if (l.find(line) != std::string::npos) return true;
    return false;
  }));
}

// Requests answered at once without reaching a kernel, beside ones that do
// reach it: served paths, an endless chunk-size line, the doubling request.
TEST_F(HttpServerTest, RequestsTheAgentDoesNotServeAreAnsweredAtOnce) {
  // Both time-outs are far above the 5 s allowed for a row, so no row can pass because a time-out
  // ended it.
  std::string sections = Section("web", "RequestTimeOut=20000\r\nProcessTimeOut=20000\r\n");
  // An entry without a star matches the exact path, so /form is served and /forms is not; with the
  // star, /api/v1 matches. An agent without Paths serves other pages but still turns down
  // /favicon.ico and /robots.txt, with or without a query.
  sections += Section("paths", "Paths=/form, /api/*\r\n");
  Start(sections);
  auto& k = Kernel();
  struct Case {
    int agent;
    std::string request;
    bool flood;  // then 'a' without end, as one chunk extension
    // Rows with 0 are rejected by the kernel, so the caller sees 403.
    int status;  // 0: announced to the kernels (and rejected by them)
  } cases[] = {
      {0, Get("/favicon.ico"), false, 404},
      {0, Get("/robots.txt?x=1"), false, 404},
      {0, Get("http://web.test/favicon.ico"), false, 404},
      {0, Get("/favicon.ico/"), false, 0},
      {0, Get("/any/page?Msg=1"), false, 0},
      {1, Get("/form?Msg=1"), false, 0},
      {1, Get("/api/v1?Msg=1"), false, 0},
      {1, Get("/forms"), false, 404},
      {1, Get("/favicon.ico"), false, 404},
      {1, Get("/"), false, 404},
      {0, "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=", true, 400},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    RawHttp h(ports_[c.agent]);
    h.Send(c.request);
    // Shared by the two threads: the main one sets it when the reply is in, and the flooding one
    // checks it before each piece.
    std::atomic<bool> done{false};
    std::thread flood;
    if (c.flood)
      flood = std::thread([&] {
        const std::string piece(64 * 1024, 'a');
        // At most 128 pieces of 64 KB, 8 MB in all, so the thread ends even if the agent goes on
        // reading. A failed send ends it sooner.
        for (int i = 0; i < 128 && !done && h.Send(piece); ++i) {
        }
      });
    if (c.status == 0) {
      const Lines note = Expect(k, 4);
      k.Send(Record(6, {"UIDL=" + Value(note, "UIDL"), "Msg=no"}));
    }
    const std::string reply = h.Response(15s);
    done = true;
    // The thread uses h and done by reference, so it must be joined before this pass of the loop
    // ends.
    if (flood.joinable()) flood.join();
    EXPECT_EQ(StatusOf(reply), c.status ? c.status : 403) << c.request.substr(0, 60);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.request.substr(0, 60);
    if (c.status) {
      EXPECT_FALSE(k.WaitFor([](const Bytes& b) { return b.size() >= 2 && b[1] == 4; }, 100ms));
    }
  }
  EXPECT_TRUE(Logged("Path /favicon.ico not served by HTTP server on port " + std::to_string(ports_[0]) +
                     " (host 127.0.0.1): 404"));
  EXPECT_EQ(servers_->Holder().Count(), 0u);
  EXPECT_EQ(StoredCount(), 0u);
}

TEST_F(HttpServerTest, WithNoKernelConnectedCallersGet503AtOnce) {
  Start(Section("web", "ProcessTimeOut=20000\r\n"));
  const std::string url = "http://127.0.0.1:" + std::to_string(ports_[0]) + "/?Msg=x";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", url}), "503");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(Logged("No kernel connected to answer HTTP server on port " + std::to_string(ports_[0]) +
                     " (host 127.0.0.1): 503"));
  // A kernel that comes is asked; once it has gone, nobody is.
  auto& k = Kernel();
  Call(Get("/?Msg=y"));
  k.Send(Record(5, {"UIDL=" + Value(Expect(k, 4), "UIDL"), "Msg=yes"}));
  EXPECT_EQ(BodyOf(Reply()), "yes");
  // A request held when the last kernel leaves is answered 503 at once, not
  // after its ProcessTimeOut: nobody is left to answer it.
  RawHttp held(ports_[0]);
  held.Send(Get("/?Msg=held"));
  Expect(k, 4);
  const auto left = std::chrono::steady_clock::now();
  kernels_.clear();
  EXPECT_EQ(StatusOf(held.Response(15s)), 503);
  EXPECT_LT(std::chrono::steady_clock::now() - left, 5s);
  EXPECT_TRUE(WaitLogged("No kernel left to answer the held request to HTTP server on port " +
                         std::to_string(ports_[0]) + " (host 127.0.0.1): 503"));
  EXPECT_TRUE(WaitUntil([&] { return manager_->KernelCount() == 0; }));
  EXPECT_EQ(Curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", url}), "503");
  EXPECT_EQ(servers_->Holder().Count(), 0u);
}

TEST_F(HttpServerTest, AgentsAreFencedByAddressAndPerCaller) {
  std::string sections = Section("fenced", "IP=127.0.0.2\r\nAllow=127.0.0.3, 10.0.0.0/8\r\n");
  sections += Section("open", "ProcessTimeOut=20000\r\n");  // MaxConnection 10, 5 per caller
  Start(sections);
  auto& k = Kernel();
  // Listening on 127.0.0.2 only; a caller outside Allow is closed unanswered.
  EXPECT_FALSE(RawHttp(ports_[0], "127.0.0.1").Connected());
  {
    // The second argument is the address connected to and the third the one the caller comes from.
    // Different loopback addresses thus pass for different hosts on one machine.
    RawHttp outside(ports_[0], "127.0.0.2", "127.0.0.4");
    // The connection itself succeeds: Allow is checked once the caller is connected, so the
    // refusal shows as a close without a single byte.
    ASSERT_TRUE(outside.Connected());
    outside.Send(Get("/?Msg=out"));
    EXPECT_TRUE(outside.ClosedWithin(5s));
    EXPECT_EQ(outside.Response(1s), "");
    EXPECT_TRUE(WaitLogged("Exception in server thread from HTTP server on port " + std::to_string(ports_[0]) +
                           " <MSG=host 127.0.0.4 not in Allow, refused>"));
    RawHttp inside(ports_[0], "127.0.0.2", "127.0.0.3");
    inside.Send(Get("/?Msg=in"));
    const Lines note = Expect(k, 4);
    EXPECT_EQ(Value(note, "Msg"), "in");
    k.Send(Record(5, {"UIDL=" + Value(note, "UIDL"), "Msg=ok"}));
    EXPECT_EQ(BodyOf(inside.Response()), "ok");
  }
  // Ten idle sockets of one caller take half the slots; another caller is served.
  std::vector<std::unique_ptr<RawHttp>> idle;
  int refused = 0;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<RawHttp>(ports_[1]));
    // The first five sockets stay open and idle. From the sixth on, the caller has used up its
    // share and each socket gets 503 and a close, which makes five refusals.
    if (i >= 5) {
      EXPECT_EQ(StatusOf(idle.back()->Response()), 503);
      refused += idle.back()->ClosedWithin(5s);
    }
  }
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(servers_->Agents()[1]->Connections(), 5);
  // Another address has a share of its own, and five of the ten slots are still free for it.
  RawHttp other(ports_[1], "127.0.0.1", "127.0.0.5");
  other.Send(Get("/?Msg=other"));
  k.Send(Record(5, {"UIDL=" + Value(Expect(k, 4), "UIDL"), "Msg=served"}));
  EXPECT_EQ(BodyOf(other.Response()), "served");
}

TEST_F(HttpServerTest, BadFenceSettingsFailTheStart) {
  // Allow takes addresses and ranges but no host names, and 300 is too large for a part of an IPv4
  // address. Either mistake stops the start, so no agent runs with a fence other than the one
  // configured.
  for (const char* extra : {"Allow=127.0.0.1, host.example\r\n", "IP=300.1.1.1\r\n"})
    EXPECT_THROW(Start(Section("bad", extra)), Exception) << extra;
}

// A failure inside the agent answers 500 without its text (here the store's
// folder, a path of this machine); the text goes to the log.
TEST_F(HttpServerTest, Status500CarriesNoErrorText) {
  Start(Section("web"));
  auto& k = Kernel();
  // A file now stands where the store folder was, so saving the accepted request fails inside the
  // agent after the kernel has answered.
  fs::remove_all(dir_.Path() / "store");
  WriteFile(dir_.Slash() + "store", "not a folder");
  Call(Get("/?Msg=x"));
  k.Send(Record(5, {"UIDL=" + Value(Expect(k, 4), "UIDL"), "Msg=ok"}));
  const std::string reply = Reply();
  EXPECT_EQ(StatusOf(reply), 500);
  EXPECT_EQ(reply.find(dir_.Slash()), std::string::npos) << reply;
  EXPECT_EQ(BodyOf(reply), "<HTML><BODY><B>500 Internal Server Error</B></BODY></HTML>");
  const std::string start = "Exception in client thread from HTTP server on port " + std::to_string(ports_[0]);
  bool logged = false;
  // The line must begin with the agent's port and name the store path, which ties the logged text
  // to this very failure.
  for (const auto& l : LogLines())
    logged = logged || (l.rfind(start, 0) == 0 && l.find(dir_.Slash() + "store") != std::string::npos);
  EXPECT_TRUE(logged);
}

// The charset as HTTP libraries read it (Debian's python3-requests).
TEST_F(HttpServerTest, PythonRequestsReadsTheCharset) {
  Start(Section("web"));
  auto& k = Kernel();
  const char script[] =
      "import sys, requests\n"
      "r = requests.get(sys.argv[1])\n"
      "sys.stdout.buffer.write(('%d %s|' % (r.status_code, r.encoding)).encode() + r.text.encode('utf-8'))\n";
  std::string out;
  // The script waits for its reply, so it runs beside the test while the kernel answers. The
  // variable out is read only after the join.
  std::thread caller([&] {
    ChildProcess p("/usr/bin/python3", {"-c", script, "http://127.0.0.1:" + std::to_string(ports_[0]) + "/?Msg=x"});
    p.Wait(30s);
    out = p.Output();
  });
  k.Send(Record(5, {"UIDL=" + Value(Expect(k, 4), "UIDL"), "Msg=Привет №1"}));
  caller.join();
  // The literal is split before the 1 because a hex escape takes in every hex digit that follows:
  // \x961 would be read as one character.
  EXPECT_EQ(out, "200 windows-1251|\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x84\x96" "1");
}

// TLS with a certificate chain made here, the key locked by a password.
class HttpTlsServerTest : public HttpServerTest {
 protected:
  void SetUp() override {
    HttpServerTest::SetUp();
    // The certificates go into the test's folder, which the base set-up prepares first. If they
    // cannot be made, this fatal check keeps the test body from running.
    ASSERT_TRUE(MakeCertificates(dir_.Slash()));
  }
  std::string Tls(const std::string& password, const std::string& method = "SSL3") {
    const std::string d = dir_.Slash();
    return "UseSSL=1\r\nSSLKeyFile=" + d + "server.key\r\nSSLCertFile=" + d + "server.pem\r\nSSLRootCertFile=" + d +
           "ca.pem\r\nSSLPassword=" + password + "\r\nSSLMethod=" + method + "\r\n";
  }
};

TEST_F(HttpTlsServerTest, CurlVerifiesTheChainAndIsAnswered) {
  Start(Section("secure", Tls("s3cret")));
  auto& k = Kernel();
  std::string out;
  std::thread caller([&] {
    // curl trusts only the CA made for this test, so an answer proves that the agent's chain
    // verifies. The -w text puts the status behind the body.
    out = Curl({"-s", "--cacert", dir_.Slash() + "ca.pem", "-w", " %{http_code}",
                "https://127.0.0.1:" + std::to_string(ports_[0]) + "/?Msg=tls"});
  });
  const Lines note = Expect(k, 4);
  EXPECT_EQ(Value(note, "Msg"), "tls");
  k.Send(Record(5, {"UIDL=" + Value(note, "UIDL"), "Msg=secret ok"}));
  caller.join();
  EXPECT_EQ(out, "secret ok 200");
  EXPECT_TRUE(Logged("Password requested for HTTP server on port " + std::to_string(ports_[0])));
  // The log may say that the password was asked for, but no line of it may contain the password.
  for (const auto& l : LogLines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  // Plain HTTP on the TLS port gets nowhere.
  int code = 0;
  Curl({"-s", "-m", "5", "http://127.0.0.1:" + std::to_string(ports_[0]) + "/?Msg=plain"}, &code);
  // Any failure code will do, whether the agent closes the connection or curl gives up after its 5
  // seconds.
  EXPECT_NE(code, 0);
  EXPECT_EQ(servers_->Holder().Count(), 0u);
}

TEST_F(HttpTlsServerTest, WrongKeyPasswordFailsTheStart) {
  // The key is opened during the start, so a wrong password shows at once and not at the first
  // caller's handshake.
  EXPECT_THROW(Start(Section("secure", Tls("wrong"))), Exception);
}

}  // namespace
}  // namespace fsrv::test

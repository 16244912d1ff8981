// Client agents against a real nginx (HTTP and HTTPS with a test CA), driven
// by a real kernel over TCP.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "tests/http/http_fixture.h"
#include "tests/http/nginx_peer.h"

namespace fsrv::test {
namespace {

// Runs client agents end to end: a test writes their sections as text, hands them to Start and
// sends code 2 records through a kernel client. The agent's result comes back as another code 2
// record, and the tests compare its keys, and in places the stored file and the log, with what the
// site answered. Answers come from the nginx locations below, from BigAnswerSite where the size
// matters, and a SilentPort stands in where the request has to time out. The fixture starts nginx
// before a test calls Start, because the sections carry its URLs.
const char kLocations[] =
    "  location = /ok { return 200 '<?xml version=\"1.0\"?><answer code=\"7\"><status>ok</status>"
    "<id>42</id><data><x>1</x></data></answer>'; }\n"
    "  location = /created { return 201 '<answer><status>ok</status></answer>'; }\n"
    "  location = /missing { return 404; }\n"
    "  location = /text { return 200 'plain words'; }\n"
    "  location = /echo { echo_read_request_body; echo \"$request_method $content_type $http_accept\"; "
    "echo $request_body; }\n";

// A site that answers every request with a body of `size` bytes, declared
// by Content-Length or sent in chunks without a declared length.
class BigAnswerSite {
 public:
  // The thread starts in the body, after all members are initialised, because Run reads fd_ and
  // stop_ at once.
  BigAnswerSite() : fd_(ListenLoopback(port_)) {
    thread_ = std::thread([this] { Run(); });
  }
  // The order matters: Run has to see stop_ and end before fd_ is closed, or it could poll a
  // descriptor that is closed or already reused.
  ~BigAnswerSite() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Serves one connection at a time, from accept to close; a caller arriving meanwhile waits in
  // the listen queue.
  void Run() {
    while (!stop_) {
      // Waits at most 50 ms per round, so an idle site looks at stop_ again; a bare accept would
      // block and hang the join in the destructor.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      // TCP may deliver the header in pieces, so reading goes on until the blank line has arrived.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      // "GET /<mode>/<size> ..."
      const bool chunked = request.find(" /chunked/") != std::string::npos;
      // Takes the number after the second slash. In "GET /chunked/65536 HTTP/1.1" the slashes are
      // at 4 and 12, so the text from 13 on is parsed, and stoul stops at the space after 65536.
      const size_t size = std::stoul(request.substr(request.find('/', request.find('/') + 1) + 1));
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(size) + "\r\n\r\n";
      bool ok = Write(c, head);
      const std::string piece(64 * 1024, 'x');
      // The body goes out in pieces of 65536 bytes: a size of 65536 takes one piece, 4 << 20 takes
      // 64. A failed send, as when the client has given up on the answer, ends the loop early.
      for (size_t sent = 0; ok && sent < size && !stop_; sent += piece.size())
        ok = Write(c, chunked ? Format("%zx\r\n", piece.size()) + piece + "\r\n" : piece);
      // The chunk of size zero marks the end of a chunked body; without it the client would take
      // the answer as cut short.
      if (ok && chunked) Write(c, "0\r\n\r\n");
      ::close(c);
    }
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the whole test process. A partial send counts as a failure too.
  static bool Write(int fd, const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  }
  // Has to stay declared before fd_: members are initialised in declaration order, so the 0 is in
  // place before ListenLoopback(port_) runs and cannot overwrite the port that Url needs.
  int port_ = 0;
  int fd_;
  // Atomic because the destructor sets it on the test's thread while Run reads it on its own.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HttpClientTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    // The certificates come before nginx, which is given their folder when it is constructed.
    ASSERT_TRUE(MakeCertificates(dir_.Slash()));
    fs::create_directories(dir_.Path() / "nginx");
    nginx_ = std::make_unique<NginxPeer>(dir_.Slash() + "nginx/", kLocations, dir_.Slash());
    ASSERT_TRUE(nginx_->Ready());
  }
  // Stops the agents while nginx still runs, so that no request loses its server halfway. A test
  // may have called Stop itself; a second call only resets empty pointers.
  void TearDown() override {
    Stop();
    nginx_.reset();
  }
  // Each line in `extra` must end with CRLF, because tests join several sections by plain
  // concatenation and the next header has to start a new line.
  static std::string Client(const std::string& alias, const std::string& url, const std::string& extra) {
    return "[HTTPClientAlias:" + alias + "]\r\nDefaultURL=" + url + "\r\n" + extra;
  }
  // Makes an agent trust the test CA. Leaving it out is what sets the "untrusted" case apart from
  // "tls".
  std::string Ca() const { return "SSLRootCertFile=" + dir_.Slash() + "ca.pem\r\n"; }

  std::unique_ptr<NginxPeer> nginx_;
};

// Each result pair reads source->key. For /ok the status is "ok", so the first list applies: the
// literal 0 goes to Error, the id element gives Id=42, the code attribute gives Code=7 and the
// HTTP status gives Status=200, in that order. Any other status text gives Error=1.
const char kRules[] =
    "Response.ResponseCodeOK=200\r\n"
    "Response.Condition.1.Value=xml.answer.status in (ok, \"all fine\")\r\n"
    "Response.Condition.1.Result=0->Error,xml.answer.id->Id,xml.answer[code]->Code,rsp.code->Status\r\n"
    "Response.Condition.1.else.Result=1->Error,no status->ErrorDSC\r\n";

TEST_F(HttpClientTest, SendFillsTheRequestRunsTheRulesStoresAndNotifies) {
  Start(Client("site", nginx_->Http("/ok?id=%id%&u=%UserData%"), std::string("DefaultMethod=GET\r\n") + kRules));
  auto& k = Kernel();
  auto& other = Kernel();
  // The alias is sent in capitals while the section says "site": the lookup ignores case, the
  // notification uses the section's spelling, and the stored IN DATA keeps what was sent.
  k.Send(Record(2, {"Alias=SITE", "UserData=u1", "id=42"}));
  const Lines note = Expect(other, 2);
  const std::string fsid = Value(note, "FSID");
  EXPECT_EQ(note, (Lines{"Error=0", "Id=42", "Code=7", "Status=200", "Alias=site", "UserData=u1", "FSID=" + fsid}));
  // Both kernels get the same notification, the one that sent the command and the one that did
  // not.
  EXPECT_EQ(Expect(k, 2), note);
  EXPECT_EQ(StoreFile(fsid),
            "---IN DATA---\r\nAlias=SITE\r\nUserData=u1\r\nid=42\r\n---OUT DATA---\r\nError=0\r\nId=42\r\nCode=7\r\n"
            "Status=200\r\nAlias=site\r\nUserData=u1\r\nFSID=" + fsid + "\r\n---HTTP ANSWER---\r\n"
            "<?xml version=\"1.0\"?><answer code=\"7\"><status>ok</status><id>42</id><data><x>1</x></data></answer>\r\n");
  EXPECT_TRUE(Logged("Get node \"answer.status\" = \"ok\""));
  EXPECT_TRUE(Logged("Get node \"answer[code]\" = \"7\""));
  // Information comes later as notification 1.
  k.Send(Record(1, {"Alias=site", "UserData=i"}));
  // The URL is reported as the template, with its placeholders unfilled, and the time-out as 5000
  // although the section sets none.
  EXPECT_EQ(Expect(k, 1), (Lines{"Alias=site", "UserData=i", "HTTP.Client.Method=GET",
                                 "HTTP.Client.DefaultURL=" + nginx_->Http("/ok?id=%id%&u=%UserData%"),
                                 "HTTP.Client.DefaultTimeOut=5000"}));
}

// The store's rule for a taken identifier: the stored exchange never goes
// over what took its name (a folder here, which the store hands out as free);
// it is written under the next identifier, which it and the notification name.
TEST_F(HttpClientTest, AStoredExchangePassesOverATakenIdentifier) {
  const fs::path leaf = dir_.Path() / "store/0/000/000";
  fs::create_directories(leaf / "001.http");
  Start(Client("site", nginx_->Http("/ok?id=%id%"), std::string("DefaultMethod=GET\r\n") + kRules));
  auto& k = Kernel();
  k.Send(Record(2, {"Alias=site", "UserData=u1", "id=42"}));
  const Lines note = Expect(k, 2);
  EXPECT_EQ(Value(note, "FSID"), "2");
  const std::string stored = test::ReadFile((leaf / "002.http").string());
  EXPECT_NE(stored.find("\r\nFSID=2\r\n---HTTP ANSWER---"), std::string::npos) << stored;
  EXPECT_TRUE(fs::is_directory(leaf / "001.http"));
}

TEST_F(HttpClientTest, PostBodyFromTheTemplateInUtf8) {
  // The section says get, yet nginx echoes POST below: an agent with a Request template sends its
  // text as a POST body.
  Start(Client("post", nginx_->Http("/echo"),
               "DefaultMethod=get\r\nRequest.Accept=text/xml\r\nRequest.1=msg=%Msg%&id=%id%\r\n"
               "Response.Condition.1.Value=rsp.code in (200)\r\nResponse.Condition.1.Result=0->Error\r\n"));
  auto& k = Kernel();
  // The three bytes are Windows-1251 letters, which become six bytes of UTF-8 in the request, and
  // the escape \0x0A becomes a real line feed.
  k.Send(Record(2, {"Alias=post", "Msg=\xCF\xF0\xE8\\0x0Aend", "id=5"}));
  const Lines note = Expect(k, 2);
  EXPECT_EQ(Value(note, "Error"), "0");
  const std::string stored = StoreFile(Value(note, "FSID"));
  EXPECT_NE(stored.find("---HTTP REQUEST---\r\nmsg=\xD0\x9F\xD1\x80\xD0\xB8\nend&id=5\r\n\r\n---HTTP ANSWER---\r\n"
                        "POST application/x-www-form-urlencoded text/xml\nmsg=\xD0\x9F\xD1\x80\xD0\xB8\nend&id=5\n"),
            std::string::npos)
      << stored;
}

TEST_F(HttpClientTest, FailuresEndAsError8Or9AndStoreNothing) {
  SilentPort silent;
  const std::string rules = "Response.Condition.1.Value=rsp.code in (200)\r\nResponse.Condition.1.Result="
                            "0->Error,xml.answer.status->S\r\n";
  Start(Client("created", nginx_->Http("/created"), "DefaultMethod=GET\r\nResponse.ResponseCodeOK=200\r\n" + rules) +
        Client("missing", nginx_->Http("/missing"), "DefaultMethod=GET\r\n" + rules) +
        Client("text", nginx_->Http("/text"), "DefaultMethod=GET\r\n" + rules) +
        Client("silent", "http://127.0.0.1:" + std::to_string(silent.Port()) + "/", "DefaultTimeout=700\r\n" + rules) +
        Client("tls", nginx_->Https("/ok"), "DefaultMethod=GET\r\n" + Ca() + rules) +
        Client("untrusted", nginx_->Https("/ok"), "DefaultMethod=GET\r\n" + rules) +
        Client("norules", nginx_->Http("/ok"), "DefaultMethod=GET\r\n"));
  auto& k = Kernel();
  // An empty `error` or `s` expects the key to be missing or empty; without any rules the
  // notification carries no Error at all.
  struct Case {
    const char* alias;
    const char* error;
    const char* description;  // the start of ErrorDSC
    const char* s;
  } cases[] = {
      {"created", "8", "Fail Request from HTTP server with code 201", ""},
      {"missing", "9", "exception while send MSG <HTTP/1.1 404 Not Found>", ""},
      {"text", "0", "", ""},  // not XML: status rules still work
      {"silent", "9", "exception while send MSG <", ""},
      {"tls", "0", "", "ok"},
      {"untrusted", "9", "exception while send MSG <SSL certificate problem", ""},
      {"norules", "", "", ""},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    k.Send(Record(2, {"Alias=" + std::string(c.alias), "UserData=" + std::string(c.alias), "DoNotSave=1"}));
    const Lines note = Expect(k, 2);
    EXPECT_EQ(Value(note, "Error"), c.error) << c.alias;
    // Compares only the beginning, as the rest of a message can vary; an empty description matches
    // any text.
    EXPECT_EQ(Value(note, "ErrorDSC").rfind(c.description, 0), 0u) << c.alias << ": " << Value(note, "ErrorDSC");
    EXPECT_EQ(Value(note, "S"), c.s) << c.alias;
    EXPECT_EQ(Value(note, "UserData"), c.alias);
    EXPECT_EQ(Value(note, "FSID"), "");
    // With DefaultTimeout=700 the failure is due after about 0.7 s. The bound of 3 s also lies
    // below the default of 5000 ms, so it shows that the section's own value is used.
    if (std::string(c.alias) == "silent") {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
  }
  // Every command above carries DoNotSave=1, so the successful cases leave no file either.
  EXPECT_EQ(StoredCount(), 0u);
}

// An answer past the agent's limit fails the send with 9 instead of being
// kept whole, whether its length is declared or not.
TEST_F(HttpClientTest, AnswersOverTheLimitFailTheSend) {
  BigAnswerSite site;
  const std::string get = "DefaultMethod=GET\r\nResponse.Condition.1.Value=rsp.code in (200)\r\n"
                          "Response.Condition.1.Result=0->Error\r\n";
  Start(Client("small", site.Url("/%mode%/%size%"), get + "Response.MaxSize=65536\r\n") +
        Client("default", site.Url("/%mode%/%size%"), get));
  auto& k = Kernel();
  // The limit is inclusive and counts the body without chunk framing: 65536 bytes pass both ways,
  // 65537 fail. Without Response.MaxSize it is 4194304, which is 4 << 20.
  struct Case {
    const char* alias;
    const char* mode;
    size_t size;
    const char* error;
    std::string description;
  } cases[] = {
      {"small", "length", 65536, "0", ""},
      {"small", "length", 65537, "9", "exception while send MSG <response over 65536 bytes>"},
      {"small", "chunked", 65536, "0", ""},
      {"small", "chunked", 2 << 20, "9", "exception while send MSG <response over 65536 bytes>"},
      {"default", "chunked", 4 << 20, "0", ""},
      {"default", "length", 64 << 20, "9", "exception while send MSG <response over 4194304 bytes>"},
      {"default", "chunked", 64 << 20, "9", "exception while send MSG <response over 4194304 bytes>"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.alias) + " " + c.mode + " " + std::to_string(c.size);
    k.Send(Record(2, {"Alias=" + std::string(c.alias), "mode=" + std::string(c.mode), "size=" + std::to_string(c.size),
                      "DoNotSave=1"}));
    const Lines note = Expect(k, 2, 30s);
    EXPECT_EQ(Value(note, "Error"), c.error) << what;
    EXPECT_EQ(Value(note, "ErrorDSC"), c.description) << what;
  }
  EXPECT_TRUE(Logged("Response to HTTP client small refused <MSG=response over 65536 bytes>"));
}

// Values are filled into the template once: a command whose values name
// each other cannot double the request; a request past 1 MiB is not sent.
TEST_F(HttpClientTest, PlaceholdersAreFilledInOnePassAndCapped) {
  std::string many = "Request.1=m=";
  for (int i = 0; i < 40; ++i) many += "%Msg%";
  Start(Client("echo", nginx_->Http("/echo"),
               "Request.1=msg=%Msg%\r\nResponse.Condition.1.Value=rsp.code in (200)\r\n"
               "Response.Condition.1.Result=0->Error\r\n") +
        Client("many", nginx_->Http("/echo"), many + "\r\n"));
  auto& k = Kernel();
  Lines doubling{"Alias=echo", "Msg=%x0%%x0%"};
  // A doubled percent sign prints one, so i = 0 gives "x0=%x1%%x1%". Filling inserted text again
  // would double the request with each key.
  for (int i = 0; i < 60; ++i) doubling.push_back(Format("x%d=%%x%d%%%%x%d%%", i, i + 1, i + 1));
  k.Send(Record(2, doubling));
  const Lines note = Expect(k, 2);
  EXPECT_EQ(Value(note, "Error"), "0");
  EXPECT_NE(StoreFile(Value(note, "FSID")).find("---HTTP REQUEST---\r\nmsg=%x0%%x0%\r\n"), std::string::npos);

  // 40 placeholders of 30000 bytes make 1200000, above the cap of 1048576. The notification has no
  // FSID, though the command does not ask to skip saving.
  k.Send(Record(2, {"Alias=many", "Msg=" + std::string(30000, 'z'), "UserData=big"}));
  const Lines big = Expect(k, 2);
  EXPECT_EQ(big, (Lines{"Error=9", "ErrorDSC=exception while send MSG <Заполненный шаблон длиннее 1048576 байт>",
                        "Alias=many", "UserData=big"}));
  EXPECT_TRUE(Logged("Request of HTTP client many not sent <MSG=Заполненный шаблон длиннее 1048576 байт>"));
}

TEST_F(HttpClientTest, StopEndsTheAgentThreadsWithTasksQueued) {
  SilentPort silent;
  // Counted before Start, so that the agents' threads are not part of the number to return to.
  const int before = ThreadCount();
  Start(Client("slow", "http://127.0.0.1:" + std::to_string(silent.Port()) + "/", "DefaultTimeout=300\r\n"));
  auto& k = Kernel();
  for (int i = 0; i < 5; ++i) k.Send(Record(2, {"Alias=slow"}));
  // One result shows that the agent is at work; the remaining tasks may still be waiting when Stop
  // is called.
  Expect(k, 2);
  const auto start = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; }));
}

}  // namespace
}  // namespace fsrv::test

// The console against the whole server started on loopback, through libcurl
// as a browser or a script would call it.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "console/message_wave.h"
#include "store/file_manager.h"
#include "tests/support/log_file.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace fsrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::ChildProcess;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Each Console test runs a real server process in a temporary folder and judges it by its HTTP
// answers, its log files and the files in its store. Start writes the settings, launches the
// server and waits until the console listens; LogIn then fills the cookie and token that Get and
// Change send, so the order is Start, LogIn, calls. Call is the one libcurl request under them
// all, and TearDown ends the server and checks its exit. This password is the secret of user
// admin: Start stores its hash in the settings, and the log-ins send it as it stands.
const char kPassword[] = "correct horse battery staple";

struct TAnswer {
  long status = 0;  // 0: no answer at all
  std::string headers;
  std::string body;
  // Searches a lower-case copy of the headers but cuts the value from the original, which works
  // because lowering keeps every position. The leading line break and the colon tie the match to a
  // whole name, so "Length" does not find "Content-Length". The first match wins, and a missing
  // header gives an empty string.
  std::string Header(const std::string& name) const {
    std::string lower = headers;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string key = name;
    for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\n" + key + ":");
    if (at == std::string::npos) return {};
    // The 3 is the two characters of the line break plus the colon; blanks after it are skipped.
    const size_t from = headers.find_first_not_of(' ', at + key.size() + 3);
    return headers.substr(from, headers.find("\r\n", from) - from);
  }
  // With exceptions off, a body that is not JSON, such as the empty one of a HEAD, gives a
  // discarded value. On it is_object() and contains() are false, so a test fails by its
  // expectation and not by a parse error.
  json Json() const { return json::parse(body, nullptr, false); }
};

// libcurl's callback for both body and headers. The data has no terminating zero, so its length is
// passed on. Returning anything other than size * n would make libcurl abort the transfer.
size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request; `headers` as "Name: value".
TAnswer Call(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
             const std::string* body = nullptr) {
  // Status stays 0 unless the whole exchange succeeds, which is how callers recognise a dropped
  // connection.
  TAnswer a;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // An empty "Expect:" removes the header libcurl may add for larger bodies; with it, libcurl
  // would hold the body back while waiting for a 100 answer.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the word sent as the method. Without NOBODY libcurl would
  // go on waiting for the body that a HEAD answer announces but never sends.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);  // the test's own self-signed certificate
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  // libcurl keeps the pointer and does not copy the bytes, so the body must live until the
  // transfer is over. The explicit size lets it hold zero bytes, as the raw uploads do. The custom
  // method above still replaces POST, so PUT, DELETE and even GET can carry a body.
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  // Puts a line break before the first line too, so that each line starts after one, as Header
  // expects.
  a.headers = "\r\n" + a.headers;
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return a;
}

// Makes the string that User.admin holds in the settings. The lowest cost limits keep the hashing
// short. The salt is random and part of the result, so two calls with one password give different
// strings, and both verify.
std::string HashOf(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  // sodium_init returns 1 when the library is already initialised, as on a second call in the same
  // process, so only a negative value is a failure.
  EXPECT_EQ(sodium_init() >= 0, true);
  EXPECT_EQ(
      crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN),
      0);
  return out;
}

// A mono 16-bit PCM WAV file of `ms` milliseconds at `rate`.
std::string PcmWave(uint32_t rate, uint32_t ms) {
  // The product rate * ms is 32-bit and must stay below 2^32. For 16000 Hz and 1000 ms it gives
  // 16000 samples and 32000 data bytes; the longest use here, 13000 ms, reaches 208000000.
  const uint32_t samples = rate * ms / 1000, data = samples * 2;
  std::string w = "RIFF";
  // WAV numbers are little-endian: the lowest byte goes first, whatever the byte order of the
  // machine.
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) w += char(v >> (8 * i));
  };
  auto put16 = [&](uint16_t v) {
    w += char(v);
    w += char(v >> 8);
  };
  // The RIFF size leaves out its own 8-byte start: the head is 44 bytes, so 36 of them count, plus
  // the data.
  put32(36 + data);
  w += "WAVEfmt ";
  // The format chunk is 16 bytes long: PCM (1), one channel, the rate, bytes per second (rate *
  // 2), bytes per sample frame (2) and bits per sample (16). The rate and the two values derived
  // from it must agree.
  put32(16);
  put16(1);
  put16(1);
  put32(rate);
  put32(rate * 2);
  put16(2);
  put16(16);
  w += "data";
  put32(data);
  // A square wave: 20 samples at -8000, then 20 at 8000, and so on. At 16000 Hz a period of 40
  // samples is a 400 Hz tone.
  for (uint32_t i = 0; i < samples; ++i) put16(uint16_t(int16_t(8000 * ((i / 20) % 2 ? 1 : -1))));
  return w;
}

// The server in a program folder of its own, with the console on.
class Console : public ::testing::Test {
 protected:
  // Fills the folder, starts the server and returns once the console listens. The text in
  // consoleLines lands at the end of the settings, directly in the [WEB_CONSOLE] section, and may
  // open further sections of its own. A fatal assertion in here leaves only this method, not the
  // test that called it.
  void Start(const std::string& consoleLines, bool waitRunning = true) {
    // Files missing from the build folder are skipped without a word; a missing server program
    // shows up later, when it fails to run.
    for (const char* f : {"FileServer.bin", "srv_ZELO_TPKT_Transport.so", "LogClient.so"})
      if (fs::exists(fs::path(FS_BIN_DIR) / f)) fs::copy_file(fs::path(FS_BIN_DIR) / f, dir.Path() / f);
    // The two variables set below name this empty folder and a systemctl path that nothing here
    // creates. The child process inherits them, so they must be set before it starts.
    fs::create_directory(dir.Path() / "units");
    ::setenv("FILESERVER_SYSTEMCTL", (dir.Slash() + "no-systemctl").c_str(), 1);
    ::setenv("FILESERVER_UNIT_DIR", (dir.Slash() + "units").c_str(), 1);
    ::unsetenv("NOTIFY_SOCKET");
    const std::string hash = HashOf(kPassword);
    // A port found free can be taken by another test's connection before the
    // server binds it: then the start is tried again on other ports.
    for (int attempt = 1;; ++attempt) {
      // Chosen anew on each attempt and kept in the member, since Url builds every address from
      // it.
      port = test::FreePort();
      WriteFile(dir.Slash() + "FileServer.ini",
                "[KERN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(test::FreePort()) +
                    "\r\n[ADMIN_CONTROL_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(test::FreePort()) +
                    "\r\n[ADMIN_DATA_POINT]\r\nIP=127.0.0.1\r\nPort=" + std::to_string(test::FreePort()) +
                    "\r\n[FILESERVER]\r\nRootDir=store\r\n[WEB_CONSOLE]\r\nPort=" + std::to_string(port) +
                    "\r\nUser.admin=" + hash + "\r\n" + consoleLines);
      server = std::make_unique<ChildProcess>(dir.Slash() + "FileServer.bin", std::vector<std::string>{"RUN"});
      // For a start that is meant to fail: the caller waits for the exit itself, and neither the
      // running message nor the log is looked at.
      if (!waitRunning) return;
      ASSERT_TRUE(server->WaitFor("Running as application - OK", 20s)) << server->Output();
      // Waits for whichever comes first, a port that was taken or a console that listens. The log
      // does not say here which of the four ports was lost, so a new attempt replaces them all.
      bool taken = false;
      ASSERT_TRUE(test::WaitUntil([&] {
        const std::string log = LogText();
        taken = log.find("Address already in use") != std::string::npos;
        return taken || log.find("Web console listening") != std::string::npos;
      })) << LogText();
      // The third attempt is the last, even if a port was taken again; the assertion after the
      // loop then decides.
      if (!taken || attempt == 3) break;
      // The old process must have ended before its logs are removed. Without the removal, the next
      // attempt would find the old "Address already in use" in the same hour's file and count as
      // failed too.
      server->Signal(SIGINT);
      server->Wait(30s);
      server.reset();
      fs::remove_all(dir.Path() / "Logs");
    }
    ASSERT_NE(LogText().find("Web console listening"), std::string::npos) << LogText();
  }
  // Runs after each test and makes an orderly stop part of it: after SIGINT the server must exit
  // by itself with code 0, not die from the signal. A test that has already dealt with the exit
  // resets `server`, and then nothing is checked here.
  void TearDown() override {
    if (!server) return;
    server->Signal(SIGINT);
    const int status = server->Wait(30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server->Output();
  }

  std::string Url(const std::string& path) const { return scheme + "://127.0.0.1:" + std::to_string(port) + path; }

  // The current hour's log file (`tag` empty: the main one).
  std::string LogText(const std::string& tag = "") const { return test::HourLogText(dir.Slash(), tag); }

  // Logs in; the cookie and token of the session.
  void LogIn() {
    // Sends the right password and keeps what later calls need as ready header lines. Of
    // Set-Cookie only the part before the first semicolon goes back, since the attributes after it
    // are for the browser. If the log-in fails, cookie and token keep their former values.
    const std::string body = json{{"user", "admin"}, {"password", kPassword}}.dump();
    const TAnswer a = Call("POST", Url("/api/login"), {"Content-Type: application/json"}, &body);
    ASSERT_EQ(a.status, 200) << a.body;
    const std::string set = a.Header("Set-Cookie");
    cookie = "Cookie: " + set.substr(0, set.find(';'));
    token = "X-Console-Token: " + a.Json()["token"].get<std::string>();
  }
  // Takes the headers by value in order to add to them. The cookie goes along even before LogIn,
  // when it is a name no session has; the token only once there is one.
  TAnswer Get(const std::string& path, std::vector<std::string> headers = {}) {
    headers.push_back(cookie);
    if (!token.empty()) headers.push_back(token);
    return Call("GET", Url(path), headers);
  }
  // For calls that alter something: both cookie and token are sent, so LogIn must have run. The
  // body is passed even when empty, so the request then announces a length of 0.
  TAnswer Change(const std::string& method, const std::string& path, const std::string& body = "") {
    return Call(method, Url(path), {cookie, token}, &body);
  }

  // Declared before `server`: members are destroyed in reverse order, so the process object goes
  // before the folder the process runs in.
  TempDir dir;
  // Null until Start, and again after a test has waited for the exit itself; TearDown goes by
  // that.
  std::unique_ptr<ChildProcess> server;
  int port = 0;
  std::string scheme = "http";
  // A made-up cookie, so that requests before LogIn carry one that opens no session.
  std::string cookie = "Cookie: none=1", token;
};

// The refused cases come first on purpose: the waits of 250 and 500 ms expected in the log depend
// on their order, and both count for the one address although the names differ.
TEST_F(Console, LogInSetsAStrictSessionCookieAndRefusesWrongPasswords) {
  Start("IP=127.0.0.1\r\n");
  struct Case {
    json body;
    long status;
  } cases[] = {
      {{{"user", "admin"}, {"password", "wrong"}}, 401},
      {{{"user", "nobody"}, {"password", kPassword}}, 401},
      {{{"user", "admin"}}, 400},
      {{{"user", "admin"}, {"password", kPassword}}, 200},
  };
  for (const auto& c : cases) {
    const std::string body = c.body.dump();
    TAnswer a = Call("POST", Url("/api/login"), {}, &body);
    // Too soon after the last failure: refused unchecked, with the wait.
    for (int i = 0; i < 3 && a.status == 429; ++i) {
      // Retry-After has whole seconds only, so waits of 250 or 500 ms are both announced as 1.
      EXPECT_EQ(a.Header("Retry-After"), "1");
      std::this_thread::sleep_for(1s);
      a = Call("POST", Url("/api/login"), {}, &body);
    }
    EXPECT_EQ(a.status, c.status) << body << a.body;
    if (c.status != 200) {
      EXPECT_TRUE(a.Json().contains("error")) << a.body;
      EXPECT_TRUE(a.Header("Set-Cookie").empty());
      continue;
    }
    const std::string set = a.Header("Set-Cookie");
    EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
    EXPECT_NE(set.find("SameSite=Strict"), std::string::npos) << set;
    EXPECT_NE(set.find("Path=/"), std::string::npos) << set;
    EXPECT_EQ(set.find("Secure"), std::string::npos) << "plain HTTP: " << set;
    EXPECT_EQ(set.substr(0, set.find('=')), "fs_console");
    // The value lies between the first '=' and the first ';'. 64 hex digits are 32 bytes, that is
    // 256 bits.
    EXPECT_EQ(set.find(';') - set.find('=') - 1, 64u) << "a 256-bit identifier in hex: " << set;
    EXPECT_EQ(a.Json()["user"], "admin");
  }
  // Failures are logged with the peer; the second one waits longer.
  const std::string log = LogText("Console");
  EXPECT_NE(log.find("failed log-in as admin from host 127.0.0.1 (next attempt after 250 ms)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("failed log-in as nobody from host 127.0.0.1 (next attempt after 500 ms)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("user admin logged in from host 127.0.0.1"), std::string::npos) << log;
}

// The cookie is judged before the token: without a valid session the answer is 401, even with a
// good token, and with a session but a missing or wrong token it is 403. Reading calls need the
// token as well as changing ones.
TEST_F(Console, CallsNeedASessionAndChangesItsToken) {
  Start("IP=127.0.0.1\r\n");
  LogIn();
  // The bad token is sent under the right header name, so the refusal tests the value and not just
  // its presence.
  const std::string good = token, bad = "X-Console-Token: 00";
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"GET", "/api/status", {}, 401},
      {"GET", "/api/messages", {}, 401},
      {"GET", "/api/session", {}, 401},
      {"GET", "/api/status", {cookie}, 403},  // a cookie alone reaches every port of the host
      {"GET", "/api/session", {cookie}, 403},
      {"GET", "/api/messages/5/wav", {cookie}, 403},
      {"GET", "/api/status", {cookie, bad}, 403},
      {"GET", "/api/status", {good}, 401},
      {"GET", "/api/status", {cookie, good}, 200},
      {"GET", "/api/session", {cookie, good}, 200},
      {"POST", "/api/reserve", {cookie}, 403},
      {"POST", "/api/reserve", {cookie, bad}, 403},
      {"DELETE", "/api/messages/5", {cookie}, 403},
      {"PUT", "/api/messages/5?raw=1", {cookie}, 403},
      {"POST", "/api/messages?raw=1", {cookie}, 403},
      {"POST", "/api/reserve", {cookie, good}, 200},
      {"POST", "/api/reserve", {good}, 401},
      {"GET", "/api/nothing", {cookie, good}, 404},
      {"DELETE", "/api/status", {cookie, good}, 405},
      {"GET", "/metrics", {}, 200},  // monitoring has no browser
      {"GET", "/", {}, 200},         // the pages themselves show the log-in
      {"GET", "/app.js", {}, 200},
      {"GET", "/secret.txt", {}, 404},
  };
  for (const auto& c : cases) {
    // Sent with each method, GET included; for /api/reserve an empty object is a valid body.
    const std::string body = "{}";
    const TAnswer a = Call(c.method, Url(c.path), c.headers, &body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.headers.size() << " " << a.body;
  }
  // No answer but the log-in's repeats the token.
  const TAnswer session = Get("/api/session");
  // Compares the whole object, so any extra field, the token above all, would fail the test.
  EXPECT_EQ(session.Json(), json({{"user", "admin"}})) << session.body;
  // After log-out the cookie is worth nothing.
  EXPECT_EQ(Change("POST", "/api/logout").status, 200);
  // The cookie is still sent here; 401 shows that the session ended on the server and not just in
  // the browser.
  EXPECT_EQ(Get("/api/session").status, 401);
}

// The route table through the server: each path with each method reaches its
// handler (its own answer), or is refused by the routing with "method not
// allowed", "no such call" or "no such page". Uploads are told apart before
// their body is read: a two-byte body is no WAV file.
TEST_F(Console, EachPathAnswersItsMethodsAndRefusesTheOthers) {
  Start("IP=127.0.0.1\r\n");
  // The whole table is called with a valid cookie and token, so no refusal in it can come from a
  // missing session.
  LogIn();
  // The two texts tell the routing's refusals apart: 405 for a known path with a wrong method, 404
  // for a path under /api that no route has. An unknown path wins over a wrong method, as PATCH
  // /api/nothing shows.
  const char* const kNotAllowed = "method not allowed";
  const char* const kNoCall = "no such call";
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* error;  // the answer's "error", null when it has none
  } cases[] = {
      {"GET", "/metrics", 200, nullptr},
      {"HEAD", "/metrics", 200, nullptr},
      {"POST", "/metrics", 405, kNotAllowed},
      {"DELETE", "/metrics", 405, kNotAllowed},
      {"GET", "/", 200, nullptr},
      {"PUT", "/", 405, kNotAllowed},
      {"GET", "/nothing.html", 404, "no such page"},
      {"POST", "/nothing.html", 405, kNotAllowed},
      {"GET", "/apis", 404, "no such page"},
      {"GET", "/api/login", 405, kNotAllowed},
      {"POST", "/api/login", 400, "the body is not {\"user\": ..., \"password\": ...}"},
      {"GET", "/api/session", 200, nullptr},
      {"HEAD", "/api/session", 200, nullptr},
      {"POST", "/api/session", 405, kNotAllowed},
      {"GET", "/api/logout", 405, kNotAllowed},
      {"GET", "/api/status", 200, nullptr},
      {"PUT", "/api/status", 405, kNotAllowed},
      {"PATCH", "/api/status", 405, kNotAllowed},
      {"GET", "/api/messages", 200, nullptr},
      {"POST", "/api/messages", 415, "the body is not a WAV file"},
      {"PUT", "/api/messages", 405, kNotAllowed},
      {"DELETE", "/api/messages", 405, kNotAllowed},
      {"GET", "/api/messages/77777", 404, "no such message"},
      {"HEAD", "/api/messages/77777", 404, nullptr},
      {"DELETE", "/api/messages/77777", 404, "no such message"},
      {"PUT", "/api/messages/77777", 415, "the body is not a WAV file"},
      {"POST", "/api/messages/77777", 405, kNotAllowed},
      {"GET", "/api/messages/77777/wav", 404, "no such message"},
      {"PUT", "/api/messages/77777/wav", 405, kNotAllowed},
      {"DELETE", "/api/messages/77777/wav", 405, kNotAllowed},
      {"GET", "/api/messages/77777/mp3", 404, kNoCall},
      {"POST", "/api/reserve", 200, nullptr},
      {"GET", "/api/reserve", 405, kNotAllowed},
      {"GET", "/api/held/fax", 404, "no such kind of held items"},
      {"POST", "/api/held/mail", 405, kNotAllowed},
      {"GET", "/api/held/mail/nothing/raw", 404, "no such held item"},
      {"DELETE", "/api/held/mail/nothing", 405, kNotAllowed},
      {"POST", "/api/held/mail/nothing/raw", 405, kNotAllowed},
      {"GET", "/api/held/mail/nothing/text", 404, kNoCall},
      {"GET", "/api/held", 404, kNoCall},
      {"GET", "/api/log", 200, nullptr},
      {"DELETE", "/api/log", 405, kNotAllowed},
      {"GET", "/api", 404, kNoCall},
      {"PATCH", "/api/nothing", 404, kNoCall},
      {"POST", "/api/login/again", 404, kNoCall},
  };
  for (const auto& c : cases) {
    const std::string body = "{}";
    const TAnswer a = Call(c.method, Url(c.path), {cookie, token}, &body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << a.body;
    const json j = a.Json();
    // The list answer is a JSON array and the pages are no JSON at all, so the type is checked
    // before looking for a field. A HEAD answer has no body, which is why its 404 row expects no
    // error text.
    const bool hasError = j.is_object() && j.contains("error");
    EXPECT_EQ(hasError, c.error != nullptr) << c.method << " " << c.path << " " << a.body;
    if (hasError && c.error) {
      EXPECT_EQ(j["error"], c.error) << c.method << " " << c.path;
    }
  }
}

// DNS rebinding and cross-site log-ins: another host name, a foreign page.
TEST_F(Console, OnlyItsOwnHostNamesAndPages) {
  // The name is given in mixed case and called in lower case with another port below: neither the
  // case nor the port matters for a configured name.
  Start("IP=127.0.0.1\r\nNames=Console.Example.org\r\n");
  const std::string self = "127.0.0.1:" + std::to_string(port);
  // Each log-in in the table carries the right password, so a refusal can come only from its Host
  // or Origin header.
  const std::string login = json{{"user", "admin"}, {"password", kPassword}}.dump();
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"GET", "/metrics", {"Host: evil.example"}, 421},
      {"GET", "/", {"Host: evil.example:" + std::to_string(port)}, 421},
      {"GET", "/metrics", {"Host: 127.0.0.2"}, 421},
      {"GET", "/metrics", {"Host: localhost"}, 200},
      {"GET", "/metrics", {"Host: console.example.org:443"}, 200},
      {"POST", "/api/login", {"Host: evil.example", "Content-Type: text/plain"}, 421},
      {"POST", "/api/login", {"Origin: http://evil.example", "Content-Type: text/plain"}, 403},
      {"POST", "/api/login", {"Origin: null"}, 403},
      {"POST", "/api/login", {"Origin: https://" + self}, 403},
      {"POST", "/api/login", {"Origin: http://" + self}, 200},
  };
  for (const auto& c : cases) {
    // The body goes only with POST; the GET rows need none.
    const TAnswer a = Call(c.method, Url(c.path), c.headers, std::string(c.method) == "POST" ? &login : nullptr);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.headers[0] << " " << a.body;
  }
  LogIn();
  const std::string none;
  // A valid cookie and token do not make up for a foreign Origin, while the console's own origin
  // passes with the same two.
  EXPECT_EQ(Call("POST", Url("/api/reserve"), {cookie, token, "Origin: http://evil.example"}, &none).status, 403);
  EXPECT_EQ(Call("DELETE", Url("/api/messages/5"), {cookie, token, "Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(Call("POST", Url("/api/reserve"), {cookie, token, "Origin: http://" + self}, &none).status, 200);
}

TEST_F(Console, MetricsInTheOpenMetricsType) {
  Start("IP=127.0.0.1\r\n");
  const TAnswer a = Call("GET", Url("/metrics"), {"Accept: application/openmetrics-text"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
  // An OpenMetrics text must end with this line, or a reader has to take it as cut off. The last 6
  // characters are taken, so the body must have at least that many.
  EXPECT_EQ(a.body.substr(a.body.size() - 6), "# EOF\n");
}

TEST_F(Console, AnIdleSessionEnds) {
  Start("IP=127.0.0.1\r\nSessionIdle=1\r\n");
  LogIn();
  EXPECT_EQ(Get("/api/session").status, 200);
  // More than twice the idle limit of one second, so the session is surely over. The same cookie
  // and token then get 401, for reading and for changing.
  std::this_thread::sleep_for(2200ms);
  EXPECT_EQ(Get("/api/session").status, 401);
  EXPECT_EQ(Change("POST", "/api/reserve").status, 401);
}

// Follows messages through their life: two uploads, the listing, playing in ranges, refused input,
// then reserving and deleting. The later counts rely on the earlier steps, so the order matters.
TEST_F(Console, MessagesUpDownAndAway) {
  Start("IP=127.0.0.1\r\nMaxUpload=400000\r\n");
  LogIn();
  // A 16 kHz PCM file becomes 8 kHz A-law: one second, 8000 bytes.
  const std::string wave = PcmWave(16000, 1000);
  TAnswer up = Change("POST", "/api/messages", wave);
  ASSERT_EQ(up.status, 201) << up.body;
  const uint32_t id = up.Json()["id"];
  // 16000 samples at 16 kHz become 8000 at 8 kHz, and A-law takes one byte for each. The WAV sent
  // was 32044 bytes.
  EXPECT_EQ(up.Json()["size"], 8000);

  const TAnswer list = Get("/api/messages");
  ASSERT_EQ(list.status, 200);
  ASSERT_FALSE(list.Json().empty()) << list.body;
  // The list is newest first, so the upload just made leads it.
  EXPECT_EQ(list.Json()[0]["id"], id);
  EXPECT_EQ(list.Json()[0]["duration"], 1.0);
  EXPECT_EQ(list.Json()[0]["kind"], "voice (A-law, 8000 Hz)");
  EXPECT_EQ(Get("/api/messages/" + std::to_string(id)).Json()["size"], 8000);

  // Raw bytes into a given identifier, kept as sent.
  std::string raw(3001, '\0');
  // 13 is odd, so the pattern runs through all 256 byte values before it repeats, and a range cut
  // one byte off would not match. The length 3001 is odd, so the WAV made from it needs the pad
  // byte added to `whole` below.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = char(i * 13);
  // Well away from the identifier the store gave out, so the PUT makes a second message and does
  // not replace the first.
  const uint32_t given = id + 100;
  ASSERT_EQ(Change("PUT", "/api/messages/" + std::to_string(given) + "?raw=1", raw).status, 201);

  // The WAV: whole, and in the ranges a player seeks with.
  const std::string whole = AlawWaveHead(3001) + raw + std::string(1, '\0');
  const std::string wavPath = "/api/messages/" + std::to_string(given) + "/wav";
  const TAnswer all = Get(wavPath);
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.Header("Content-Type"), "audio/wav");
  EXPECT_EQ(all.Header("Content-Length"), std::to_string(whole.size()));
  EXPECT_EQ(all.Header("Accept-Ranges"), "bytes");
  // Compared inside EXPECT_TRUE so that a failure does not print thousands of binary bytes.
  EXPECT_TRUE(all.body == whole);
  struct Range {
    const char* header;
    // Both ends are inclusive, as in the header itself: 0-9 is ten bytes, hence the + 1 where the
    // expected part is cut.
    size_t first, last;
  } ranges[] = {{"bytes=0-9", 0, 9},
                {"bytes=50-70", 50, 70},
                {"bytes=3000-", 3000, whole.size() - 1},
                {"bytes=-7", whole.size() - 7, whole.size() - 1}};
  for (const auto& r : ranges) {
    const TAnswer part = Get(wavPath, {std::string("Range: ") + r.header});
    EXPECT_EQ(part.status, 206) << r.header;
    EXPECT_TRUE(part.body == whole.substr(r.first, r.last - r.first + 1)) << r.header;
    EXPECT_EQ(part.Header("Content-Range"),
              "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(whole.size()));
  }
  // A range that starts past the end gets 416, and its Content-Range gives only the total size, so
  // a player can ask again.
  const TAnswer beyond = Get(wavPath, {"Range: bytes=99999-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */" + std::to_string(whole.size()));

  // Refused input leaves nothing behind.
  struct Bad {
    const char* method;
    std::string path;
    std::string body;
    // 4294967296 is 2^32, one more than an identifier can hold, so it is malformed (400), while 0
    // is a possible identifier with no message here (404). The large WAV has 416044 bytes against
    // the limit of 400000, and the raw upload is over by a single byte.
    long status;
  } bad[] = {
      {"GET", "/api/messages/abc", "", 400},
      {"GET", "/api/messages/0", "", 404},
      {"GET", "/api/messages/4294967296", "", 400},
      {"GET", "/api/messages/77777", "", 404},
      {"GET", "/api/messages/77777/wav", "", 404},
      {"DELETE", "/api/messages/77777", "", 404},
      {"POST", "/api/messages", std::string(5000, 'x'), 415},
      {"POST", "/api/messages", "RIFF", 415},
      {"POST", "/api/messages", PcmWave(16000, 13000), 413},  // over MaxUpload
      {"POST", "/api/messages?raw=1", std::string(400001, 'x'), 413},
      {"GET", "/api/messages?limit=x", "", 400},
      {"POST", "/api/reserve", "[1,2]", 400},
  };
  for (const auto& b : bad) {
    const TAnswer a = b.method == std::string("GET") ? Get(b.path) : Change(b.method, b.path, b.body);
    EXPECT_EQ(a.status, b.status) << b.method << " " << b.path;
    EXPECT_TRUE(a.Json().contains("error")) << b.path << a.body;
  }
  // The two are the converted voice and the raw upload from above.
  EXPECT_EQ(Get("/api/messages").Json().size(), 2u) << "no message of a refused upload stays";

  // Reserve and delete, each with its Admin line naming the user.
  const TAnswer reserved = Change("POST", "/api/reserve", R"({"Caller":"42"})");
  ASSERT_EQ(reserved.status, 200);
  EXPECT_EQ(reserved.Json()["pairs"]["Caller"], "42");
  const uint32_t reservedId = reserved.Json()["id"];
  EXPECT_EQ(Change("DELETE", "/api/messages/" + std::to_string(id)).status, 200);
  EXPECT_EQ(Get("/api/messages/" + std::to_string(id)).status, 404);
  const std::string admin = LogText("Admin");
  // Uploads are logged as "(ID=n) ", reserving and deleting as "(MessID: n)" followed by the user;
  // the two forms are not interchangeable here.
  for (const std::string& line : {"(ID=" + std::to_string(id) + ") ", "(ID=" + std::to_string(given) + ") ",
                                  "(MessID: " + std::to_string(id) + "): console user admin",
                                  "(MessID: " + std::to_string(reservedId) + "): console user admin"})
    EXPECT_NE(admin.find(line), std::string::npos) << line << "\n" << admin;
  EXPECT_NE(admin.find("console user admin"), std::string::npos);

  const TAnswer log = Get("/api/log?lines=3&filter=listening&tag=Console");
  ASSERT_EQ(log.status, 200);
  // The console says "listening" once per start, and Start removes the logs of a failed attempt,
  // so exactly one line matches.
  ASSERT_EQ(log.Json()["lines"].size(), 1u) << log.body;
}

// The store's rule for a taken identifier: a new upload never goes over what
// took its name (a folder here, which the store hands out as free, or a file
// put there while the body arrives); the console tells the identifier only
// in its answer, so it passes a taken one over for the next.
TEST_F(Console, ANewUploadPassesOverATakenIdentifier) {
  // Identifiers are written with ten digits, split 1/3/3/3 into folders and file name: 1 is
  // 0000000001, that is 0/000/000/001. The folder named 001.fsf must be there before the server
  // starts and takes the place of message 1.
  const fs::path leaf = dir.Path() / "store/0/000/000";
  fs::create_directories(leaf / "001.fsf");
  Start("IP=127.0.0.1\r\n");
  LogIn();
  const TAnswer up = Change("POST", "/api/messages?raw=1", "abc");
  ASSERT_EQ(up.status, 201) << up.body;
  // Identifier 1 is blocked by the folder, so the upload ends up as 2.
  EXPECT_EQ(up.Json()["id"], 2);
  EXPECT_EQ(test::ReadFile((leaf / "002.fsf").string()), "abc");
  EXPECT_TRUE(fs::is_directory(leaf / "001.fsf"));

  // Taken while the body arrives: the half sent, the name taken, the rest sent.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Ends the reading loop after ten quiet seconds instead of hanging the test if no answer comes.
  const timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Announces 8 bytes and brings only the first 4, "ours"; " too" follows later. "Connection:
  // close" makes the server end the connection after its answer, which is what stops the reading
  // loop.
  const std::string head = "POST /api/messages?raw=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "\r\n" + token +
                           "\r\nContent-Length: 8\r\nConnection: close\r\n\r\nours";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // The upload holds its temporary once its target is open.
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(leaf / ".003.fsf.part"); }));
  // Takes the name between opening the upload and finishing it. Written any earlier, before the
  // temporary file exists, it would only test the case above again.
  WriteFile((leaf / "003.fsf").string(), "theirs");
  ASSERT_EQ(::send(fd, " too", 4, MSG_NOSIGNAL), 4);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  ::close(fd);
  ASSERT_EQ(answer.rfind("HTTP/1.1 201", 0), 0u) << answer;
  const json stored = json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  // 3 was taken meanwhile, so the finished body went on to 4, and the file that took the name is
  // untouched.
  EXPECT_EQ(stored["id"], 4) << answer;
  EXPECT_EQ(test::ReadFile((leaf / "004.fsf").string()), "ours too");
  EXPECT_EQ(test::ReadFile((leaf / "003.fsf").string()), "theirs");
  EXPECT_NE(LogText("Admin").find("(ID=4) "), std::string::npos) << LogText("Admin");
}

// An upload whose connection ends before its body does leaves the earlier
// message (or none) and one line saying what broke off, from whom, and how
// far it had got.
TEST_F(Console, AnUploadThatBreaksOffIsLogged) {
  Start("IP=127.0.0.1\r\n");
  LogIn();
  // The earlier message whose 700 bytes must outlive the broken PUT below.
  const TAnswer first = Change("PUT", "/api/messages/4000?raw=1", std::string(700, 'a'));
  ASSERT_EQ(first.status, 201) << first.body;
  struct Case {
    const char* method;
    const char* target;
    // The bytes promised in Content-Length and those really sent. The pair differs in each case,
    // so the log line can be found by it.
    size_t announced, sent;
    const char* id;  // in the line; empty: a new one
  } cases[] = {
      {"POST", "/api/messages?raw=1", 10000, 3000, ""},
      {"PUT", "/api/messages/4000?raw=1", 90000, 70000, "4000"},
      {"POST", "/api/messages", 50000, 0, ""},  // a WAV that never started
  };
  for (const auto& c : cases) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Without "Connection: close" or a complete body the server can only go on waiting, until the
    // close of the socket breaks the upload off.
    const std::string request = std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                cookie + "\r\n" + token + "\r\nContent-Length: " + std::to_string(c.announced) +
                                "\r\n\r\n" + std::string(c.sent, 'b');
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::this_thread::sleep_for(200ms);  // the body's start has been read
    ::close(fd);
    // The log's own wording, "received N of M bytes"; for the first case 3000 of 10000.
    const std::string arrived = "получено " + std::to_string(c.sent) + " из " + std::to_string(c.announced) + " байт";
    std::string line;
    EXPECT_TRUE(test::WaitUntil([&] {
      const std::string log = test::InCodePage(LogText("Admin"));
      const size_t at = log.find(arrived);
      if (at == std::string::npos) return false;
      // Cuts out the whole line around the match. If there is no earlier line break, rfind gives
      // npos, and adding 1 wraps it to 0, the start of the log.
      const size_t from = log.rfind('\n', at) + 1;
      line = log.substr(from, log.find('\n', at) - from);
      return true;
    })) << c.target << "\n" << LogText("Admin");
    EXPECT_NE(line.find("через консоль прервана"), std::string::npos) << line;
    EXPECT_NE(line.find("(console user admin, host 127.0.0.1)"), std::string::npos) << line;
    // For a new message the identifier is not known here, so only the opening "(ID=" is checked;
    // the PUT must name 4000.
    EXPECT_NE(line.find(std::string("(ID=") + c.id), std::string::npos) << line;
  }
  // The earlier message is whole; nothing of the new ones stays.
  const TAnswer list = Get("/api/messages");
  // Only the first message is left: the broken PUT did not replace its 700 bytes, and the two
  // broken POSTs made none.
  ASSERT_EQ(list.Json().size(), 1u) << list.body;
  EXPECT_EQ(list.Json()[0]["id"], 4000);
  EXPECT_EQ(list.Json()[0]["size"], 700);
}

// The store holds mails' attachments and the gateways' records beside the
// voice: only voice is played as WAV. An old message 0 (from before 0 was
// kept for failed replies) is listed, read and removed, never written.
TEST_F(Console, OnlyVoicePlaysAndMessageZeroIsReadNotWritten) {
  Start("IP=127.0.0.1\r\n");
  LogIn();
  // The console refuses to write message 0, so the test puts it there itself and takes the path
  // from the store's own code, with the same root folder as the running server.
  TFileManager files(dir.Slash() + "FileServer.ini");
  files.SetRootDir(dir.Slash() + "store");
  std::string zeroPath;
  files.FindMessageFile(0, true, zeroPath);
  const std::string voice(800, '\xD5');
  WriteFile(zeroPath, voice);

  // Bytes, the kind told from them, and the answer to /wav. Message 12 is a WAV file kept raw: it
  // is a file and not the store's voice, so it is not played either. Its text holds zero bytes,
  // hence the explicit length of 16.
  struct Case {
    uint32_t id;
    std::string bytes;
    const char* kind;
    long wav;
  } cases[] = {
      {0, voice, "voice (A-law, 8000 Hz)", 200},
      {10, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n", "PDF document", 415},
      {11, "----------Message Description----------\r\nFrom: a@b\r\n", "mail", 415},
      {12, std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "WAV file", 415},
      {13, "a plain note, with spaces\n", "text", 415},
  };
  for (const auto& k : cases) {
    // Message 0 is already in place, and a PUT to it would be refused.
    if (k.id == 0) continue;
    ASSERT_EQ(Change("PUT", "/api/messages/" + std::to_string(k.id) + "?raw=1", k.bytes).status, 201);
  }
  const json list = Get("/api/messages").Json();
  for (const auto& k : cases) {
    const std::string path = "/api/messages/" + std::to_string(k.id);
    const TAnswer head = Get(path);
    EXPECT_EQ(head.status, 200) << path << head.body;
    EXPECT_EQ(head.Json()["kind"], k.kind) << path;
    bool listed = false;
    for (const auto& e : list) listed |= e["id"] == k.id && e["kind"] == k.kind;
    EXPECT_TRUE(listed) << k.id << list.dump();
    const TAnswer wav = Get(path + "/wav");
    EXPECT_EQ(wav.status, k.wav) << path;
    if (k.wav == 200) {
      EXPECT_EQ(wav.Header("Content-Type"), "audio/wav");
      // 800 bytes is an even count, so no pad byte follows the voice.
      EXPECT_TRUE(wav.body == AlawWaveHead(uint32_t(voice.size())) + voice);
    } else {
      EXPECT_EQ(wav.Header("Content-Type"), "application/json") << path;
      EXPECT_EQ(wav.Json()["error"], "message " + std::to_string(k.id) + " is not voice but " + k.kind) << wav.body;
    }
  }

  // 0 is not written, whatever the upload.
  const std::pair<const char*, std::string> uploads[] = {{"/api/messages/0?raw=1", std::string(900, 'x')},
                                                         {"/api/messages/0", PcmWave(8000, 200)},
                                                         {"/api/messages/00?raw=1", std::string(900, 'x')}};
  for (const auto& [target, body] : uploads) {
    const TAnswer a = Change("PUT", target, body);
    EXPECT_EQ(a.status, 400) << target << a.body;
    EXPECT_EQ(a.Json()["error"], "identifier 0 is not for messages (a failed reply carries it)") << target;
  }
  // The old bytes are unchanged, so the refused uploads did not touch the file at all.
  EXPECT_EQ(ReadFile(zeroPath), voice);
  // Removing the old one is not a write into 0.
  EXPECT_EQ(Change("DELETE", "/api/messages/0").status, 200);
  EXPECT_EQ(Get("/api/messages/0").status, 404);
}

// A mail a mailbox holds (left there as by an earlier check) can be listed
// and read; nothing outside the holding folders can.
TEST_F(Console, HeldItemsListAndRead) {
  // Laid out before the server starts. The folder name begins with the alias given in the
  // [BoxAlias:inbox] section, and the file name is the key the item is read by.
  fs::create_directories(dir.Path() / "TEMP_FOR_MAIL" / "inbox_MailBox");
  WriteFile(dir.Slash() + "TEMP_FOR_MAIL/inbox_MailBox/3f2a", "Subject: hello\r\n\r\nbody\r\n");
  // Lies two folders above the held mail, exactly where the key "../../secret" in the table below
  // would lead.
  WriteFile(dir.Slash() + "secret", "not held");
  Start("IP=127.0.0.1\r\n[BoxAlias:inbox]\r\nBoxServerName=127.0.0.1\r\nBoxServerPort=1\r\nTLS=none\r\n");
  LogIn();
  EXPECT_EQ(Get("/api/held/mail").Json(), json::parse(R"([{"alias":"inbox","key":"3f2a"}])"));
  EXPECT_EQ(Get("/api/held/http").Json(), json::array());
  EXPECT_EQ(Get("/api/held/icq").Json(), json::array());
  const TAnswer one = Get("/api/held/mail/3f2a?alias=inbox");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.Json()["text"], "Subject: hello\r\n\r\nbody\r\n");
  struct Case {
    const char* path;
    // 400 is for a key that cannot be one, with a slash or a leading dot; 404 is for a proper key
    // with nothing behind it. The key 3f2a exists as a mail only, so under http it is not found.
    long status;
  } cases[] = {
      {"/api/held/mail/3f2a?alias=other", 404}, {"/api/held/mail/nothing", 404},
      {"/api/held/mail/..%2F..%2Fsecret", 400}, {"/api/held/mail/.hidden", 400},
      {"/api/held/http/nothing", 404},          {"/api/held/fax", 404},
      {"/api/held/mail/..%2Fsecret/raw", 400},  {"/api/held/mail/nothing/raw", 404},
      {"/api/held/http/3f2a/raw", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.path).status, c.status) << c.path;
}

// Whoever mails a watched box picks the size of a held mail, and a day's
// logs are large: the answers are bounded, the whole comes in parts.
TEST_F(Console, LargeHeldMailsAndLongLogsAreReadInBoundedParts) {
  const std::string box = dir.Slash() + "TEMP_FOR_MAIL/inbox_MailBox/";
  fs::create_directories(box);
  WriteFile(box + "big", "Subject: big\r\n\r\n");
  const uint64_t size = 100'000'000;
  // Growing the file fills the rest with zero bytes, without having to write 100 million of them.
  fs::resize_file(box + "big", size);
  Start("IP=127.0.0.1\r\n[BoxAlias:inbox]\r\nBoxServerName=127.0.0.1\r\nBoxServerPort=1\r\nTLS=none\r\n");
  LogIn();
  const TAnswer shown = Get("/api/held/mail/big?alias=inbox");
  ASSERT_EQ(shown.status, 200);
  EXPECT_LT(shown.body.size(), 2u << 20) << "the start of the mail only";
  EXPECT_EQ(shown.Json()["size"], size);
  EXPECT_EQ(shown.Json()["truncated"], true);
  EXPECT_EQ(shown.Json()["text"].get<std::string>().substr(0, 12), "Subject: big");
  struct Range {
    const char* header;
    long status;
    std::string body, contentRange;
  } ranges[] = {
      {"bytes=0-11", 206, "Subject: big", "bytes 0-11/100000000"},
      {"bytes=-3", 206, std::string(3, '\0'), "bytes 99999997-99999999/100000000"},
      {"bytes=100000000-", 416, "", "bytes */100000000"},
  };
  for (const auto& r : ranges) {
    const TAnswer a = Get("/api/held/mail/big/raw?alias=inbox", {std::string("Range: ") + r.header});
    EXPECT_EQ(a.status, r.status) << r.header;
    if (r.status == 206) {
      EXPECT_EQ(a.body, r.body) << r.header;
      EXPECT_EQ(a.Header("Content-Type"), "message/rfc822");
    }
    EXPECT_EQ(a.Header("Content-Range"), r.contentRange) << r.header;
  }

  // A day of 6 MiB hourly logs: a filter that matches nothing reads a bounded
  // part and says so; a tail ends with the newest file's last line.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char today[16], own[32];
  std::strftime(today, sizeof today, "%Y_%m_%d", &tm);
  // The file of the current hour, which the running server writes itself; the loop below leaves it
  // alone.
  std::strftime(own, sizeof own, "%H_FileServer.bin.log", &tm);
  const std::string day = dir.Slash() + "Logs/" + today + "/";
  std::string hour;
  // 6144 lines numbered 0 to 6143, about 6.2 million bytes per file and over 140 million for the
  // day.
  for (int i = 0; i < 6 * 1024; ++i) hour += std::string(1000, 'x') + " " + std::to_string(i) + "\r\n";
  for (int h = 0; h < 24; ++h) {
    char name[32];
    std::snprintf(name, sizeof name, "%02d_FileServer.bin.log", h);
    if (std::string(name) != own) WriteFile(day + name, hour);
  }
  const TAnswer none = Get("/api/log?lines=5000&filter=no%20such%20text");
  ASSERT_EQ(none.status, 200);
  // An empty result alone would look like "no such line today"; the mark `truncated` says that not
  // everything was searched.
  EXPECT_EQ(none.Json()["lines"], json::array());
  EXPECT_EQ(none.Json()["truncated"], true);
  const TAnswer tail = Get("/api/log?lines=2&tag=Console");
  ASSERT_EQ(tail.status, 200) << tail.body;
  EXPECT_EQ(tail.Json()["lines"].size(), 2u) << tail.body;
  // When nothing was left out, the mark is missing altogether, not false.
  EXPECT_FALSE(tail.Json().contains("truncated"));
  const TAnswer newest = Get("/api/log?lines=2&filter=xxx");
  ASSERT_EQ(newest.Json()["lines"].size(), 2u) << newest.body;
  // Lines come oldest first, so the last one of the file is at index 1. All filled hours have the
  // same content, so the result does not depend on the time of day.
  EXPECT_EQ(newest.Json()["lines"][1].get<std::string>(), std::string(1000, 'x') + " 6143");
  EXPECT_EQ(newest.Json()["lines"][0].get<std::string>(), std::string(1000, 'x') + " 6142");
}

TEST_F(Console, APeerOutsideAllowGetsNoAnswer) {
  Start("IP=127.0.0.1\r\nAllow=10.0.0.0/8\r\n");
  // Status 0: the connection ends without any HTTP answer, not even an error page. Only the log
  // tells the reason.
  EXPECT_EQ(Call("GET", Url("/metrics")).status, 0);
  EXPECT_TRUE(test::WaitUntil(
      [&] { return LogText("Console").find("host 127.0.0.1 not in Allow, refused") != std::string::npos; }));
}

TEST_F(Console, PlainHttpOffLoopbackDoesNotStart) {
  // Does not wait for the running message, since this start has to fail.
  Start("IP=0.0.0.0\r\n", false);
  const int status = server->Wait(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << server->Output();
  // The exit has been collected here and was 1; left in place, the process would make TearDown
  // wait again and expect 0.
  server.reset();
  EXPECT_NE(LogText().find("plain HTTP only on a loopback address"), std::string::npos) << LogText();
}

TEST_F(Console, OverTls) {
  const std::string key = dir.Slash() + "key.pem", cert = dir.Slash() + "cert.pem";
  // Needs the openssl program on the machine. The certificate signs itself, which Call accepts
  // because it has the checks turned off.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
                         " -out " + cert + " 2>/dev/null")
                            .c_str()),
            0);
  // Set before the first Url, as the addresses take the scheme from here.
  scheme = "https";
  Start("IP=127.0.0.1\r\nCertFile=" + cert + "\r\nKeyFile=" + key + "\r\n");
  const std::string body = json{{"user", "admin"}, {"password", kPassword}}.dump();
  const TAnswer a = Call("POST", Url("/api/login"), {}, &body);
  ASSERT_EQ(a.status, 200) << a.body;
  // The counterpart of the plain HTTP test, where this attribute must be missing.
  EXPECT_NE(a.Header("Set-Cookie").find("; Secure"), std::string::npos) << a.Header("Set-Cookie");
  EXPECT_NE(LogText().find("Web console listening on https://127.0.0.1:"), std::string::npos);
  // Plain HTTP on the TLS port gets no answer.
  scheme = "http";
  EXPECT_EQ(Call("GET", Url("/metrics")).status, 0);
}

TEST(ConsolePassword, PrintsAHashOfStandardInput) {
  // echo ends its text with a line break. The hash must verify against the 9 characters without
  // it, so the program has to drop the line break but keep the blank inside.
  const std::string cmd = "echo 'pass word' | " + std::string(FS_BIN_DIR) + "/FileServer.bin PASSWORD";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The status of a pipeline is that of its last command, so this is the server program's own exit
  // code.
  EXPECT_EQ(::pclose(p), 0) << out;
  ASSERT_FALSE(out.empty());
  const std::string hash = out.substr(0, out.find('\n'));
  ASSERT_GE(sodium_init(), 0);
  EXPECT_EQ(crypto_pwhash_str_verify(hash.c_str(), "pass word", 9), 0) << out;
  // Eight characters without the blank must not verify, which shows that the blank was hashed too.
  EXPECT_NE(crypto_pwhash_str_verify(hash.c_str(), "password", 8), 0);
}

}  // namespace
}  // namespace fsrv

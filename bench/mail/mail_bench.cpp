// Outgoing mail throughput: 1,000 mails of 2 KB text and a 100 KB voice
// attachment through one alias to a local SMTP server (aiosmtpd), with the
// connection kept (IsDynamicConnection=0) and made per mail (1), next to a
// plain libcurl sender that sends the same finished message (one the alias
// sent: the same headers and size) over one kept connection in the same run.
// The three take turns in rounds of 50 mails, so that a change of the
// machine's load meets all three alike. Each line also gives the sending
// thread's CPU time per mail (the server's is apart).
//
//   mail_bench [mails=1000] [kept|dynamic|plain]
//
// A named phase runs alone (and prints only its line), for profiling one side.
#include <curl/curl.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "log/log.h"
#include "mail/mail_agent.h"
#include "mail/mail_commands.h"
#include "store/file_manager.h"
#include "tests/support/mail_servers.h"
#include "tests/support/temp_dir.h"

using namespace fsrv;
using Clock = std::chrono::steady_clock;

namespace {

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec * 1e-9;
}

// Mails, wall seconds and the sending thread's CPU seconds of one phase.
struct TPhase {
  int mails = 0;
  double seconds = 0, cpu = 0;
  void Add(int n, double wall, double thread) {
    mails += n;
    seconds += wall;
    cpu += thread;
  }
  double Rate() const { return seconds > 0 ? mails / seconds : 0; }
  double CpuUs() const { return mails ? cpu * 1e6 / mails : 0; }
};

// Measures mails per second through the gateway's send command for two aliases that differ only in
// IsDynamicConnection, and for a bare libcurl upload to the same SMTP server. The gateway first
// sends one mail to a second server, and the message received there is what the bare sender
// uploads, so both sides transfer comparable content. Each timed loop sends its mails one after
// another and divides their number by the elapsed time. Failures are printed, but failed mails
// still count in the rate.
std::string Items(std::initializer_list<std::string> items) {
  std::string s;
  for (const auto& i : items) s += i + std::string(1, '\0');
  return s;
}

// Read position in one upload. The message is borrowed, so it must outlive the transfer.
struct Upload {
  const std::string* data;
  size_t pos;
};

// Copies at most what is left; the 0 returned at the end tells libcurl that the upload is
// complete. A message of 150,000 bytes read through a 65,536-byte buffer goes out as 65,536,
// 65,536, 18,928 and then 0.
size_t Read(char* buffer, size_t size, size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, u->data->size() - u->pos);
  std::memcpy(buffer, u->data->data() + u->pos, n);
  u->pos += n;
  return n;
}

// The plain sender: one handle, one connection, the message as it stands.
class TPlainCurl {
 public:
  TPlainCurl(int port, const std::string& message)
      : h_(curl_easy_init()), message_(message), rcpt_(curl_slist_append(nullptr, "bob@example.org")) {
    const std::string url = "smtp://127.0.0.1:" + std::to_string(port);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_MAIL_FROM, "robot@example.org");
    curl_easy_setopt(h_, CURLOPT_MAIL_RCPT, rcpt_);
    curl_easy_setopt(h_, CURLOPT_READFUNCTION, Read);
    curl_easy_setopt(h_, CURLOPT_UPLOAD, 1L);
  }
  ~TPlainCurl() {
    curl_slist_free_all(rcpt_);
    curl_easy_cleanup(h_);
  }
  TPlainCurl(const TPlainCurl&) = delete;
  TPlainCurl& operator=(const TPlainCurl&) = delete;

  void Send(int mails, TPhase& phase) {
    const auto start = Clock::now();
    const double cpu = ThreadCpuSeconds();
    int failed = 0;
    for (int i = 0; i < mails; ++i) {
      Upload u{&message_, 0};
      curl_easy_setopt(h_, CURLOPT_READDATA, &u);
      curl_easy_setopt(h_, CURLOPT_INFILESIZE_LARGE, curl_off_t(message_.size()));
      if (curl_easy_perform(h_) != CURLE_OK) ++failed;
    }
    phase.Add(mails, std::chrono::duration<double>(Clock::now() - start).count(), ThreadCpuSeconds() - cpu);
    if (failed) std::printf("plain sender: %d failed\n", failed);
  }

 private:
  CURL* h_;
  const std::string& message_;
  curl_slist* rcpt_;
};

void Gateway(TMailAgentList& agents, const std::string& alias, const std::string& body, int mails, TPhase& phase) {
  TMailLists lists;
  lists.mail = &agents;
  const std::string payload =
      std::string("\x80\x02", 2) + Items({"Alias=" + alias, "To=bob@example.org", "Subject=Голосовое сообщение",
                                          "Body=" + body, "Attachments=7=wav"});
  TReceivedCommand r;
  r.Data = reinterpret_cast<const uint8_t*>(payload.data());
  r.Length = payload.size();
  int failed = 0;
  r.Send = [&](const uint8_t* d, size_t n) {
    if (std::string(reinterpret_cast<const char*>(d), n).find(std::string("Error=0\0", 8)) == std::string::npos)
      ++failed;
    return true;
  };
  const auto start = Clock::now();
  const double cpu = ThreadCpuSeconds();
  for (int i = 0; i < mails; ++i) RunKernMailCommand(lists, r);
  phase.Add(mails, std::chrono::duration<double>(Clock::now() - start).count(), ThreadCpuSeconds() - cpu);
  if (failed) std::printf("%s: %d failed\n", alias.c_str(), failed);
}

}  // namespace

int main(int argc, char** argv) {
  const int mails = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string only = argc > 2 ? argv[2] : "";
  test::TempDir dir;
  LogOpenAt(dir.Slash(), "mail_bench", "");
  test::SmtpOptions discard;
  discard.Discard = true;
  test::SmtpServer server(dir.Path() / "smtp", discard);
  const std::string ini = dir.Slash() + "FileServer.ini";
  const std::string common = "MailServerName=127.0.0.1\r\nMailServerPort=" + std::to_string(server.Port()) +
                             "\r\nUserTitle=Robot <robot@example.org>\r\nMailAgentName=bench\r\n";
  test::WriteFile(ini, "[FILESERVER]\r\nRootDir=" + dir.Slash() + "store\r\n[MailAlias:kept]\r\nIsDynamicConnection=0\r\n" +
                           common + "[MailAlias:dynamic]\r\nIsDynamicConnection=1\r\n" + common);
  TFileManager files(ini);
  std::string path;
  files.FindMessageFile(7, true, path);
  std::string voice(100 * 1024, '\0');
  for (size_t i = 0; i < voice.size(); ++i) voice[i] = char(0xD5 ^ (i * 31 % 251));
  test::WriteFile(path, voice);
  TMailAgentList agents(ini, files);

  std::string body;
  while (body.size() < 2048) body += "Текст сообщения, строка " + std::to_string(body.size()) + "\\0x0D\\0x0A";

  // One mail as the server receives it, for the plain sender: sent through
  // an alias configured as the measured ones, so that the same bytes go out.
  test::SmtpServer keep(dir.Path() / "sample");
  {
    const std::string one = "[FILESERVER]\r\nRootDir=" + dir.Slash() + "store\r\n[MailAlias:kept]\r\n"
                            "IsDynamicConnection=0\r\nMailServerName=127.0.0.1\r\nMailServerPort=" +
                            std::to_string(keep.Port()) + "\r\nUserTitle=Robot <robot@example.org>\r\nMailAgentName=bench\r\n";
    test::WriteFile(dir.Slash() + "sample.ini", one);
    TMailAgentList sample(dir.Slash() + "sample.ini", files);
    TPhase ignored;
    Gateway(sample, "kept", body, 1, ignored);
  }
  if (!keep.WaitMessages("bob", 1)) {
    std::printf("no sample mail\n");
    return 1;
  }
  const std::string message = keep.Messages("bob")[0];

  const auto wanted = [&](const char* phase) { return only.empty() || only == phase; };
  TPlainCurl plainSender(server.Port(), message);
  TPhase kept, dynamic, plain, warm;
  Gateway(agents, "kept", body, 20, warm);  // warm-up
  plainSender.Send(20, warm);
  for (int done = 0; done < mails;) {
    const int n = std::min(50, mails - done);
    if (wanted("kept")) Gateway(agents, "kept", body, n, kept);
    if (wanted("dynamic")) Gateway(agents, "dynamic", body, n, dynamic);
    if (wanted("plain")) plainSender.Send(n, plain);
    done += n;
  }
  const auto cpu = [](const TPhase& p) { return p.CpuUs(); };
  if (!only.empty()) {
    const TPhase& p = only == "kept" ? kept : only == "dynamic" ? dynamic : plain;
    std::printf("%s: %8.1f mails/s, sender CPU %.0f us/mail\n", only.c_str(), p.Rate(), cpu(p));
    LogClose();
    return 0;
  }
  std::printf("mail size %zu bytes, %d mails each\n", message.size(), mails);
  std::printf("gateway, connection kept (IsDynamicConnection=0): %8.1f mails/s, sender CPU %.0f us/mail\n", kept.Rate(),
              cpu(kept));
  std::printf("gateway, connection per mail (IsDynamicConnection=1): %8.1f mails/s, sender CPU %.0f us/mail\n",
              dynamic.Rate(), cpu(dynamic));
  std::printf("plain libcurl sender, one connection:               %8.1f mails/s, sender CPU %.0f us/mail\n",
              plain.Rate(), cpu(plain));
  std::printf("kept / plain: %.0f%%   per mail / plain: %.0f%%\n", 100 * kept.Rate() / plain.Rate(),
              100 * dynamic.Rate() / plain.Rate());
  LogClose();
  return 0;
}

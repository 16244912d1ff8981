// Outgoing mail throughput: 1,000 mails of 2 KB text and a 100 KB voice
// attachment through one alias to a local SMTP server (aiosmtpd), with the
// connection kept (IsDynamicConnection=0) and made per mail (1), next to a
// plain libcurl sender that sends the same finished message over one kept
// connection in the same run.
//
//   mail_bench [mails=1000]
#include <curl/curl.h>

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

std::string Items(std::initializer_list<std::string> items) {
  std::string s;
  for (const auto& i : items) s += i + std::string(1, '\0');
  return s;
}

struct Upload {
  const std::string* data;
  size_t pos;
};

size_t Read(char* buffer, size_t size, size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, u->data->size() - u->pos);
  std::memcpy(buffer, u->data->data() + u->pos, n);
  u->pos += n;
  return n;
}

// The plain sender: one handle, one connection, the message as it stands.
double PlainCurl(int port, const std::string& message, int mails) {
  CURL* h = curl_easy_init();
  const std::string url = "smtp://127.0.0.1:" + std::to_string(port);
  curl_slist* rcpt = curl_slist_append(nullptr, "bob@example.org");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, "robot@example.org");
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, Read);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  const auto start = Clock::now();
  int failed = 0;
  for (int i = 0; i < mails; ++i) {
    Upload u{&message, 0};
    curl_easy_setopt(h, CURLOPT_READDATA, &u);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(message.size()));
    if (curl_easy_perform(h) != CURLE_OK) ++failed;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(h);
  if (failed) std::printf("plain sender: %d failed\n", failed);
  return mails / seconds;
}

double Gateway(TMailAgentList& agents, const std::string& alias, const std::string& body, int mails) {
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
  for (int i = 0; i < mails; ++i) RunKernMailCommand(lists, r);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::printf("%s: %d failed\n", alias.c_str(), failed);
  return mails / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int mails = argc > 1 ? std::atoi(argv[1]) : 1000;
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
  TMailAgentList agents(ini, files, dir.Slash() + "prog/");

  std::string body;
  while (body.size() < 2048) body += "Текст сообщения, строка " + std::to_string(body.size()) + "\\0x0D\\0x0A";

  // One mail as the server receives it, for the plain sender.
  test::SmtpServer keep(dir.Path() / "sample");
  {
    const std::string one = "[FILESERVER]\r\nRootDir=" + dir.Slash() + "store\r\n[MailAlias:s]\r\nMailServerName=127.0.0.1\r\n"
                            "MailServerPort=" + std::to_string(keep.Port()) + "\r\nUserTitle=robot@example.org\r\n";
    test::WriteFile(dir.Slash() + "sample.ini", one);
    TMailAgentList sample(dir.Slash() + "sample.ini", files, dir.Slash() + "prog/");
    Gateway(sample, "s", body, 1);
  }
  if (!keep.WaitMessages("bob", 1)) {
    std::printf("no sample mail\n");
    return 1;
  }
  const std::string message = keep.Messages("bob")[0];

  Gateway(agents, "kept", body, 20);  // warm-up
  const double kept = Gateway(agents, "kept", body, mails);
  const double dynamic = Gateway(agents, "dynamic", body, mails);
  const double plain = PlainCurl(server.Port(), message, mails);
  std::printf("mail size %zu bytes, %d mails each\n", message.size(), mails);
  std::printf("gateway, connection kept (IsDynamicConnection=0): %8.1f mails/s\n", kept);
  std::printf("gateway, connection per mail (IsDynamicConnection=1): %8.1f mails/s\n", dynamic);
  std::printf("plain libcurl sender, one connection:               %8.1f mails/s\n", plain);
  std::printf("kept / plain: %.0f%%   per mail / plain: %.0f%%\n", 100 * kept / plain, 100 * dynamic / plain);
  LogClose();
  return 0;
}

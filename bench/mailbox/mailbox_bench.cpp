// One check of a mailbox holding 1,000 mails of 50 KB (one attachment each)
// on a real Dovecot, through POP3 and through IMAP4, next to a plain libcurl
// loop that retrieves the same mails into memory and deletes them over one
// connection (the same protocol work, without the holding files).
//
//   mailbox_bench [mails=1000] [pop|imap]
//
// A named kind runs alone, for profiling one side.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "log/log.h"
#include "mail/mail_box.h"
#include "store/file_manager.h"
#include "tests/mail/test_mails.h"
#include "tests/support/dovecot.h"
#include "tests/support/temp_dir.h"
#include "gateway/curl_library.h"

using namespace fsrv;
using Clock = std::chrono::steady_clock;

namespace {

// Compares one mailbox check by the gateway with a libcurl loop that fetches and deletes the same
// mails, first over POP3 and then over IMAP. The mails are generated once, with pseudo-random
// attachments that are the same in each run. For each protocol they are delivered, drained by the
// plain loop, delivered again and then taken by the check. The plain loop has to empty the
// mailbox, or its leftovers would be added to the check's work and to the count left on the
// server.
std::string Mail(int i) {
  // Base64 turns these 37,888 bytes into about 50,500, which gives the 50 KB mail.
  std::string attachment(37 * 1024, '\0');
  // The index goes into the seed, so attachments differ between mails; unsigned arithmetic wraps
  // by definition.
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 1;
  for (auto& c : attachment) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte, because the low bits of such a generator repeat after short periods.
    c = static_cast<char>(x >> 24);
  }
  return test::MultipartMail(test::WordB("koi8-r", "Сообщение " + std::to_string(i)), "koi8-r", "Текст письма",
                             false, {{"voice" + std::to_string(i) + ".wav", "audio/x-wav", attachment}});
}

// Each message into memory, as a check takes it before holding it (one
// string, reused), and the bytes counted.
struct TReceived {
  std::string mail;
  size_t bytes = 0;
};

size_t Sink(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<TReceived*>(user);
  r->mail.append(data, size * n);
  r->bytes += size * n;
  return size * n;
}

void Run(CURL* c, TReceived& received, const std::string& url, const char* custom, bool noBody) {
  received.mail.clear();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, custom);
  curl_easy_setopt(c, CURLOPT_NOBODY, noBody ? 1L : 0L);
  if (curl_easy_perform(c) != CURLE_OK) std::fprintf(stderr, "plain request %s %s failed\n", url.c_str(), custom ? custom : "(fetch)");
}

// The same protocol work as a check, over one handle and without files:
// every message retrieved into memory and deleted. Mails per second.
double PlainLoop(bool imap, const std::string& base, int count, size_t& bytes) {
  CURL* c = curl_easy_init();
  TReceived received;
  curl_easy_setopt(c, CURLOPT_USERNAME, "box");
  curl_easy_setopt(c, CURLOPT_PASSWORD, "secret");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  const auto start = Clock::now();
  if (imap) {
    Run(c, received, base + "INBOX", "NOOP", false);
    for (int n = 1; n <= count; ++n) {
      Run(c, received, base + "INBOX/;MAILINDEX=" + std::to_string(n), nullptr, false);
      Run(c, received, base + "INBOX", ("STORE " + std::to_string(n) + " +FLAGS.SILENT (\\Deleted)").c_str(), false);
    }
    Run(c, received, base + "INBOX", "CLOSE", false);
  } else {
    Run(c, received, base, "STAT", true);
    for (int n = 1; n <= count; ++n) Run(c, received, base + std::to_string(n), nullptr, false);
    for (int n = 1; n <= count; ++n) Run(c, received, base + std::to_string(n), "DELE", true);
  }
  curl_easy_cleanup(c);  // QUIT or LOGOUT
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  bytes = received.bytes;
  return count / s;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string only = argc > 2 ? argv[2] : "";
  InitCurlLibrary();
  test::TempDir dir;
  LogOpenAt(dir.Slash(), "FileServer.bin", "");
  test::Dovecot server(dir.Path(), {{"box", "secret"}});
  if (!server.Running()) {
    std::fprintf(stderr, "Dovecot did not start\n%s", server.LogText().c_str());
    return 1;
  }
  const std::string config = dir.Slash() + "FileServer.ini";
  test::WriteFile(config, "[FILESERVER]\nRootDir=" + dir.Slash() + "store\n[BoxAlias:pop]\nBoxType=POP3\n"
                          "BoxServerName=127.0.0.1\nTLS=none\nUserName=box\nPassword=secret\nBoxServerPort=" +
                              std::to_string(server.Pop3Port()) +
                              "\n[BoxAlias:imap]\nBoxType=IMAP\nBoxServerName=127.0.0.1\nTLS=none\nUserName=box\n"
                              "Password=secret\nBoxServerPort=" + std::to_string(server.ImapPort()) + "\n");
  TFileManager files(config);
  TMailBoxList boxes(config, files, dir.Slash());
  std::vector<std::string> mails;
  for (int i = 0; i < count; ++i) mails.push_back(Mail(i));
  std::printf("%d mails of %zu bytes each\n", count, mails[0].size());

  struct Kind {
    const char* alias;
    bool imap;
    std::string base;
  };
  const Kind kinds[] = {
      {"pop", false, "pop3://127.0.0.1:" + std::to_string(server.Pop3Port()) + "/"},
      {"imap", true, "imap://127.0.0.1:" + std::to_string(server.ImapPort()) + "/"},
  };
  for (const auto& k : kinds) {
    if (!only.empty() && only != k.alias) continue;
    for (const auto& m : mails) server.Deliver("box", m);
    size_t bytes = 0;
    const double plain = PlainLoop(k.imap, k.base, count, bytes);
    for (const auto& m : mails) server.Deliver("box", m);
    std::vector<std::string> names;
    const auto start = Clock::now();
    const uint8_t result = boxes.CheckNewMail(k.alias, names);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    const double gateway = names.size() / s;
    std::printf("%-4s plain libcurl loop %7.1f mails/s (%.1f MB/s); one check %7.1f mails/s, result %d, %zu held, "
                "%zu left on the server: %.0f%% of the plain loop\n",
                k.alias, plain, plain * bytes / count / 1e6, gateway, result, names.size(), server.Count("box"),
                100.0 * gateway / plain);
    for (const auto& n : names) {
      std::string held = boxes.FindBox(k.alias)->HoldingDir() + n;
      ::unlink(held.c_str());
    }
  }
  LogClose();
  return 0;
}

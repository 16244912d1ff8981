// Real mail servers for tests and benchmarks, started unprivileged on
// loopback ports under a caller's temporary folder and stopped with the
// object:
//
// - SmtpServer: aiosmtpd (/usr/bin/python3, tests/support/smtp_server.py),
//   optionally with AUTH, STARTTLS or implicit TLS, or misbehaving on purpose
//   (refusing, dropping, never answering). Every mail it accepts is written
//   unchanged into the Maildir <root>/Maildir/<local part of the recipient>/,
//   so a POP3/IMAP server pointed at maildir:<root>/Maildir/%n serves it.
// - MakeCertificate: a self-signed certificate for 127.0.0.1 and localhost.
//
// Needs FS_SOURCE_DIR (set for every test by fs_add_gtest).
#pragma once
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace fsrv::test {

struct TlsFiles {
  std::string Cert, Key;
};

// Made once per folder with openssl; throws when openssl fails.
inline TlsFiles MakeCertificate(const std::filesystem::path& dir) {
  TlsFiles f{(dir / "cert.pem").string(), (dir / "key.pem").string()};
  if (std::filesystem::exists(f.Cert) && std::filesystem::exists(f.Key)) return f;
  ChildProcess openssl("/usr/bin/openssl",
                       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", f.Key, "-out", f.Cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  const int status = openssl.Wait(std::chrono::seconds(30));
  if (status != 0) throw std::runtime_error("openssl failed: " + openssl.Output());
  return f;
}

struct SmtpOptions {
  enum class Tls { None, StartTLS, Implicit };
  enum class Mode { Normal, Refuse, Drop, Silent, RejectRcpt, RejectData };
  // AUTH is offered when a user is set; with AuthRequiresTls only after STARTTLS.
  std::string User, Password;
  bool AuthRequiresTls = false;
  Tls TLS = Tls::None;
  Mode Behaviour = Mode::Normal;
  bool Discard = false;  // accept and count mails without storing them (benchmarks)
};

class SmtpServer {
 public:
  // `root` is a temporary folder of the caller; the server's files go there.
  explicit SmtpServer(const std::filesystem::path& root, SmtpOptions options = {})
      : root_(root), options_(std::move(options)) {
    std::filesystem::create_directories(MaildirRoot());
    events_ = (root_ / ("smtp-events-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".jsonl")).string();
    // A server made where an earlier one lived gets its name: start empty.
    std::filesystem::remove(events_);
    static const char* const modes[] = {"normal", "refuse", "drop", "silent", "reject-rcpt", "reject-data"};
    static const char* const tls[] = {"none", "starttls", "implicit"};
    std::vector<std::string> args{std::string(FS_SOURCE_DIR) + "/tests/support/smtp_server.py",
                                  "--maildir-root", MaildirRoot(), "--events", events_,
                                  "--mode", modes[int(options_.Behaviour)], "--tls", tls[int(options_.TLS)]};
    if (!options_.User.empty() || !options_.Password.empty()) {
      args.insert(args.end(), {"--user", options_.User, "--password", options_.Password});
      if (options_.AuthRequiresTls) args.push_back("--auth-requires-tls");
    }
    if (options_.Discard) args.push_back("--discard");
    if (options_.TLS != SmtpOptions::Tls::None) {
      const TlsFiles cert = MakeCertificate(root_);
      args.insert(args.end(), {"--cert", cert.Cert, "--key", cert.Key});
    }
    // A port that was free a moment ago may be taken by the time the server
    // binds it: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      std::vector<std::string> a = args;
      a.insert(a.end(), {"--port", std::to_string(port_)});
      process_ = std::make_unique<ChildProcess>("/usr/bin/python3", a);
      if (process_->WaitFor("READY", std::chrono::seconds(20))) return;
      process_.reset();
    }
    throw std::runtime_error("the SMTP server did not start");
  }
  ~SmtpServer() {
    if (process_) {
      process_->Signal(SIGTERM);
      process_->Wait(std::chrono::seconds(10));
    }
  }
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  int Port() const { return port_; }
  std::string MaildirRoot() const { return (root_ / "Maildir").string(); }
  std::string Maildir(const std::string& user) const { return MaildirRoot() + "/" + user; }
  const TlsFiles Certificate() const { return MakeCertificate(root_); }

  // Every mail delivered to `user`, in delivery order, bytes as received.
  std::vector<std::string> Messages(const std::string& user) const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(Maildir(user) + "/new", ec))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(ReadFile(f.string()));
    return out;
  }
  bool WaitMessages(const std::string& user, size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return WaitUntil([&] { return Messages(user).size() >= count; }, limit);
  }

  // The server's events, one JSON object a line: connect, auth, data (with
  // peer port, tls, auth user, mail_from, rcpt, size, files) and disconnect.
  std::vector<std::string> Events(const std::string& kind = "") const {
    std::vector<std::string> out;
    std::ifstream in(events_);
    std::string line;
    while (std::getline(in, line))
      if (kind.empty() || line.find("\"event\": \"" + kind + "\"") != std::string::npos) out.push_back(line);
    return out;
  }
  size_t Connections() const { return Events("connect").size(); }

 private:
  std::filesystem::path root_;
  SmtpOptions options_;
  std::string events_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace fsrv::test

// A real POP3 and IMAP4 server for tests and benchmarks: Dovecot from the
// system's packages, started unprivileged in the foreground on loopback
// ports, with a passwd-file and one Maildir per user below a folder of the
// caller's. Under root it runs as nobody.
//
// Mails are put straight into a user's Maildir (Deliver), or arrive through
// an SMTP server that delivers into MaildirOf(user).
#pragma once
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/temp_dir.h"

namespace fsrv::test {

class Dovecot {
 public:
  struct User {
    std::string name, password;
  };

  // `dir` is a folder of the caller's (kept by the caller); the server's
  // files go below it. `tls` adds STARTTLS and the implicit-TLS ports with a
  // self-signed certificate.
  Dovecot(const std::filesystem::path& dir, std::vector<User> users, bool tls = false)
      : root_(dir / "dovecot"), users_(std::move(users)), tls_(tls) {
    namespace fs = std::filesystem;
    runAs_ = ::geteuid() == 0 ? 65534 : ::geteuid();
    runGroup_ = ::geteuid() == 0 ? 65534 : ::getegid();
    fs::create_directories(root_ / "run");
    fs::create_directories(root_ / "state");
    if (::geteuid() == 0) ::chmod(dir.c_str(), 0711);  // nobody passes through to its own folder
    std::string passwd;
    for (const auto& u : users_) {
      for (const char* sub : {"new", "cur", "tmp"}) fs::create_directories(MaildirOf(u.name) / sub);
      passwd += u.name + ":{PLAIN}" + u.password + ":" + std::to_string(runAs_) + ":" +
                std::to_string(runGroup_) + "::" + (root_ / "home" / u.name).string() + "::\n";
    }
    WriteFile((root_ / "passwd").string(), passwd);
    pop3_ = FreePort();
    imap_ = FreePort();
    if (tls_) {
      pop3s_ = FreePort();
      imaps_ = FreePort();
      const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
                              (root_ / "key.pem").string() + "' -out '" + (root_ / "cert.pem").string() +
                              "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return;
    }
    WriteFile((root_ / "dovecot.conf").string(), Config());
    Chown(root_);
    Start();
  }
  ~Dovecot() { Stop(); }
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // True once every port accepts connections.
  bool Running() const { return pid_ > 0 && ready_; }
  int Pop3Port() const { return pop3_; }
  int ImapPort() const { return imap_; }
  int Pop3sPort() const { return pop3s_; }
  int ImapsPort() const { return imaps_; }
  std::filesystem::path MaildirOf(const std::string& user) const { return root_ / "mail" / user; }
  std::string LogText() const { return ReadFile((root_ / "dovecot.log").string()); }

  // Puts a mail into the user's new/ folder (written aside, then moved in);
  // into a folder of the user's when `folder` (its name as the server keeps
  // it on the disk, in modified UTF-7) is given, which is made when missing.
  void Deliver(const std::string& user, const std::string& mail, const std::string& folder = "") {
    static std::atomic<unsigned> counter{0};
    const auto dir = FolderDir(user, folder);
    if (!folder.empty()) {
      for (const char* sub : {"new", "cur", "tmp"}) std::filesystem::create_directories(dir / sub);
      Chown(dir);
    }
    const std::string name = std::to_string(::time(nullptr)) + ".M" + std::to_string(counter++) + "P" +
                             std::to_string(::getpid()) + ".fstest";
    const auto tmp = dir / "tmp" / name;
    WriteFile(tmp.string(), mail);
    if (::geteuid() == 0) (void)::chown(tmp.c_str(), runAs_, runGroup_);
    std::filesystem::rename(tmp, dir / "new" / name);
  }

  // Mails the server holds for the user (new and seen alike), in `folder` when given.
  size_t Count(const std::string& user, const std::string& folder = "") const {
    size_t n = 0;
    std::error_code ec;
    for (const char* sub : {"new", "cur"})
      for (const auto& e : std::filesystem::directory_iterator(FolderDir(user, folder) / sub, ec)) {
        (void)e;
        ++n;
      }
    return n;
  }

  void Start() {
    if (pid_ > 0) return;
    const std::string conf = (root_ / "dovecot.conf").string();
    const std::string log = (root_ / "stdout.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::geteuid() == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(runGroup_) != 0 || ::setuid(runAs_) != 0) ::_exit(126);
      }
      ::execl("/usr/sbin/dovecot", "dovecot", "-F", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Each port held for it (see FreePort) answers only once it listens.
    ready_ = WaitUntil([this] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      for (int port : {pop3_, imap_, pop3s_, imaps_})
        if (port && !Accepts(port)) return false;
      return true;
    }, std::chrono::seconds(30)) && pid_ > 0;
  }

  // Stops the server; its ports then refuse connections.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(5000);
    }
    pid_ = -1;
    ready_ = false;
    WaitUntil([this] { return !Accepts(pop3_) && !Accepts(imap_); });
  }

 private:
  // Folders below the inbox are hidden folders named after them (Maildir++).
  std::filesystem::path FolderDir(const std::string& user, const std::string& folder) const {
    return folder.empty() ? MaildirOf(user) : MaildirOf(user) / ("." + folder);
  }

  static bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  void Chown(const std::filesystem::path& p) const {
    if (::geteuid() != 0) return;
    (void)::chown(p.c_str(), runAs_, runGroup_);
    for (const auto& e : std::filesystem::recursive_directory_iterator(p))
      (void)::lchown(e.path().c_str(), runAs_, runGroup_);
  }

  std::string Listener(const char* name, int port) const {
    return std::string("  inet_listener ") + name + " {\n    address = 127.0.0.1\n    port = " +
           std::to_string(port) + "\n  }\n";
  }

  std::string Config() const {
    const std::string r = root_.string();
    const passwd* pw = ::getpwuid(runAs_);
    const group* gr = ::getgrgid(runGroup_);
    const std::string user = pw ? pw->pw_name : "nobody";
    const std::string grp = gr ? gr->gr_name : "nogroup";
    std::string c;
    c += "base_dir = " + r + "/run\nstate_dir = " + r + "/state\n";
    c += "log_path = " + r + "/dovecot.log\n";
    c += "protocols = imap pop3\nlisten = 127.0.0.1\n";
    c += "default_login_user = " + user + "\ndefault_internal_user = " + user + "\n";
    c += "default_internal_group = " + grp + "\nfirst_valid_uid = 1\n";
    c += "disable_plaintext_auth = no\nauth_mechanisms = plain login\n";
    c += "mail_location = maildir:" + r + "/mail/%u\n";
    // A throw-away server: its own durability only slows the runs down.
    c += "mail_fsync = never\n";
    if (tls_) c += "ssl = yes\nssl_cert = <" + r + "/cert.pem\nssl_key = <" + r + "/key.pem\n";
    else c += "ssl = no\n";
    c += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + r + "/passwd\n}\n";
    c += "userdb {\n  driver = passwd-file\n  args = username_format=%u " + r + "/passwd\n}\n";
    c += "service imap-login {\n  chroot =\n" + Listener("imap", imap_) + Listener("imaps", imaps_) + "}\n";
    c += "service pop3-login {\n  chroot =\n" + Listener("pop3", pop3_) + Listener("pop3s", pop3s_) + "}\n";
    c += "service anvil {\n  chroot =\n}\n";
    return c;
  }

  std::filesystem::path root_;
  std::vector<User> users_;
  bool tls_;
  uid_t runAs_;
  gid_t runGroup_;
  int pop3_ = 0, imap_ = 0, pop3s_ = 0, imaps_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace fsrv::test

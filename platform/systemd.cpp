/*
 * Drives systemd from outside: runs systemctl as a child process, builds and installs unit files,
 * and reports service state through sd_notify. Property, Control and Manager go through Run, which
 * calls RunProgram and boils the wait status and the two captured outputs down to one error text,
 * empty on success. MakeUnitText only fills a template in memory; WriteUnitFile and RemoveUnitFile
 * change the disk and do not tell systemd to reload.
 */
#include "platform/systemd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/text.h"

extern char** environ;

namespace fsrv::platform {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Quotes a path for a unit file: systemd unquotes "..." with C escapes and
// expands % specifiers, so both are escaped.
bool QuoteForUnit(const std::string& path, std::string& out) {
  out = "\"";
  for (char c : path) {
    if (c == '\n' || c == '\r' || c == '\0') return false;
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return true;
}

void ReplaceAll(std::string& s, const std::string& what, const std::string& with) {
  // Searching resumes behind the inserted text, so a replacement that contains the search text
  // cannot loop forever.
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
    s.replace(p, what.size(), with);
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Close-on-exec keeps the pipe ends themselves out of the child; its copies as 1 and 2 survive
  // because dup2 clears the flag.
  bool Open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void CloseWrite() {
    ::close(fd[1]);
    // Keeps the destructor from closing the same number again, which by then may belong to another
    // thread's file.
    fd[1] = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

// Runs `argv` with stdin from /dev/null; collects stdout and stderr. Returns
// the wait status, or -errno when the program could not be started.
int RunProgram(const std::vector<std::string>& argv, std::string& out, std::string& err) {
  Pipe o, e;
  if (!o.Open() || !e.Open()) return -errno;
  SpawnActions sa;
  posix_spawn_file_actions_addopen(&sa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.fa, o.fd[1], 1);
  posix_spawn_file_actions_adddup2(&sa.fa, e.fd[1], 2);
  // The server blocks its stop signals on every thread; the child must not
  // inherit that.
  sigset_t none, dfl;
  sigemptyset(&none);
  sigemptyset(&dfl);
  // A signal ignored in the parent stays ignored across exec, which an empty mask does not undo,
  // so these return to their default action.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&dfl, s);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &dfl);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // args[0] is taken as a path, with no PATH search; a failure comes back as the return value, not
  // in errno.
  int rc = posix_spawn(&pid, args[0], &sa.fa, &sa.attr, args.data(), environ);
  if (rc != 0) return -rc;
  // While the parent holds a write end, read never reports end of file and the loop below would
  // not finish.
  o.CloseWrite();
  e.CloseWrite();
  pollfd fds[2] = {{o.fd[0], POLLIN, 0}, {e.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  // Both pipes are drained together: reading one to its end first could deadlock once the child
  // fills the other and blocks.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative entries, so the finished stream drops out; Pipe still holds the
        // descriptor and closes it.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -errno;
  return status;
}

}  // namespace

TSystemdSettings TSystemdSettings::FromEnvironment() {
  TSystemdSettings s;
  if (const char* p = std::getenv("FILESERVER_SYSTEMCTL"); p && *p) s.systemctl = p;
  if (const char* p = std::getenv("FILESERVER_UNIT_DIR"); p && *p) s.unitDir = p;
  return s;
}

std::string MakeUnitText(const std::string& templ, const std::string& exePath, std::string& text,
                         const TUnitAccess& access) {
  std::string exe, dir;
  auto slash = exePath.rfind('/');
  // "/opt/fs/server" gives "/opt/fs", and "/server" gives "/" instead of an empty text. A path
  // without a slash gives "" here and is refused by the next check.
  const std::string folder = slash == 0 ? "/" : exePath.substr(0, slash == std::string::npos ? 0 : slash);
  if (exePath.empty() || exePath[0] != '/' || slash == std::string::npos || !QuoteForUnit(exePath, exe) ||
      !QuoteForUnit(folder, dir))
    return ErrnoText(EINVAL);
  // The name goes into the unit unquoted, so a blank or line break in it could change the
  // directives. An empty name passes and means root.
  for (char c : access.user)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return ErrnoText(EINVAL);
  for (const auto& path : access.writable) {
    std::string quoted;
    // The minus sign belongs inside the quotes: /srv/a b becomes "-/srv/a b".
    if (path.empty() || path[0] != '/' || !QuoteForUnit("-" + path, quoted)) return ErrnoText(EINVAL);
    dir += " " + quoted;
  }
  text = templ;
  ReplaceAll(text, "@FS_EXEC@", exe);
  ReplaceAll(text, "@FS_DIR@", dir);
  // Must come before the general @FS_USER@ replacement, which would otherwise leave User= and
  // Group= lines with no value. The template has to spell both lines exactly like this.
  if (access.user.empty()) {
    ReplaceAll(text, "User=@FS_USER@\n", "");
    ReplaceAll(text, "Group=@FS_USER@\n", "");
  }
  ReplaceAll(text, "@FS_USER@", access.user);
  ReplaceAll(text, "@FS_CAPS@", access.bindLowPorts ? "CAP_NET_BIND_SERVICE" : "");
  // A program folder below a home stays reachable, read-only but for itself.
  const bool inHome = folder == "/root" || folder.rfind("/root/", 0) == 0 || folder == "/home" ||
                      folder.rfind("/home/", 0) == 0 || folder.rfind("/run/user/", 0) == 0;
  // The prefixes end in a slash so that a folder such as /homework/fs does not count as a home and
  // gets "yes".
  ReplaceAll(text, "@FS_PROTECT_HOME@", inHome ? "read-only" : "yes");
  return {};
}

TSystemdUnit::TSystemdUnit(TSystemdSettings settings, std::string unitName)
    : settings_(std::move(settings)), name_(std::move(unitName)) {}

std::string TSystemdUnit::Run(const std::vector<std::string>& args, std::string* out) const {
  std::vector<std::string> argv{settings_.systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string o, e;
  int status = RunProgram(argv, o, e);
  if (status < 0) return ErrnoText(-status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // Trimming drops the closing newline, so a property value can be compared exactly, as
    // ServiceStateCode does. On failure the caller's text stays untouched.
    if (out) *out = Trim(o);
    return {};
  }
  // systemctl explains itself on its first line; the rest points at the journal.
  std::string text = Trim(e.substr(0, e.find('\n')));
  if (text.empty()) text = Trim(o.substr(0, o.find('\n')));
  if (text.empty())
    text = WIFEXITED(status) ? "systemctl exited with status " + std::to_string(WEXITSTATUS(status))
                             : "systemctl ended by signal " + std::to_string(WTERMSIG(status));
  return text;
}

std::string TSystemdUnit::Property(const std::string& name, std::string& value) const {
  return Run({"show", "--property=" + name, "--value", name_}, &value);
}

std::string TSystemdUnit::Control(const std::vector<std::string>& args) const {
  std::vector<std::string> a = args;
  a.push_back(name_);
  return Run(a, nullptr);
}

std::string TSystemdUnit::Manager(const std::vector<std::string>& args) const { return Run(args, nullptr); }

// The text goes to a neighbour file first: within one folder rename swaps it in as a single step,
// so a reader sees the old unit or the new one, not half of it.
std::string TSystemdUnit::WriteUnitFile(const std::string& text) const {
  const std::string path = UnitPath();
  const std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return ErrnoText(errno ? errno : EIO);
    out << text;
    // Forces buffered bytes out now, so that a full disk shows up before the rename.
    out.flush();
    if (!out) {
      // Saved first, since unlink may overwrite errno.
      int err = errno ? errno : EIO;
      ::unlink(tmp.c_str());
      return ErrnoText(err);
    }
  }
  ::chmod(tmp.c_str(), 0644);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoText(err);
  }
  return {};
}

std::string TSystemdUnit::RemoveUnitFile() const {
  if (::unlink(UnitPath().c_str()) != 0 && errno != ENOENT) return ErrnoText(errno);
  return {};
}

// Anything not listed, such as "inactive", "failed" or an empty text, counts as stopped.
unsigned ServiceStateCode(const std::string& activeState) {
  if (activeState == "active" || activeState == "reloading") return 4;
  if (activeState == "activating") return 2;
  if (activeState == "deactivating") return 3;
  return 1;
}

std::string TServiceNotifier::Connect(const std::string& status) {
  // The 0 leaves NOTIFY_SOCKET in the environment; removing it would silence the later Notify
  // calls.
  int r = sd_notify(0, ("STATUS=" + status).c_str());
  if (r > 0) return {};
  // No NOTIFY_SOCKET: the process was started by hand, not by systemd.
  if (r == 0) return "Not started by the service manager (NOTIFY_SOCKET is not set)";
  return ErrnoText(-r);
}

void TServiceNotifier::Notify(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace fsrv::platform

/*
 * Brings up a private two-brick replicated GlusterFS volume below one fixed folder and drives it
 * through shell commands. The constructor does the work in a strict order: take the lock, clear
 * leftovers, check what the machine offers, write the config and clean-up script, fork the
 * watchdog, then start glusterd, create the volume and mount it twice. It returns at the first
 * step that does not succeed, leaving a reason in skip_ or error_. The watchdog waits on a pipe
 * whose write end this process holds, so closing it in the destructor or dying both trigger the
 * clean-up script.
 */
#include "tests/cluster/gluster_volume.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fsrv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Fixed, so that a run killed before its watchdog could clean up is cleaned
// up by the next.
const char* const kBase = "/tmp/fsrv-gluster";

// A file that cannot be opened reads as an empty string, which KillBrick relies on.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Tries a real bind on all local addresses, as the zeroed sockaddr_in leaves sin_addr at
// INADDR_ANY. The port is free again on return, so this is only a check and reserves nothing.
bool PortFree(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  const int on = 1;  // connections of an earlier run still closing do not count
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return free;
}

bool Resolves(const std::string& host) {
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, nullptr, &res) != 0) return false;
  ::freeaddrinfo(res);
  return true;
}

// Polls about every 100 ms. The last call after the deadline catches a condition that came true
// during the final sleep. The limit does not interrupt a pred that itself blocks.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

}  // namespace

TGlusterVolume::TGlusterVolume() : base_(kBase) {
  // Another run's clean-up script below would take down its live volume:
  // the lock first, until that volume and its watchdog are gone.
  lock_ = ::open((base_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_ >= 0)
    while (::flock(lock_, LOCK_EX) != 0 && errno == EINTR) {
    }
  const std::string cleanup = base_ + "/cleanup.sh";
  // A script still here was left by a run whose watchdog did not finish. It must run before the
  // port check, since a leftover glusterd would still hold 24007.
  if (fs::exists(cleanup)) (void)std::system(("sh " + cleanup).c_str());
  if (!OnPath("glusterd") || !OnPath("gluster")) {
    skip_ = "glusterd is not installed (scripts/install-deps.sh installs glusterfs-server)";
    return;
  }
  if (::geteuid() != 0) {
    skip_ = "mounting a GlusterFS volume needs root";
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    skip_ = "no usable /dev/fuse here";
    return;
  }
  if (!PortFree(24007)) {
    skip_ = "port 24007 is taken (another glusterd runs here)";
    return;
  }
  // One byte less than the array is offered to gethostname, so the name stays terminated even if
  // it is cut short.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  host_ = name;
  if (host_.empty() || !Resolves(host_)) {
    skip_ = "the host name '" + host_ + "' does not resolve (GlusterFS names bricks by it)";
    return;
  }
  for (const char* d : {"wd", "run", "log", "b0", "b1", "m0", "m1"}) fs::create_directories(base_ + "/" + d);
  std::ofstream(base_ + "/glusterd.vol") << "volume management\n"
                                          << "    type mgmt/glusterd\n"
                                          << "    option working-directory " << base_ << "/wd\n"
                                          << "    option run-directory " << base_ << "/run\n"
                                          << "    option glusterd-sockfile " << base_ << "/glusterd.socket\n"
                                          << "    option transport-type socket\n"
                                          << "    option transport.socket.listen-port 24007\n"
                                          << "    option ping-timeout 0\n"
                                          << "    option event-threads 1\n"
                                          << "end-volume\n";
  // Unmounts (forcing the FUSE connection closed), kills what glusterd
  // started and glusterd, removes the folder.
  std::ofstream(cleanup) << "B=" << base_ << "\n"
                         << "for m in $B/m0 $B/m1; do umount -f $m 2>/dev/null || umount -l $m 2>/dev/null; done\n"
                         << "for f in $B/run/vols/*/*.pid $B/run/shd/*/*.pid $B/glusterd.pid; do\n"
                         << "  [ -f \"$f\" ] && kill -9 $(cat \"$f\") 2>/dev/null\n"
                         << "done\n"
                         << "sleep 0.2\n"
                         << "rm -rf $B\n";
  // The watchdog is forked before glusterd starts, so a crash anywhere in the set-up below is
  // cleaned up too. O_CLOEXEC keeps the write end out of glusterd and the other commands; a copy
  // held there would keep the pipe open and the watchdog waiting.
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(pipe[0], 0);
    // The lock stays held until the clean-up has run, even when this
    // process dies first.
    if (lock_ >= 0) ::fcntl(lock_, F_SETFD, 0);
    // cat blocks until end of file on the pipe, which comes once the last write end is closed.
    const std::string script = "cat >/dev/null; sh " + cleanup;
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe[0]);
  watchdog_ = pipe[1];
  watchdogPid_ = pid;

  if (!Run("glusterd -f " + base_ + "/glusterd.vol -p " + base_ + "/glusterd.pid -l " + base_ + "/log/glusterd.log")) {
    error_ = "glusterd did not start";
    return;
  }
  if (!WaitFor([&] { return fs::exists(base_ + "/glusterd.socket"); }, 15s)) {
    error_ = "glusterd made no socket";
    return;
  }
  std::string out;
  // The socket file can exist before glusterd serves requests, so a harmless command is repeated
  // until it succeeds. out keeps the text of the last try for the message.
  if (!WaitFor([&] { return Run(Cli("volume list"), &out); }, 15s)) {
    error_ = "glusterd does not answer: " + out;
    return;
  }
  // Both bricks of the replica are on one host, which gluster refuses without force. Each Run
  // overwrites out, so the message shows the command that failed.
  if (!Run(Cli("volume create " + volume_ + " replica 2 " + host_ + ":" + base_ + "/b0 " + host_ + ":" + base_ +
               "/b1 force"),
           &out) ||
      !Run(Cli("volume start " + volume_), &out)) {
    error_ = "volume not made: " + out;
    return;
  }
  for (int n = 0; n < 2; ++n) {
    const std::string mount = "mount -t glusterfs -o log-file=" + base_ + "/log/m" + std::to_string(n) +
                              ".log 127.0.0.1:/" + volume_ + " " + base_ + "/m" + std::to_string(n);
    if (!Run(mount, &out)) {
      // A refused mount counts as a skip, not an error, as containers often forbid it. Only the
      // first line is kept, or the whole text if it has no newline.
      skip_ = "mount -t glusterfs is not allowed here: " + out.substr(0, out.find('\n'));
      return;
    }
  }
  // Both clients see the volume: a file made through one shows in the other.
  std::ofstream(Mount(0) + ".probe") << "x";
  if (!WaitFor([&] { return fs::exists(Mount(1) + ".probe"); }, 10s)) {
    error_ = "the two mounts do not share the volume";
    return;
  }
  fs::remove(Mount(0) + ".probe");
}

TGlusterVolume::~TGlusterVolume() {
  if (watchdog_ >= 0) {
    ::close(watchdog_);
    // Waits for the clean-up to end, so the folder is gone before the destructor returns and lock_
    // is closed.
    int status = 0;
    ::waitpid(watchdogPid_, &status, 0);
  }
  if (lock_ >= 0) ::close(lock_);
}

std::string TGlusterVolume::Mount(int n) const { return base_ + "/m" + std::to_string(n) + "/"; }

// Both output streams go to one file that each call overwrites, so calls must not overlap.
// base_/log must exist, or the redirection fails and the command does not run. The log gets the
// raw wait status: exit code 1 appears as 256.
bool TGlusterVolume::Run(const std::string& command, std::string* out) {
  const std::string log = base_ + "/log/command.out";
  const int rc = std::system((command + " >" + log + " 2>&1").c_str());
  const std::string text = Slurp(log);
  std::ofstream(base_ + "/log/commands.log", std::ios::app) << "$ " << command << " -> " << rc << "\n" << text;
  if (out) *out = text;
  return rc == 0;
}

std::string TGlusterVolume::Cli(const std::string& args) const {
  return "gluster --mode=script --glusterd-sock=" + base_ + "/glusterd.socket " + args;
}

// The pid file is named after host and brick path with each '/' turned into '-': host "node" and
// brick 0 give node-tmp-fsrv-gluster-b0.pid.
bool TGlusterVolume::KillBrick(int n) {
  const std::string stem = host_ + base_ + "/b" + std::to_string(n);
  std::string file;
  for (char c : stem) file += c == '/' ? '-' : c;
  const std::string pidText = Slurp(base_ + "/run/vols/" + volume_ + "/" + file + ".pid");
  const int pid = std::atoi(pidText.c_str());
  // A missing or empty pid file gives 0, which must not reach kill: pid 0 would signal the test's
  // own process group.
  return pid > 0 && ::kill(pid, SIGKILL) == 0;
}

// A plain start is refused for a volume that is already started; force starts just the bricks that
// are not running.
bool TGlusterVolume::StartBricks() { return Run(Cli("volume start " + volume_ + " force")); }

// Adds up the entry counts printed per brick, so 2 and 1 give 3, and a file listed under both
// bricks counts twice. A line without a number does not match; if none matches the result is -1,
// not a misleading 0.
int TGlusterVolume::PendingHeals() {
  std::string out;
  if (!Run(Cli("volume heal " + volume_ + " info"), &out)) return -1;
  int total = 0;
  bool any = false;
  const std::regex entries("Number of entries: ([0-9]+)");
  for (std::sregex_iterator it(out.begin(), out.end(), entries), end; it != end; ++it) {
    total += std::stoi((*it)[1]);
    any = true;
  }
  return any ? total : -1;
}

std::string TGlusterVolume::Log() const { return Slurp(base_ + "/log/commands.log"); }

}  // namespace fsrv::test

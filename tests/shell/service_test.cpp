// The service commands against a stand-in systemctl that records its calls,
// and the running service against a real notify socket.
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <sstream>

#include "tests/shell/program_folder.h"

namespace fsrv {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A recorded call is compared as a whole line, so the order and spelling of the options count. The
// LoadState query is the test for an installed service; the ActiveState query comes after it, in
// the commands that need to know whether the service runs.
const std::string kShowLoad = "show --property=LoadState --value File_Server.service";
const std::string kShowActive = "show --property=ActiveState --value File_Server.service";
// Printed ahead of the usage text when the service is installed but the program was not started by
// the service manager. On a machine where it is not installed the usage text comes alone.
const std::string kNoNotify = "Start service FAIL \"Not started by the service manager (NOTIFY_SOCKET is not set)\"\n";

class Service : public ProgramFolder {
 protected:
  void SetUp() override {
    ProgramFolder::SetUp();
    fs::create_directory(dir.Path() / "standin");
    ::setenv("FILESERVER_SYSTEMCTL", FS_SOURCE_DIR "/tests/shell/systemctl-standin.sh", 1);
    ::setenv("STANDIN_DIR", (dir.Slash() + "standin").c_str(), 1);
    // A folder root owns runs as the unprivileged account, whose group has it.
    ::setenv("FILESERVER_ACCOUNT", "nobody", 1);
    // Only root can give the folder to another group. Mode 01770 lets that group write, and the
    // sticky bit keeps its members from removing files that are not theirs. For other users the
    // folder stays their own and needs no change.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(dir.Path().c_str(), 0, NobodyGroup()), 0);
      ASSERT_EQ(::chmod(dir.Path().c_str(), 01770), 0);
    }
  }
  // Takes the group from the account's entry because its name differs between distributions; 65534
  // serves when there is no such account.
  static gid_t NobodyGroup() {
    const passwd* pw = ::getpwnam("nobody");
    return pw ? pw->pw_gid : 65534;
  }
  std::string Unit() const { return dir.Slash() + "units/File_Server.service"; }
  // Call this after the standin folder has been recreated, because clearing the folder takes
  // ActiveState with it.
  void Installed(const std::string& activeState) {
    WriteFile(Unit(), "[Service]\n");
    WriteFile(dir.Slash() + "standin/ActiveState", activeState + "\n");
  }
  // The verb is the first word of the systemctl call, such as "start". The text may have several
  // lines; the commands are expected to print just the first.
  void FailVerb(const std::string& verb, const std::string& text) {
    WriteFile(dir.Slash() + "standin/fail-" + verb, text + "\n");
  }
  // One element for each systemctl call, in order. The record grows over all runs of a test until
  // the standin folder is removed.
  std::vector<std::string> Calls() const { return Lines(ReadFile(dir.Slash() + "standin/calls")); }
  // For commands that end by themselves. A console run that starts properly would wait here for a
  // signal and fail the check.
  std::string Run(const std::vector<std::string>& args) {
    ChildProcess p(Exe(), args);
    EXPECT_NE(p.Wait(20s), -1);
    return p.Output();
  }
};

TEST_F(Service, InstallWritesTheUnitEnablesAndStartsIt) {
  EXPECT_EQ(Run({"install", "-L(a)"}),
            "Added preinstall administrative service from \"a\"\nInstall \"ZELO File Server service\" - OK\n");
  EXPECT_EQ(ReadFile(dir.Slash() + "PreinstalledServices.lst"), "a\r\n");
  // The unit is written after the two LoadState queries, and daemon-reload has to precede enable
  // and start, or systemd would not know the new file.
  EXPECT_EQ(Calls(), (std::vector<std::string>{kShowLoad, kShowLoad, "daemon-reload", "enable File_Server.service",
                                               "start File_Server.service"}));
  const std::string unit = ReadFile(Unit());
  // The newline put before each text makes it match from the start of a line, so even [Unit] needs
  // a line above it in the file.
  for (const std::string& line : std::vector<std::string>{"[Unit]\n", "Description=ZELO Multimedia File Server service\n", "[Service]\n", "Type=notify\n",
        "ExecStart=\"" + Exe() + "\"\n", "Restart=on-failure\n", "NoNewPrivileges=yes\n", "ProtectSystem=strict\n",
        "ReadWritePaths=\"" + dir.Path().string() + "\"\n", "PrivateTmp=yes\n", "[Install]\n",
        "WantedBy=multi-user.target\n"})
    EXPECT_NE(unit.find("\n" + line), std::string::npos) << line << unit;
  EXPECT_EQ(fs::status(Unit()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Installed now: the list is still written, nothing else happens.
  EXPECT_EQ(Run({"INSTALL", "-L(b)"}), "Added preinstall administrative service from \"b\"\n"
                                        "ZELO File Server service is already installed\n");
  // The second install replaces the list instead of adding to it.
  EXPECT_EQ(ReadFile(dir.Slash() + "PreinstalledServices.lst"), "b\r\n");
  // Five calls from the first install and one LoadState query from the second, which stops there.
  EXPECT_EQ(Calls().size(), 6u);
}

TEST_F(Service, InstallRunsAsTheFolderOwnerAndBindsLowPortsOnlyWhenConfigured) {
  struct Case {
    std::string ini;
    bool nobodyOwns;
    std::vector<std::string> present, absent;
  };
  // Ports below 1024 need a capability on Linux. Port 25000 leaves the bounding set empty, while
  // the default 80 and the configured 900 both call for CAP_NET_BIND_SERVICE. The last case also
  // has the unit name the folder's owner as its user.
  const Case cases[] = {
      {"[KERN_CONTROL_POINT]\r\nPort=25000\r\n", false, {"\nCapabilityBoundingSet=\n"}, {}},
      {"[HTTPServerAlias:web]\r\nRequest.1=Msg=%Msg%\r\n", false,  // an agent's port defaults to 80
       {"\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n"}, {}},
      {"[ADMIN_DATA_POINT]\r\nPort=900\r\n", true, {"=CAP_NET_BIND_SERVICE\n", "\nUser=nobody\n"}, {}},
  };
  for (const auto& c : cases) {
    if (c.nobodyOwns && ::geteuid() != 0) continue;  // only root gives a folder away
    // A unit left by the previous case would make INSTALL answer that the service is already
    // installed and write nothing.
    fs::remove(Unit());
    WriteFile(Ini(), c.ini);
    if (c.nobodyOwns) {
      ASSERT_EQ(::chown(dir.Path().c_str(), 65534, 65534), 0);
    }
    Run({"INSTALL"});
    if (c.nobodyOwns) {
      ASSERT_EQ(::chown(dir.Path().c_str(), 0, NobodyGroup()), 0);
    }
    const std::string unit = ReadFile(Unit());
    for (const auto& p : c.present) EXPECT_NE(unit.find(p), std::string::npos) << p << unit;
    for (const auto& a : c.absent) EXPECT_EQ(unit.find(a), std::string::npos) << a << unit;
  }
}

// A folder root owns: the service runs as the account, never as root; the
// files the server writes become the account's without a link followed.
TEST_F(Service, AFolderRootOwnsRunsAsTheAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root owns such a folder";
  const std::string victim = dir.Slash() + "standin/victim";
  // The first three cases must be refused before a unit is written: an unknown account, a folder
  // whose mode 0755 gives the group no write bit, and root itself. The fourth is accepted and goes
  // on to the ownership checks.
  struct Case {
    const char* account;
    mode_t folderMode;
    std::string error;  // "" : installed
  } cases[] = {
      {"no-such-account", 01770, "the account no-such-account the server is to run as does not exist"},
      {"nobody", 0755, "which cannot write there: chgrp nobody " + dir.Slash() + " && chmod 1770 " + dir.Slash()},
      {"root", 01770, "the account root is root's"},
      {"nobody", 01770, ""},
  };
  for (const auto& c : cases) {
    fs::remove(Unit());
    fs::remove_all(dir.Path() / "Logs");
    // Removes the link of the previous case and not its target; create_symlink below would throw
    // if the name were still taken.
    fs::remove(Ini());
    ::setenv("FILESERVER_ACCOUNT", c.account, 1);
    ASSERT_EQ(::chmod(dir.Path().c_str(), c.folderMode), 0);
    // What an earlier run as root left, and a link planted in the
    // configuration's place.
    fs::create_directories(dir.Path() / "Logs/2027_01_01");
    WriteFile(dir.Slash() + "Logs/2027_01_01/00_FileServer.bin.log", "line\n");
    WriteFile(victim, "not the server's\n");
    // Sets the mode explicitly so that the later comparison with 0644 does not depend on the umask
    // of the test run.
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    fs::create_symlink(victim, Ini());
    const std::string out = Run({"INSTALL"});
    if (!c.error.empty()) {
      EXPECT_NE(out.find("Error installing ZELO File Server service - "), std::string::npos) << out;
      EXPECT_NE(out.find(c.error), std::string::npos) << out;
      EXPECT_FALSE(fs::exists(Unit())) << c.account;
      continue;
    }
    EXPECT_EQ(out, "Install \"ZELO File Server service\" - OK\n");
    EXPECT_NE(ReadFile(Unit()).find("\nUser=nobody\n"), std::string::npos) << ReadFile(Unit());
    struct stat st {};
    ASSERT_EQ(::stat((dir.Slash() + "Logs/2027_01_01/00_FileServer.bin.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getpwnam("nobody")->pw_uid);
    // lstat looks at the link and stat at what it points to. The link must now belong to the
    // account, while the target keeps root as owner and its mode, which shows that the change of
    // owner did not follow the link.
    ASSERT_EQ(::lstat(Ini().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getpwnam("nobody")->pw_uid) << "the link itself";
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the link's target";
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "the link's target";
  }
  fs::remove(Ini());
  ::setenv("FILESERVER_ACCOUNT", "nobody", 1);
}

TEST_F(Service, AStoreOutsideTheFolderIsWritableToo) {
  WriteFile(Ini(), "[FILESERVER]\r\nRootDir=/srv/voice store\r\n");
  EXPECT_EQ(Run({"INSTALL"}), "Install \"ZELO File Server service\" - OK\n");
  // ProtectSystem=strict makes the file system read-only for the service, so a store elsewhere has
  // to be listed. The quotes keep the space inside one path, and the leading minus tells systemd
  // to ignore the path if it does not exist.
  EXPECT_NE(ReadFile(Unit()).find("\nReadWritePaths=\"" + dir.Path().string() + "\" \"-/srv/voice store\"\n"),
            std::string::npos)
      << ReadFile(Unit());
}

TEST_F(Service, InstallFailures) {
  struct Case {
    std::string verb;  // the systemctl call that fails
    bool unitStays;
  };
  // The unit is written after the queries and before enable and start. A failure of either of
  // those two leaves it in place, while a failing show stops the install before there is a file.
  const Case cases[] = {{"start", true}, {"enable", true}, {"show", false}};
  for (const auto& c : cases) {
    fs::remove(Unit());
    fs::remove_all(dir.Path() / "standin");
    fs::create_directory(dir.Path() / "standin");
    // The second line, "See the journal.", must not reach the output.
    FailVerb(c.verb, "Failed to " + c.verb + " File_Server.service: Access denied\nSee the journal.");
    EXPECT_EQ(Run({"INSTALL"}),
              "Error installing ZELO File Server service - Failed to " + c.verb + " File_Server.service: Access denied\n")
        << c.verb;
    EXPECT_EQ(fs::exists(Unit()), c.unitStays) << c.verb;
  }
  // A unit folder it cannot write to.
  fs::remove_all(dir.Path() / "standin");
  fs::create_directory(dir.Path() / "standin");
  ::setenv("FILESERVER_UNIT_DIR", (dir.Slash() + "absent").c_str(), 1);
  EXPECT_EQ(Run({"INSTALL"}), "Error installing ZELO File Server service - No such file or directory\n");
  // The write fails right after the two queries, so there is no daemon-reload, enable or start.
  EXPECT_EQ(Calls(), (std::vector<std::string>{kShowLoad, kShowLoad}));
}

TEST_F(Service, CommandsOnTheInstalledService) {
  struct Case {
    std::vector<std::string> args;
    std::string activeState;
    std::string failVerb;
    std::string output;
    std::vector<std::string> calls;  // after the installed test
    bool unitStays;
  };
  const std::string denied = "Failed: Access denied";
  // KILL passes --no-block, so systemctl returns before the service has stopped, and the state is
  // asked once more for the status it prints. When start or disable fails, the output quotes
  // systemctl's text; when stop fails, it says that the service is not running.
  const Case cases[] = {
      {{"RUN", "-S"}, "inactive", "", "Run as service - OK\n", {kShowLoad, kShowActive, "start File_Server.service"}, true},
      {{"run", "-s"}, "failed", "", "Run as service - OK\n", {kShowLoad, kShowActive, "start File_Server.service"}, true},
      {{"RUN", "-S"}, "active", "", "Run as service - FAIL \"Operation already in progress\"\n", {kShowLoad, kShowActive}, true},
      {{"RUN", "-S"}, "inactive", "start", "Run as service - FAIL \"" + denied + "\"\n",
       {kShowLoad, kShowActive, "start File_Server.service"}, true},
      {{"KILL"}, "active", "", "Stop service - OK [Status=0x3]\n",
       {kShowLoad, kShowActive, "stop --no-block File_Server.service", kShowActive}, true},
      {{"kill"}, "inactive", "", "Stop service - FAIL \"Service already stopped\"\n", {kShowLoad, kShowActive}, true},
      {{"KILL"}, "active", "stop", "Stop service - FAIL \"Service is not running\"\n",
       {kShowLoad, kShowActive, "stop --no-block File_Server.service"}, true},
      // Removed while running: not stopped first.
      {{"UNINSTALL"}, "active", "", "Uninstall \"ZELO File Server service\" - OK\n",
       {kShowLoad, "disable File_Server.service", "daemon-reload"}, false},
      {{"UNINSTALL"}, "active", "disable", "Error uninstalling:  \"ZELO File Server service\" - " + denied + "\n",
       {kShowLoad, "disable File_Server.service"}, true},
      {{"/?"}, "active", "", Usage(), {}, true},
      // Extra arguments fall through to the start as the service.
      {{"KILL", "now"}, "active", "", kNoNotify + Usage(), {}, true},
      {{"UNINSTALL", "now"}, "active", "", kNoNotify + Usage(), {}, true},
      {{}, "inactive", "", kNoNotify + Usage(), {}, true},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    // Drops the calls and the planted failure of the previous case; Installed and FailVerb then
    // fill the new folder.
    fs::remove_all(dir.Path() / "standin");
    fs::create_directory(dir.Path() / "standin");
    Installed(c.activeState);
    if (!c.failVerb.empty()) FailVerb(c.failVerb, denied);
    EXPECT_EQ(Run(c.args), c.output) << name;
    std::vector<std::string> calls = c.calls;
    // The table leaves out the LoadState query that opens each run. An empty list, as for /?,
    // therefore stands for exactly one call.
    calls.insert(calls.begin(), kShowLoad);
    EXPECT_EQ(Calls(), calls) << name;
    EXPECT_EQ(fs::exists(Unit()), c.unitStays) << name;
  }
  // RUN -S logs its steps.
  std::string log = LogText();
  // Each search starts at the previous hit, so the four steps must appear in this order. The log
  // may hold the runs of several cases.
  size_t pos = 0;
  for (const char* step : {"RunAsService 1", "RunAsService 2", "RunAsService 3", "RunAsService 4"}) {
    pos = log.find(step, pos);
    ASSERT_NE(pos, std::string::npos) << step << "\n" << log;
  }
}

TEST_F(Service, CommandsWhenTheServiceManagerIsUnreachable) {
  const std::string down = "System has not been booted with systemd as init system (PID 1). Can't operate.";
  FailVerb("show", down + "\nFailed to connect to bus: Host is down");
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  // The failure of show is planted once and lasts through all cases. KILL and INSTALL quote its
  // first line, UNINSTALL takes the service for not installed, and a start without arguments
  // prints the usage text without the NOTIFY_SOCKET message.
  const Case cases[] = {
      {{"KILL"}, "Stop service - FAIL \"" + down + "\"\n"},
      {{"UNINSTALL"}, "ZELO File Server service is not installed\n"},
      {{"INSTALL"}, "Error installing ZELO File Server service - " + down + "\n"},
      {{}, Usage()},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.args), c.output) << (c.args.empty() ? "" : c.args[0]);
  EXPECT_FALSE(fs::exists(Unit()));
}

// A datagram socket in the test's folder standing in for systemd's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    // Create this object before the child, which needs a bound socket to send to. Messages then
    // queue here until Next reads them, and close-on-exec keeps the descriptor out of the child.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // copy adds no terminator; the zeroed structure supplies it, because the last byte is left
    // alone. A longer path would be cut.
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }
  // The next message, or "" when none arrives in time.
  std::string Next(std::chrono::milliseconds limit = 30s) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both give "".
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    char buf[4096];
    // One recv takes one datagram, so a message of two lines such as "READY=1\nSTATUS=Running"
    // comes back as one string.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A console run starts without a systemctl child; only the closing trace line,
// written after the stop, depends on whether the service is installed.
TEST_F(Service, ConsoleRunAsksTheServiceManagerOnlyAfterItStops) {
  const std::string leave = "Check for run perpose on noninstalled service... LEAVE";
  for (bool installed : {false, true}) {
    fs::remove_all(dir.Path() / "standin");
    fs::create_directory(dir.Path() / "standin");
    // The first round logs the closing trace line; left in place, it would make the second round,
    // which expects none, fail.
    fs::remove_all(dir.Path() / "Logs");
    if (installed) Installed("inactive");
    else fs::remove(Unit());
    WriteIni();
    ChildProcess p(Exe(), {"RUN"});
    ASSERT_TRUE(p.WaitFor("Running as application - OK", 10s)) << p.Output();
    // Waits up to 5 seconds (100 times 50 ms) for the start to be over, so that the check for no
    // calls covers the whole of it.
    for (int i = 0; i < 100 && LogText().find("FileServer Service Start OK.") == std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(Calls().empty()) << installed;
    p.Signal(SIGINT);
    ASSERT_NE(p.Wait(30s), -1);
    EXPECT_EQ(Calls(), std::vector<std::string>{kShowLoad}) << installed;
    // Compares two truths: the line has to be there when the service is not installed and has to
    // be missing when it is.
    EXPECT_EQ(LogText().find(leave) != std::string::npos, !installed) << installed;
  }
}

TEST_F(Service, RunningServiceReportsThroughTheNotifySocketAndStopsOnSigterm) {
  Installed("activating");
  WriteIni();
  NotifySocket sock(dir.Slash() + "notify");
  ::setenv("NOTIFY_SOCKET", (dir.Slash() + "notify").c_str(), 1);
  // No arguments means a start as the service.
  ChildProcess p(Exe(), {});
  EXPECT_EQ(sock.Next(), "STATUS=Starting");
  // READY may be sent only once the start has succeeded, so the log must already hold the start
  // line when this message arrives.
  ASSERT_EQ(sock.Next(), "READY=1\nSTATUS=Running") << p.Output();
  EXPECT_NE(LogText().find("FileServer Service Start OK."), std::string::npos);
  // The signal systemd sends by default to stop a service.
  p.Signal(SIGTERM);
  EXPECT_EQ(sock.Next(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(sock.Next(), "STATUS=Stopped");
  int status = p.Wait(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(p.Output(), "");
  std::string log = LogText();
  size_t stop = log.find("FileServer Service Stop BEGIN ......");
  ASSERT_NE(stop, std::string::npos) << log;
  EXPECT_NE(log.find("FileServer Service stop OK", stop), std::string::npos) << log;
}

TEST_F(Service, FailedStartUnderTheServiceManagerNeverReportsReady) {
  Installed("activating");
  WriteIni();
  // Without the transport library the start fails after the first status message has gone out.
  fs::remove(dir.Path() / "srv_ZELO_TPKT_Transport.so");
  NotifySocket sock(dir.Slash() + "notify");
  ::setenv("NOTIFY_SOCKET", (dir.Slash() + "notify").c_str(), 1);
  ChildProcess p(Exe(), {});
  EXPECT_EQ(sock.Next(), "STATUS=Starting");
  // Messages are read in the order they were sent, so getting Stopped second proves that no READY
  // came between.
  EXPECT_EQ(sock.Next(), "STATUS=Stopped");
  EXPECT_NE(p.Wait(30s), -1);
  EXPECT_NE(LogText().find("FileServer Service Start FAIL."), std::string::npos);
}

TEST_F(Service, NotifySocketThatCannotBeReachedFailsTheStart) {
  Installed("activating");
  ::setenv("NOTIFY_SOCKET", (dir.Slash() + "absent").c_str(), 1);
  // The variable is set but nothing is bound at its path. The start fails with the system's error
  // text instead of the message for a missing variable.
  EXPECT_EQ(Run({}), "Start service FAIL \"No such file or directory\"\n" + Usage());
}

}  // namespace
}  // namespace fsrv

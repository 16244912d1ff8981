#include "shell/service_control.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "log/log.h"
#include "platform/console_signals.h"
#include "platform/file_handle.h"
#include "platform/ini.h"
#include "platform/text.h"
#include "platform/paths.h"
#include "platform/systemd.h"

namespace fsrv {

namespace {

constexpr const char* kUnitName = "File_Server.service";
// How long the stop command waits to see the stop begin (the wait hint).
constexpr auto kStopWaitHint = std::chrono::milliseconds(5000);
// Compared with ServiceStateCode: a unit in a state between these two is refused both by
// StartInstalled and by Stop.
constexpr unsigned kStopped = 1, kRunning = 4;

// The account a program folder that root owns runs as, the one the package
// makes; FILESERVER_ACCOUNT names another (the tests).
std::string AccountName() {
  const char* name = std::getenv("FILESERVER_ACCOUNT");
  return name && *name ? name : "fileserver";
}

// Hands `path` (a folder with all below it) to uid:gid without following a
// link, so that one the server's user planted changes nothing elsewhere.
std::string HandOver(const std::string& path, uid_t uid, gid_t gid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::string() : path + ": " + std::strerror(errno);
  if (::lchown(path.c_str(), uid, gid) != 0) return path + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return {};
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (::lchown(it->path().c_str(), uid, gid) != 0) return it->path().string() + ": " + std::strerror(errno);
  return ec ? path + ": " + ec.message() : std::string();
}

// The unit runs as the owner of the program folder. A folder root owns runs
// as the unprivileged account, which must exist and whose group must have
// the folder (root's programs stay root's: the sticky bit keeps the server
// from replacing them); what the server writes there is handed to it. The
// unit may bind a port below 1024 only when the configuration names one.
std::string AccessFor(const std::string& exeDir, const std::string& configPath, platform::TUnitAccess& access) {
  struct stat st {};
  if (::stat(exeDir.c_str(), &st) != 0) return exeDir + ": " + std::strerror(errno);
  if (st.st_uid != 0) {
    if (const passwd* pw = ::getpwuid(st.st_uid)) access.user = pw->pw_name;
  } else {
    const std::string name = AccountName();
    const passwd* pw = ::getpwnam(name.c_str());
    if (!pw)
      return "the program folder is root's and the account " + name +
             " the server is to run as does not exist: make it (adduser --system --group " + name +
             ") or give the folder to the user the server is to run as";
    if (pw->pw_uid == 0) return "the account " + name + " is root's: the server does not run as root";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    access.user = pw->pw_name;
    if (st.st_gid != gid || (st.st_mode & 0070) != 0070)
      return "the program folder is root's and the server runs as " + access.user +
             ", which cannot write there: chgrp " + access.user + " " + exeDir + " && chmod 1770 " + exeDir;
    const platform::TIniFile ini(configPath);
    std::string store = platform::Trim(ini.ReadString("FILESERVER", "RootDir", ""));
    if (store.empty()) store = "FileServer";
    for (const std::string& f : {std::string("FileServer.ini"), std::string("PreinstalledServices.lst"), std::string("Logs"),
                                std::string("TEMP_FOR_MAIL"), std::string("TEMP_FOR_ICQ"), store})
      if (auto err = HandOver(f[0] == '/' ? f : exeDir + f, uid, gid); !err.empty()) return err;
    // Its passwords are for the server alone; opened without following a link.
    platform::TFileHandle cfg(::open(configPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (cfg && ::fchmod(cfg.Get(), 0600) != 0) return configPath + ": " + std::strerror(errno);
  }
  const platform::TIniFile ini(configPath);
  const std::string store = platform::Trim(ini.ReadString("FILESERVER", "RootDir", ""));
  if (!store.empty() && store[0] == '/') access.writable.push_back(store);
  auto low = [](int32_t port) { return port > 0 && port < 1024; };
  for (const auto& section : ini.Sections()) {
    const bool httpAgent = section.size() > 16 && platform::SameText(section.substr(0, 16), "HTTPServerAlias:");
    if (httpAgent) access.bindLowPorts |= low(ini.ReadInteger(section, "Port", 80));
    else if (platform::SameText(section, "KERN_CONTROL_POINT") || platform::SameText(section, "ADMIN_CONTROL_POINT") ||
             platform::SameText(section, "ADMIN_DATA_POINT"))
      access.bindLowPorts |= low(ini.ReadInteger(section, "Port", 25000));
  }
  return {};
}

void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class SystemdServiceControl final : public TServiceControl {
 public:
  SystemdServiceControl() : unit_(platform::TSystemdSettings::FromEnvironment(), kUnitName) {}

  bool IsInstalled() override { return OpenService().empty(); }

  std::string Install() override {
    std::string loadState;
    if (auto err = unit_.Property("LoadState", loadState); !err.empty()) return err;
    std::string text;
    platform::TUnitAccess access;
    if (auto err = AccessFor(platform::ExeDir(), platform::ConfigPath(), access); !err.empty()) return err;
    if (auto err = platform::MakeUnitText(ServiceUnitTemplate(), platform::ExePath(), text, access); !err.empty())
      return err;
    if (auto err = unit_.WriteUnitFile(text); !err.empty()) return err;
    if (auto err = unit_.Manager({"daemon-reload"}); !err.empty()) return err;
    if (auto err = unit_.Control({"enable"}); !err.empty()) return err;
    // A failed start leaves the unit installed and enabled.
    return unit_.Control({"start"});
  }

  // The running server is not stopped: systemd keeps it until it ends.
  std::string Uninstall() override {
    if (auto err = OpenService(); !err.empty()) return err;
    // Disable comes before the file is removed, because systemd reads the unit's install section
    // to find the links to delete; the reload then makes it forget the unit.
    if (auto err = unit_.Control({"disable"}); !err.empty()) return err;
    if (auto err = unit_.RemoveUnitFile(); !err.empty()) return err;
    return unit_.Manager({"daemon-reload"});
  }

  void StartInstalled() override {
    auto fail = [](const std::string& err) { Print("Run as service - FAIL \"" + err + "\""); };
    // The numbered lines show how far the start came: a log ending at 2 means the unit was not
    // loaded.
    LogWrite("RunAsService 1");
    std::string loadState;
    if (auto err = unit_.Property("LoadState", loadState); !err.empty()) return fail(err);
    LogWrite("RunAsService 2");
    if (loadState != "loaded") return fail(NotFound());
    LogWrite("RunAsService 3");
    std::string state;
    if (auto err = unit_.Property("ActiveState", state); !err.empty()) return fail(err);
    // Starting an active unit is no error for systemd; for this command it is.
    if (platform::ServiceStateCode(state) != kStopped) return fail(std::strerror(EALREADY));
    if (auto err = unit_.Control({"start"}); !err.empty()) return fail(err);
    LogWrite("RunAsService 4");
    Print("Run as service - OK");
  }

  void Stop() override {
    std::string state;
    std::string err = OpenService();
    if (err.empty()) err = unit_.Property("ActiveState", state);
    if (!err.empty()) return Print("Stop service - FAIL \"" + err + "\"");
    if (platform::ServiceStateCode(state) != kRunning) return Print("Stop service - FAIL \"Service already stopped\"");
    if (!unit_.Control({"stop", "--no-block"}).empty())
      return Print("Stop service - FAIL \"Service is not running\"");
    // The stop job runs on its own; report the state it has reached once it
    // has begun, as the stop control does.
    const auto end = std::chrono::steady_clock::now() + kStopWaitHint;
    // Starts as running, so a wait that runs out or a failed query prints Status=0x4, while a unit
    // seen stopped prints 0x1.
    unsigned code = kRunning;
    while (code == kRunning && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!unit_.Property("ActiveState", state).empty()) break;
      code = platform::ServiceStateCode(state);
    }
    char line[64];
    std::snprintf(line, sizeof line, "Stop service - OK [Status=0x%x]", code);
    Print(line);
  }

  bool RunService(const std::function<void()>& serviceMain, const std::function<void()>& stopControl,
                  std::string& error) override {
    error = notifier_.Connect("Starting");
    if (!error.empty()) return false;
    platform::TConsoleSignals signals;
    signals.Install([this, stopControl](int) {
      ReportStopPending();
      stopControl();
    });
    serviceMain();
    return true;
  }

  void ReportRunning() override { notifier_.Notify("READY=1\nSTATUS=Running"); }
  void ReportStopPending() override { notifier_.Notify("STOPPING=1\nSTATUS=Stopping"); }
  void ReportStopped() override { notifier_.Notify("STATUS=Stopped"); }
  // A newline separates assignments in the notify protocol, so status must be a single line.
  void ReportStatus(const std::string& status) override { notifier_.Notify("STATUS=" + status); }

 private:
  // The service exists for systemd: its unit is loaded.
  std::string OpenService() {
    std::string loadState;
    if (auto err = unit_.Property("LoadState", loadState); !err.empty()) return err;
    // An answer from systemd is not enough: a masked unit, for example, also counts as not found.
    return loadState == "loaded" ? std::string() : NotFound();
  }
  std::string NotFound() const { return "Unit " + unit_.Name() + " not found."; }

  platform::TSystemdUnit unit_;
  platform::TServiceNotifier notifier_;
};

}  // namespace

std::unique_ptr<TServiceControl> MakeServiceControl() { return std::make_unique<SystemdServiceControl>(); }

}  // namespace fsrv

/*
 * Turns one command line into a request to the service manager or into a run of the server in this
 * process. Execute picks the path; console and service runs both end up in RunLoop, which calls
 * StartUp, waits for the stop_ flag and then calls ShutDown. StartUp fills the Managers struct
 * from the store upwards, later objects borrowing earlier ones by pointer or reference, so
 * ShutDown has to release each borrower before what it borrows. A stop request merely sets the
 * atomic flag; the teardown happens on the thread that runs the loop.
 */
#include "shell/service_task_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "admin/admin_manager.h"
#include "common/error.h"
#include "console/console_auth.h"
#include "console/console_config.h"
#include "console/status_source.h"
#include "console/web_console.h"
#include "fs_version.h"
#include "http/http_gateway.h"
#include "http/http_agent_lists.h"
#include "icq/icq_gateway.h"
#include "icq/icq_agent.h"
#include "kernel/kernel_connection_manager.h"
#include "log/log.h"
#include "mail/mail_gateway.h"
#include "mail/mail_agent.h"
#include "mail/mail_box.h"
#include "platform/console_signals.h"
#include "platform/file_handle.h"
#include "platform/ini.h"
#include "platform/text.h"
#include "platform/paths.h"
#include "shell/default_config.h"
#include "store/file_manager.h"

namespace fsrv {

// Members are declared after the ones they borrow, so that even plain destruction, which goes in
// reverse, would end the borrowers first. A null pointer means not built or already released, and
// ShutDown relies on that.
struct tService_Task0::Managers {
  std::unique_ptr<TFileManager> files;
  std::unique_ptr<TMailAgentList> mail;
  std::unique_ptr<TMailBoxList> boxes;
  std::unique_ptr<TICQAgentList> icq;
  std::unique_ptr<THTTPClientAgentList> httpClients;
  std::unique_ptr<THTTPServerAgentList> httpServers;
  // The kernel link runs the gateways over the lists above; their workers
  // stop in this order.
  std::unique_ptr<TMailGateway> mailGateway;
  std::unique_ptr<TICQGateway> icqGateway;
  std::unique_ptr<THTTPGateway> httpGateway;
  std::unique_ptr<TCpuManager> cpu;
  std::unique_ptr<TAdminManager> admin;
  // Reads the managers above: made after them, gone before them.
  std::unique_ptr<TManagersStatusSource> status;
  // Borrows the managers and the status source: started after them, stopped before them.
  std::unique_ptr<TWebConsole> console;
};

namespace {

// Flushed line by line, so that a caller reading through a pipe sees each outcome at once and not
// when the process ends.
void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintUsage() {
  for (const auto& l : UsageLines(platform::ExeBaseName(), VersionText())) Print(l);
}

// INSTALL's second argument: "-L(<list>)" writes PreinstalledServices.lst.
void WritePreinstalledList(const std::string& arg) {
  // Without the option an existing list file stays as it is; with an empty list, "-L()", the file
  // is truncated to nothing.
  if (arg.find("-L") == std::string::npos) return;
  // Drops the three characters "-L(" and the closing bracket: "-L(A,B)" has 7 characters, so
  // substr(3, 3) gives "A,B".
  std::string list = arg.size() > 4 ? arg.substr(3, arg.size() - 4) : std::string();
  std::vector<std::string> items;
  if (!list.empty()) items = SplitCommaText(list);
  std::string text;
  for (const auto& item : items) {
    Print("Added preinstall administrative service from \"" + item + "\"");
    text += item + "\r\n";
  }
  std::ofstream out(platform::ExeDir() + "PreinstalledServices.lst", std::ios::binary | std::ios::trunc);
  out << text;
}

// A missing argument reads as an empty string, so the dispatchers can compare the first two words
// without checking the count.
std::string Arg(const std::vector<std::string>& args, size_t i) {
  return i < args.size() ? args[i] : std::string();
}

// PASSWORD: the hash of the password on standard input (one line), for a
// User.<name> key of [WEB_CONSOLE]. Never from the command line, which
// other users see.
int PrintPasswordHash() {
  // Returns 0 with the hash on standard output, 2 when the input gives no password, 1 when hashing
  // throws. Messages go to standard error, so a script capturing the output gets nothing but the
  // hash.
  std::string password;
  if (!std::getline(std::cin, password)) {
    std::fputs("PASSWORD reads the password from standard input\n", stderr);
    return 2;
  }
  // Input with CRLF line ends leaves the '\r' in place after getline; it would become part of the
  // hashed password and the typed one would not match.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    std::fputs("the password is empty\n", stderr);
    return 2;
  }
  try {
    Print(TConsoleAuth::HashPassword(password));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace

std::string VersionText() { return FS_VERSION_TEXT; }

bool IsPasswordCommand(const std::vector<std::string>& args) {
  return args.size() == 1 && platform::UpperCase1251(args[0]) == "PASSWORD";
}

std::vector<std::string> UsageLines(const std::string& baseName, const std::string& version) {
  return {"",
          "ZELO File Server service v" + version,
          "",
          "Usage:        " + baseName + " <command>",
          "",
          "<Commands>",
          "  install     install and run as service",
          "  uninstall   stop and uninstall service",
          "  run         run as application",
          "  run -s      run as service",
          "  kill        stop already running service",
          "  password    print the hash of a password read from standard input",
          "  /?          show this help",
          "",
          "NOTICE: Commands are NOT case sensitive."};
}

// The Managers struct exists from the start, with null members, because the destructor calls
// ShutDown even when no run took place.
tService_Task0::tService_Task0(std::unique_ptr<TServiceControl> control)
    : control_(std::move(control)), m_(std::make_unique<Managers>()) {}

// Needed when StartUp fails halfway: RunLoop then leaves by an exception without calling ShutDown,
// and the managers built so far are released here. After a normal run this second pass finds null
// pointers and does nothing.
tService_Task0::~tService_Task0() { ShutDown(); }

void tService_Task0::Execute(const std::vector<std::string>& args) {
  // Tested first, so that hashing a password neither asks the service manager nor writes a log
  // line.
  if (IsPasswordCommand(args)) {
    exitCode_ = PrintPasswordHash();
    return;
  }
  // A console run is the same whether or not the service is installed; asking
  // the service manager (a child process) waits until the run is over, where
  // only the closing trace line depends on it.
  if (platform::UpperCase1251(Arg(args, 0)) == "RUN" && platform::UpperCase1251(Arg(args, 1)) != "-S") {
    RunAsApplication();
    if (!control_->IsInstalled()) LogWrite("Check for run perpose on noninstalled service... LEAVE");
    return;
  }
  if (control_->IsInstalled())
    DispatchInstalled(args);
  else
    DispatchNotInstalled(args);
}

void tService_Task0::DispatchNotInstalled(const std::vector<std::string>& args) {
  std::string cmd = platform::UpperCase1251(Arg(args, 0));
  std::string second = platform::UpperCase1251(Arg(args, 1));
  if (cmd == "INSTALL") {
    // Written before Install, which hands the listed files of a root-owned program folder to the
    // service account and skips those that do not exist yet; it also starts the service at the
    // end.
    WritePreinstalledList(Arg(args, 1));
    // An error here does not prove that nothing was installed: when just the start fails, the unit
    // stays written and enabled, and the next command is dispatched as installed.
    std::string err = control_->Install();
    if (err.empty())
      Print("Install \"ZELO File Server service\" - OK");
    else
      Print("Error installing ZELO File Server service - " + err);
  } else if (cmd == "UNINSTALL") {
    Print("ZELO File Server service is not installed");
  } else if (cmd == "RUN" && second != "-S") {
    RunAsApplication();
  } else if (cmd == "RUN") {
    Print("ZELO File Server service is not installed");
    PrintUsage();
    LogWrite("");
  } else if (cmd == "KILL" && args.size() == 1) {
    control_->Stop();
  } else {
    PrintUsage();
  }
  LogWrite("Check for run perpose on noninstalled service... LEAVE");
}

// The last branch is the way into service mode: a command line that matches no command, an empty
// one included, is run as the service. UNINSTALL or KILL with extra arguments also lands there.
void tService_Task0::DispatchInstalled(const std::vector<std::string>& args) {
  std::string cmd = platform::UpperCase1251(Arg(args, 0));
  std::string second = platform::UpperCase1251(Arg(args, 1));
  if (cmd == "UNINSTALL" && args.size() == 1) {
    // Removes the unit but leaves a running server alone; KILL is the command that stops it.
    std::string err = control_->Uninstall();
    if (err.empty())
      Print("Uninstall \"ZELO File Server service\" - OK");
    else
      Print("Error uninstalling:  \"ZELO File Server service\" - " + err);
  } else if (cmd == "/?") {
    PrintUsage();
  } else if (cmd == "RUN" && second == "-S") {
    // Asks the service manager to start the unit; the server does not run in this process.
    control_->StartInstalled();
  } else if (cmd == "RUN") {
    RunAsApplication();
  } else if (cmd == "KILL" && args.size() == 1) {
    control_->Stop();
  } else if (cmd == "INSTALL") {
    WritePreinstalledList(Arg(args, 1));
    Print("ZELO File Server service is already installed");
  } else {
    std::string err;
    // Blocks for the whole life of the service, since RunLoop runs inside this call on the same
    // thread. False means that the service manager could not be reached and RunLoop never ran; a
    // failed start-up still returns true and shows in ExitCode.
    if (!control_->RunService([this] { RunLoop(); }, [this] { RequestStop(); }, err)) {
      Print("Start service FAIL \"" + err + "\"");
      PrintUsage();
    }
  }
}

void tService_Task0::RunAsApplication() {
  // Has to be set before RunLoop, which chooses by it between reports to the service manager and
  // lines on the console.
  serviceMode_ = false;
  Print("");
  Print("ZELO File Server service v" + VersionText());
  Print("");
  Print("Running as application - OK");
  platform::TConsoleSignals signals;
  // Installed before the start-up, so that a signal arriving during it is remembered in stop_ and
  // ends the loop before its first pass.
  signals.Install([this](int) {
    Print("Have a STOP signal...");
    RequestStop();
  });
  RunLoop();
}

void tService_Task0::RunLoop() {
  try {
    // Assumed failed until StartUp returns true, so that an exception escaping from it also makes
    // ExitCode return 1.
    startFailed_ = true;
    if (!StartUp()) throw Exception("FileServer Service Start FAIL.");
    startFailed_ = false;
    LogWrite("FileServer Service Start OK.");
    // Sent after StartUp has built and started the managers, because this report tells systemd
    // that the service is ready.
    if (serviceMode_) control_->ReportRunning();
    // The service manager's status line, every few seconds.
    constexpr int kStatusEvery = 10;  // passes of 500 ms
    // Counting from 1 puts the first status line after ten passes, about 5 seconds. A stop request
    // is noticed within one pass, so it waits up to about 500 ms.
    for (int pass = 1; !stop_.load(); ++pass) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (serviceMode_ && pass % kStatusEvery == 0 && m_->status) control_->ReportStatus(StatusLine(m_->status->Snapshot()));
    }
    LogWrite("FileServer Service Stop BEGIN ......");
    ShutDown();
    LogWrite("FileServer Service stop OK");
  } catch (const std::exception& e) {
    LogWrite(e.what());
  } catch (...) {
    LogWrite("FileServer Service: необработанная ошибка");
  }
  if (serviceMode_)
    control_->ReportStopped();
  else
    Print("Stop as application - OK");
}

bool tService_Task0::StartUp() {
  const std::string dir = platform::ExeDir();
  if (::chdir(dir.c_str()) != 0) {
    // Relative paths of the configuration would resolve elsewhere; the
    // missing-file check below still reports the configuration by full path.
  }
  // Puts missing default files in place and leaves existing ones untouched, so the operator's
  // edits survive a restart.
  for (const auto& name : DefaultFileList()) {
    std::error_code ec;
    if (std::filesystem::exists(dir + name, ec)) continue;
    // Built-in resources are looked up with '_' for '.': a file FileServer.ini would be sought as
    // FileServer_ini.
    std::string resName = name;
    for (auto& c : resName)
      if (c == '.') c = '_';
    std::string data;
    if (!FindBuiltInResource(resName, data)) continue;
    // The configuration holds passwords: only the server's own user reads it.
    platform::TFileHandle out(::open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // One write may take fewer bytes than asked, so the loop goes on from `done` until the whole
    // text is out.
    for (size_t done = 0; out && done < data.size();) {  // a failure is ignored
      const ssize_t n = ::write(out.Get(), data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
  }
  const std::string config = platform::ConfigPath();
  std::error_code ec;
  // A folder of that name counts as missing too, and the start ends before any manager is made.
  bool exists = std::filesystem::is_regular_file(config, ec);
  LogWrite("FileServer Service Start BEGIN ......");
  if (!exists) {
    LogWrite(Format("Ошибка: Не найден INI файл (%s). ", config.c_str()));
    return false;
  }
  // The server works in Windows-1251: a UTF-8 value it cannot hold is read
  // with '?' and named here, so the operator can find it.
  const platform::TIniFile ini(config);
  for (const auto& key : ini.Unrepresentable())
    LogWrite(Format("Значение %s в INI файле (%s) содержит символы вне Windows-1251: они заменены на '?'",
                    key.c_str(), config.c_str()));
  try {
    // The store comes first because the agent lists, the mailboxes and both connection managers
    // keep working on it. If a constructor below throws, the objects made so far stay in m_ for
    // the destructor's ShutDown.
    m_->files = std::make_unique<TFileManager>(config);
    m_->mail = std::make_unique<TMailAgentList>(config, *m_->files);

    m_->boxes = std::make_unique<TMailBoxList>(config, *m_->files);

    m_->icq = std::make_unique<TICQAgentList>(config, *m_->files);

    m_->httpClients = std::make_unique<THTTPClientAgentList>(config, *m_->files);

    m_->httpServers = std::make_unique<THTTPServerAgentList>(config, *m_->files);

    m_->mailGateway = std::make_unique<TMailGateway>(TMailLists{m_->mail.get(), m_->boxes.get()});
    m_->icqGateway = std::make_unique<TICQGateway>(*m_->icq);
    m_->httpGateway = std::make_unique<THTTPGateway>(m_->httpServers.get(), m_->httpClients.get());
    m_->cpu = std::make_unique<TCpuManager>(
        config, *m_->files,
        std::vector<TGateway*>{m_->mailGateway.get(), m_->icqGateway.get(), m_->httpGateway.get()});
    // Started once the three gateways it was given exist; the administrative manager follows.
    m_->cpu->SetStarted(true);
    m_->admin = std::make_unique<TAdminManager>(config, *m_->files, m_->mail.get());
    m_->admin->SetStarted(true);
    m_->status = std::make_unique<TManagersStatusSource>(
        VersionText(), TManagersStatusSource::TParts{m_->cpu.get(), m_->admin.get(), m_->mailGateway.get(),
                                                      m_->httpGateway.get(), m_->icqGateway.get()});
    // The console is optional: without a configuration for it the pointer stays null and the
    // server runs without one.
    if (const auto console = ReadConsoleConfig(config))
      m_->console = std::make_unique<TWebConsole>(
          *console, TConsoleApi::TParts{m_->files.get(), m_->status.get(), m_->boxes.get(), m_->httpServers.get(),
                                        m_->icq.get(), dir + "Logs/"});
    return true;
  } catch (const std::exception& e) {
    LogWrite(e.what());
    return false;
  }
}

// Works on a complete, partial or empty set of managers, so it can be called again at no cost.
void tService_Task0::ShutDown() {
  if (m_->console) m_->console->Stop();
  m_->console.reset();
  m_->status.reset();
  if (m_->cpu) {
    // A failure to stop is logged and goes no further, so that the remaining managers are still
    // stopped and released.
    try {
      m_->cpu->SetStarted(false);
    } catch (const std::exception& e) {
      LogWrite(e.what());
    }
    m_->cpu.reset();
  }
  if (m_->admin) {
    try {
      m_->admin->SetStarted(false);
    } catch (const std::exception& e) {
      LogWrite(e.what());
    }
    // Must go before the mail list and the store, both of which it was given at construction.
    m_->admin.reset();
  }
  // The gateways and their lists go before the store, in the reverse order of creation.
  m_->httpGateway.reset();
  m_->icqGateway.reset();
  m_->mailGateway.reset();
  m_->httpServers.reset();

  m_->httpClients.reset();

  m_->icq.reset();

  m_->boxes.reset();

  m_->mail.reset();

  // Last of all, since the lists released above were built on a reference to it.
  m_->files.reset();
}

}  // namespace fsrv

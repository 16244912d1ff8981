/*
 * Keeps one ICQ client per account section of the configuration file and turns incoming messages
 * into held files and kernel records. The list builds the agents; each agent hands its settings to
 * an OSCAR client and gets that client's events through callbacks. A received message is first
 * published as a file under a fresh UIDL, then announced to the kernels through the list.
 * hookLock_ guards the kernel link and the failure hook, which may be replaced while agents run.
 * On teardown the link is cut before the clients are stopped.
 */
#include "icq/uICQAgent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "common/error.h"
#include "common/keyvalue.h"
#include "icq/icq_payload.h"
#include "icq/oscar/oscar_client.h"
#include "transport/uTPKTServer.h"
#include "log/uLog.h"
#include "platform/ini.h"

namespace fsrv {

namespace fs = std::filesystem;

namespace {

constexpr char kSectionPrefix[] = "ICQAlias:";
constexpr uint8_t kNewMessage = 4;

TICQAgentConfig ReadConfig(const platform::IniFile& ini, const std::string& section) {
  TICQAgentConfig c;
  // The section must begin with the prefix, as the list's constructor checks. sizeof counts the
  // terminating zero, so 10 - 1 = 9 characters are cut and "ICQAlias:Main" gives the alias "Main".
  c.alias = section.substr(sizeof kSectionPrefix - 1);
  const std::string type = platform::UpperCase1251(ini.ReadString(section, "ProxyType", "NONE"));
  c.proxyType = type == "HTTP" || type == "HTTPS" ? type : "NONE";
  c.server = ini.ReadString(section, "ICQServer", c.server);
  // The fallback port follows the proxy choice: 443 through a proxy, 5190 without one. A port in
  // the file overrides both.
  c.port = ini.ReadInteger(section, "ICQPort", c.HasProxy() ? 443 : 5190);
  c.uin = ini.ReadInteger(section, "UIN", 0);
  c.password = ini.ReadString(section, "Password", "");
  if (c.HasProxy()) {
    c.proxyHost = ini.ReadString(section, "ProxyHost", "");
    c.proxyPort = ini.ReadInteger(section, "ProxyPort", 3128);
    c.proxyUser = ini.ReadString(section, "ProxyUserID", "");
    c.proxyPass = ini.ReadString(section, "ProxyPass", "");
  }
  c.workPhrase = ini.ReadString(section, "ICQWorkPhrase", c.workPhrase);
  return c;
}

// "YYYYMMDDHHNNSS.ZZZ" in local time.
std::string TimeText(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // Whole seconds go to localtime_r and the remainder to the last field: 1700000000123 ms splits
  // into 1700000000 s and ".123".
  const time_t secs = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return Format("%04d%02d%02d%02d%02d%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// Writes `text` to a file beside the folder and links it in under `name`
// only when complete; false when `name` is taken.
bool PublishFile(const std::string& folder, const std::string& name, const std::string& text) {
  // The folder must end in a slash, which is cut here: "/x/Main_ICQServ/" and "U1" give
  // "/x/Main_ICQServ.part-U1". A half-written text thus never shows inside the folder.
  const std::string part = folder.substr(0, folder.size() - 1) + ".part-" + name;
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      ::unlink(part.c_str());
      throw Exception("Не удалось записать файл " + part + ": " + std::strerror(errno));
    }
  }
  const std::string target = folder + name;
  // link fails with EEXIST when the name is taken, where rename would replace the older message.
  // It needs both paths on one filesystem, hence the part file right beside the folder.
  const int rc = ::link(part.c_str(), target.c_str());
  // Saved at once, because unlink may change errno.
  const int err = errno;
  ::unlink(part.c_str());
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  throw Exception("Не удалось записать файл " + target + ": " + std::strerror(err));
}

}  // namespace

// --- TICQAgent ---------------------------------------------------------------

TICQAgent::TICQAgent(TICQAgentList& owner, TICQAgentConfig config, std::string folder, const TICQTimings& timings)
    : owner_(owner), config_(std::move(config)), folder_(std::move(folder)) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  // The agent still comes up without its folder; a message it then cannot store ends in Receive's
  // error log.
  if (ec) LogWrite("Не удалось создать папку " + folder_ + ": " + ec.message());

  oscar::ClientSettings s;
  s.server = config_.server;
  s.port = config_.port;
  s.uin = std::to_string(config_.uin);
  s.password = config_.password;
  if (config_.HasProxy()) {
    s.proxyHost = config_.proxyHost;
    s.proxyPort = config_.proxyPort;
    s.proxyUser = config_.proxyUser;
    s.proxyPass = config_.proxyPass;
    s.proxyAuth = !config_.proxyUser.empty() || !config_.proxyPass.empty();
  }
  s.keepAlive = timings.keepAlive;
  s.loginTimeout = timings.loginTimeout;
  s.retryBase = timings.retryBase;
  s.retryMax = timings.retryMax;

  oscar::ClientEvents e;
  e.onLogin = [this] { OnLogin(); };
  e.onLogoff = [this] { LogWrite(Format("ICQ logOFF successful: UIN=%d", config_.uin)); };
  e.onConnectionFailed = [this](const std::string& error) { OnConnectionFailed(error); };
  e.onError = [](const std::string& error) { LogWrite(Format("ICQ ERROR: %s", error.c_str())); };
  e.onMessage = [this](const std::string& from, const std::string& text) {
    Receive(from, text, std::chrono::system_clock::now());
  };
  e.onOfflineMessage = [this](const std::string& from, const std::string& text,
                               std::chrono::system_clock::time_point sent) { Receive(from, text, sent); };
  e.onAuthRequest = [this](const std::string& from, const std::string& reason) { OnAuthRequest(from, reason); };
  client_ = std::make_unique<oscar::TOscarClient>(std::move(s), std::move(e));
}

TICQAgent::~TICQAgent() {
  // Its events use client_ and may still be running.
  client_->Stop();
  // reset clears the pointer before the client is destroyed, so an event arriving in between would
  // call through null; hence Stop comes first.
  client_.reset();
}

bool TICQAgent::LoggedIn() const { return client_->LoggedIn(); }
bool TICQAgent::LoggingIn() const { return client_->GetState() == oscar::TOscarClient::State::Connecting; }

void TICQAgent::Login() {
  // Cleared before the call, so that a failure of this very attempt reaches the owner.
  failureDetached_ = false;
  client_->Login();
}

void TICQAgent::Logoff() {
  // Set before the call, so that a failure raised while logging off is logged but not passed to
  // the owner.
  failureDetached_ = true;
  client_->Logoff();
}

void TICQAgent::SendText(const std::string& to, const std::string& text) { client_->SendText(to, text); }

void TICQAgent::OnLogin() {
  LogWrite(Format("ICQ login successful: UIN=%d", config_.uin));
  client_->RequestOfflineMessages();
  client_->SetExtendedStatus(config_.workPhrase, "icqmood21");
}

void TICQAgent::OnConnectionFailed(const std::string& error) {
  LogWrite(Format("ICQ ConnectionFailed: UIN=%d, Error=%s", config_.uin, error.c_str()));
  if (!failureDetached_) owner_.ConnectionFailed(*this);
}

void TICQAgent::OnAuthRequest(const std::string& from, const std::string& reason) {
  LogWrite(Format("ICQ Authorize request: UIN=%s, Reason=%s", FoldControls(from).c_str(),
                  FoldControls(reason).c_str()));
  client_->Authorize(from, true);
}

// Stores the message, then announces it: a kernel that gets the record can already find the file
// under its UIDL. An exception is logged here and does not reach the client's callback; if storing
// fails, nothing is announced.
void TICQAgent::Receive(const std::string& from, const std::string& text, std::chrono::system_clock::time_point at) {
  try {
    // The sender's name comes from the network: a line break in it would add
    // lines of its own to the held file.
    const std::string sender = FoldControls(from);
    const std::string msg = EscapeValue(text);
    const std::string time = TimeText(at);
    const std::string content = "UIN=" + sender + "\r\nMsg=" + msg + "\r\nTime=" + time + "\r\n";
    std::string uidl = NewUidl();
    // Two messages in one millisecond may draw the same UIDL.
    for (int tries = 0; !PublishFile(folder_, uidl, content); ++tries) {
      // After the first name up to 100 fresh ones are tried, 101 attempts in all, before the
      // message is given up.
      if (tries == 100) throw Exception("Не удалось подобрать свободный UIDL");
      uidl = NewUidl();
    }
    TKeyValueList keys;
    keys.SetValue("Alias", config_.alias);
    keys.SetValue("Msg", msg);
    keys.SetValue("From", sender);
    keys.SetValue("UIDL", uidl);
    keys.SetValue("Time", time);
    owner_.Announce(ICQRecord(kNewMessage, keys));
  } catch (const std::exception& e) {
    LogWrite(Format("Ошибка при получении ICQ сообшения (Alias=%s):", config_.alias.c_str()) + e.what());
  }
}

// --- TICQAgentList -----------------------------------------------------------

TICQAgentList::TICQAgentList(const std::string& configPath, TFileManager& files, const TICQTimings& timings)
    : files_(files) {
  const platform::IniFile ini(configPath);
  fs::path program = fs::path(configPath).parent_path();
  // A bare file name has no parent path; "." then stands for the working directory.
  if (program.empty()) program = ".";
  program = fs::absolute(program);
  for (const auto& section : ini.Sections()) {
    if (section.rfind(kSectionPrefix, 0) != 0) continue;
    TICQAgentConfig config = ReadConfig(ini, section);
    // The closing slash is required: PublishFile cuts it for the part file and appends names
    // directly to the folder.
    const std::string folder = (program / "TEMP_FOR_ICQ" / (config.alias + "_ICQServ")).string() + "/";
    agents_.push_back(std::make_unique<TICQAgent>(*this, std::move(config), folder, timings));
  }
}

TICQAgentList::~TICQAgentList() {
  // Waits for an announcement under way and leaves later ones without a target, before the agents
  // go, whose events call back into this list.
  SetKernelLink(nullptr, {});
  agents_.clear();
}

void TICQAgentList::SetKernelLink(TTPKTServer* point, FailureHook hook) {
  std::lock_guard<std::mutex> g(hookLock_);
  point_ = point;
  hook_ = std::move(hook);
}

void TICQAgentList::LoginAll() {
  // The worker's locale needs no setting here: texts are bytes of one code page.
  for (auto& a : agents_) {
    const auto& c = a->Config();
    // Accounts logged in or on their way are left alone, so the call can be repeated. UIN 0, the
    // value when the key is absent, is skipped.
    if (a->LoggedIn() || a->LoggingIn() || c.uin == 0) continue;
    LogWrite(Format("ICQ LOGIN ATTEMPT: Server=%s:%d, UIN=%d", c.server.c_str(), c.port, c.uin));
    a->Login();
  }
}

void TICQAgentList::LogoffAll() {
  for (auto& a : agents_) {
    const auto& c = a->Config();
    if (a->LoggedIn()) LogWrite(Format("ICQ LOGOFF ATTEMPT: Server=%s:%d, UIN=%d", c.server.c_str(), c.port, c.uin));
    // A login under way is called off as well, so that none comes up later.
    if (a->LoggedIn() || a->LoggingIn()) a->Logoff();
  }
}

void TICQAgentList::Announce(const std::vector<uint8_t>& record) {
  // Under the lock, so that a stopping link waits for an announcement under way.
  std::lock_guard<std::mutex> g(hookLock_);
  // Without a link the record is dropped; the message itself stays in its file.
  if (TTPKTServer* p = point_.load()) p->SendToAll(record.data(), static_cast<int32_t>(record.size()));
}

void TICQAgentList::ConnectionFailed(TICQAgent& agent) {
  FailureHook hook;
  {
    std::lock_guard<std::mutex> g(hookLock_);
    // Copied under the lock and called outside it, so that the hook may itself call SetKernelLink
    // without a deadlock.
    hook = hook_;
  }
  if (hook) hook(agent);
}

}  // namespace fsrv

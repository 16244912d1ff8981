#include "icq/icq_agent.h"


#include <filesystem>
#include <utility>

#include "common/error.h"
#include "common/keyvalue.h"
#include "icq/icq_format.h"
#include "icq/oscar/oscar_client.h"
#include "log/log.h"
#include "platform/ini.h"
#include "platform/text.h"
#include "store/alias_lease.h"
#include "store/file_manager.h"

namespace fsrv {

namespace fs = std::filesystem;

namespace {

// A burst's batch: how many messages, and how long the first may wait.
constexpr size_t kBatch = 64;
constexpr auto kBatchDelay = std::chrono::milliseconds(10);

// Reports a holding folder that cannot be made; its messages are lost with a
// log line each until it can.
THoldingFolder MakeHolding(const std::string& folder, bool shared) {
  std::error_code ec;
  THoldingFolder holding(folder, &ec, shared);
  if (ec) LogWrite("Не удалось создать папку " + folder + ": " + ec.message());
  return holding;
}

}  // namespace

// --- TICQAgent ---------------------------------------------------------------

TICQAgent::TICQAgent(TICQAgentList& owner, TICQAgentConfig config, std::string folder, const TICQTimings& timings,
                     const TFileManager& files)
    : owner_(owner),
      config_(std::move(config)),
      serverName_(files.Cluster().ServerName),
      shared_(files.Cluster().SharedStore && !files.RootDir().empty() && config_.uin != 0),
      holding_(MakeHolding(folder, shared_)) {
  if (config_.uin != 0 && !files.RootDir().empty())
    lease_ = std::make_unique<TAliasLease>(files.RootDir(), "icq", std::to_string(config_.uin), false, serverName_);

  oscar::TOscarClientSettings s;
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

  oscar::TOscarClientEvents e;
  e.onLogin = [this] { OnLogin(); };
  e.onLogoff = [this] {
    Commit();
    LogWrite(Format("ICQ logOFF successful: UIN=%d", config_.uin));
  };
  e.onConnectionFailed = [this](const std::string& error) { OnConnectionFailed(error); };
  e.onError = [](const std::string& error) { LogWrite(Format("ICQ ERROR: %s", error.c_str())); };
  e.onMessage = [this](const std::string& from, const std::string& text) {
    Receive(from, text, std::chrono::system_clock::now());
  };
  e.onOfflineMessage = [this](const std::string& from, const std::string& text,
                               std::chrono::system_clock::time_point sent) { Receive(from, text, sent); };
  e.onAuthRequest = [this](const std::string& from, const std::string& reason) { OnAuthRequest(from, reason); };
  e.onReadDone = [this] { Commit(); };
  client_ = std::make_unique<oscar::TOscarClient>(std::move(s), std::move(e));
}

TICQAgent::~TICQAgent() {
  // Its events use client_ and may still be running.
  client_->Stop();
  client_.reset();
  try {
    Commit();  // the client's thread is gone: nothing held may stay unsynced
  } catch (...) {
  }
}

bool TICQAgent::LoggedIn() const { return client_->LoggedIn(); }
bool TICQAgent::LoggingIn() const { return client_->GetState() == oscar::TOscarClient::State::Connecting; }

void TICQAgent::Login() {
  // Cleared before the attempt starts, so that its own failure can queue a retry.
  failureDetached_ = false;
  client_->Login();
}

void TICQAgent::Logoff() {
  // Set before the client is told to log off, so that a connection failure reported meanwhile
  // queues no login. The lease goes last, after the logoff call, because another server may log in
  // once it is free.
  failureDetached_ = true;
  client_->Logoff();
  ReleaseLease();
}

void TICQAgent::ReleaseLease() {
  if (lease_) lease_->Release();
}

// UIN 0 never passes, which keeps an account without a number from logging in.
bool TICQAgent::CheckLease() { return config_.uin != 0 && (!lease_ || lease_->Check()); }

bool TICQAgent::LeaseHeld() const { return lease_ ? lease_->Held() : config_.uin != 0; }

std::string TICQAgent::LeaseHolder() const {
  if (lease_) return lease_->Holder();
  return config_.uin != 0 ? serverName_ : std::string();
}

std::vector<std::string> TICQAgent::Offered() const {
  if (shared_ && !LeaseHeld()) return {};
  return holding_.List();
}

void TICQAgent::AnnounceHeld() {
  if (!shared_) return;
  try {
    for (const std::string& uidl : holding_.List()) {
      const TKeyValueList held = TKeyValueList::FromText(holding_.Read(uidl));
      const TICQReceived m{held.Value("UIN"), held.Value("Msg"), held.Value("Time")};
      owner_.Announce(BuildNewMessageNotice(config_.alias, m, uidl));
    }
  } catch (const std::exception& e) {
    LogReceiveError(e);
  }
}

bool TICQAgent::SendText(const std::string& to, const std::string& text) { return client_->SendText(to, text); }

void TICQAgent::OnLogin() {
  LogWrite(Format("ICQ login successful: UIN=%d", config_.uin));
  // The messages asked for here come back through onOfflineMessage and take the same path through
  // Receive as live ones.
  client_->RequestOfflineMessages();
  client_->SetExtendedStatus(config_.workPhrase, "icqmood21");
}

void TICQAgent::OnConnectionFailed(const std::string& error) {
  Commit();
  LogWrite(Format("ICQ ConnectionFailed: UIN=%d, Error=%s", config_.uin, error.c_str()));
  if (!failureDetached_) owner_.ConnectionFailed(*this);
}

void TICQAgent::OnAuthRequest(const std::string& from, const std::string& reason) {
  LogWrite(Format("ICQ Authorize request: UIN=%s, Reason=%s", FoldControls(from).c_str(),
                  FoldControls(reason).c_str()));
  // Every request is granted, whatever its reason; no kernel is asked.
  client_->Authorize(from, true);
}

void TICQAgent::Receive(const std::string& from, const std::string& text, std::chrono::system_clock::time_point at) {
  try {
    const TICQReceived m = MakeReceived(from, text, at);
    const std::string uidl = holding_.Hold(HeldMessageText(m));
    const auto now = std::chrono::steady_clock::now();
    if (unannounced_.empty()) unannouncedSince_ = now;
    unannounced_.push_back(BuildNewMessageNotice(config_.alias, m, uidl));
    if (unannounced_.size() >= kBatch || now - unannouncedSince_ >= kBatchDelay) Commit();
  } catch (const std::exception& e) {
    LogReceiveError(e);
  }
}

void TICQAgent::LogReceiveError(const std::exception& e) const {
  LogWrite(Format("Ошибка при получении ICQ сообшения (Alias=%s):", config_.alias.c_str()) + e.what());
}

void TICQAgent::Commit() {
  if (unannounced_.empty()) return;
  std::vector<std::vector<uint8_t>> batch = std::exchange(unannounced_, {});
  // On the disk before a kernel hears of any of them; a failed write still
  // leaves those held before it.
  size_t durable = 0;
  try {
    holding_.Sync(&durable);
  } catch (const std::exception& e) {
    // A line for each message lost, as for one alone.
    for (size_t i = durable; i < batch.size(); ++i)
      LogReceiveError(e);
  }
  for (size_t i = 0; i < durable && i < batch.size(); ++i) {
    try {
      owner_.Announce(batch[i]);
    } catch (const std::exception& e) {
      LogReceiveError(e);
    }
  }
}

// --- TICQAgentList -----------------------------------------------------------

TICQAgentList::TICQAgentList(const std::string& configPath, TFileManager& files, const TICQTimings& timings)
    : files_(files) {
  const platform::TIniFile ini(configPath);
  fs::path program = fs::path(configPath).parent_path();
  if (program.empty()) program = ".";
  program = fs::absolute(program);
  for (TICQAgentConfig& config : ReadIcqAliases(ini)) {
    const std::string folder =
        files.Cluster().SharedStore && !files.RootDir().empty() && config.uin != 0
            ? AliasHoldingFolder(files.RootDir(), "icq", std::to_string(config.uin), false)
            : (program / "TEMP_FOR_ICQ" / (config.alias + "_ICQServ")).string() + "/";
    agents_.push_back(std::make_unique<TICQAgent>(*this, std::move(config), folder, timings, files));
  }
}

// The agents are cleared by hand because announcer_ is declared after agents_ and would be
// destroyed first, while client threads could still call Announce or ConnectionFailed.
TICQAgentList::~TICQAgentList() {
  Detach();
  agents_.clear();
}

void TICQAgentList::LoginAll() {
  // The worker's locale needs no setting here: texts are bytes of one code page.
  for (auto& a : agents_) {
    const auto& c = a->Config();
    if (a->LoggedIn() || a->LoggingIn() || c.uin == 0) continue;
    // Another server's number waits for the lease pass.
    const bool had = a->LeaseHeld();
    if (!a->CheckLease()) continue;
    if (!had) a->AnnounceHeld();
    LogWrite(Format("ICQ LOGIN ATTEMPT: Server=%s:%d, UIN=%d", c.server.c_str(), c.port, c.uin));
    a->Login();
  }
}

void TICQAgentList::LogoffAll() {
  for (auto& a : agents_) {
    const auto& c = a->Config();
    if (a->LoggedIn()) LogWrite(Format("ICQ LOGOFF ATTEMPT: Server=%s:%d, UIN=%d", c.server.c_str(), c.port, c.uin));
    // A login under way is called off as well, so that none comes up later;
    // every lease goes, also one kept through a failed connection.
    if (a->LoggedIn() || a->LoggingIn())
      a->Logoff();
    else
      a->ReleaseLease();
  }
}

void TICQAgentList::LeasePass() {
  for (auto& a : agents_) {
    const auto& c = a->Config();
    if (c.uin == 0) continue;
    const bool had = a->LeaseHeld();
    if (a->CheckLease()) {
      if (!had) a->AnnounceHeld();
      if (had || a->LoggedIn() || a->LoggingIn()) continue;
      LogWrite(Format("ICQ LOGIN ATTEMPT: Server=%s:%d, UIN=%d", c.server.c_str(), c.port, c.uin));
      a->Login();
    } else if (had && (a->LoggedIn() || a->LoggingIn())) {
      // Lost: another server may log in now; this one must not stay.
      LogWrite(Format("ICQ LOGOFF ATTEMPT: Server=%s:%d, UIN=%d", c.server.c_str(), c.port, c.uin));
      a->Logoff();
    }
  }
}

// LeaseCheck is in seconds: 5 gives 5000.
int32_t TICQAgentList::LeasePeriod() const { return files_.Cluster().LeaseCheck * 1000; }

namespace {

// Keeps an exception from reaching the worker that runs the job. The work stops where it threw, so
// later agents in that pass are not handled.
template <class F>
void Guarded(F work) {
  try {
    work();
  } catch (const std::exception& e) {
    LogWrite(std::string("Ошибка при выполнении команды ICQ (TCpuManager.ProcessICQTask):") + e.what());
  }
}

}  // namespace

void TICQAgentList::GuardedLoginAll() {
  Guarded([this] { LoginAll(); });
}

void TICQAgentList::GuardedLogoffAll() {
  Guarded([this] { LogoffAll(); });
}

void TICQAgentList::GuardedLeasePass() {
  Guarded([this] { LeasePass(); });
}

void TICQAgentList::Announce(const std::vector<uint8_t>& record) {
  // Copied by iterator range, so zero bytes inside the binary record are kept.
  announcer_.SendToAll(std::string(record.begin(), record.end()));
}

// Every agent is logged in again on the worker, not on the failing client's thread.
void TICQAgentList::ConnectionFailed(TICQAgent&) {
  // The job captures the list itself, so it must not run once the list is gone. Which agent failed
  // does not matter, since LoginAll skips those that are up.
  announcer_.Later([this] { GuardedLoginAll(); });
}

}  // namespace fsrv

// TICQAgentList: the ICQ accounts ("ICQAlias:" sections) and the kernels'
// ICQ commands, run on the kernels' ICQ worker.
//
// Each TICQAgent owns one OSCAR client; the client's events (login, logoff,
// failures, messages, authorisation requests) run on the client's own
// thread. Messages received are held as files in the agent's folder
// <program folder>/TEMP_FOR_ICQ/<alias>_ICQServ/ until a kernel accepts
// (into the store, as ".icq") or rejects them. A burst of messages is made
// durable as one batch (data, names, folder) when the client has handled
// what it read, after 64 messages or 10 ms at most, or when the session
// ends; each is announced once its batch is on the disk.
//
// Servers sharing one store share its ICQ numbers: an agent logs in only
// while its server holds the number's lease (TAliasLease, key: the UIN);
// LeasePass tries the others' numbers again and gives up a lost one. With
// [CLUSTER] SharedStore the messages are held in the store beside the lease
// (AliasHoldingFolder): only the lease's holder lists them, and a server
// that takes the lease announces every message held there.
//
// Threading: LoginAll, LogoffAll, LeasePass and HandleCommand on the ICQ
// gateway's worker; Attach and Detach from the kernel link's start and stop; events on
// the clients' threads. The list borrows the store, which outlives it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/announcer_slot.h"
#include "gateway/holding_folder.h"
#include "icq/icq_config.h"

namespace fsrv {

class TAliasLease;
class TFileManager;
class TICQAgentList;
namespace oscar {
class TOscarClient;
}

// Settings of the clients not taken from the configuration (tests shorten them).
struct TICQTimings {
  std::chrono::milliseconds keepAlive{std::chrono::seconds(60)};
  std::chrono::milliseconds loginTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds retryBase{std::chrono::seconds(1)};
  std::chrono::milliseconds retryMax{std::chrono::seconds(60)};
};

class TICQAgent {
 public:
  TICQAgent(TICQAgentList& owner, TICQAgentConfig config, std::string folder, const TICQTimings& timings,
            const TFileManager& files);
  ~TICQAgent();
  TICQAgent(const TICQAgent&) = delete;
  TICQAgent& operator=(const TICQAgent&) = delete;

  const std::string& Alias() const { return config_.alias; }
  const TICQAgentConfig& Config() const { return config_; }
  // The holding folder, with a trailing '/'.
  const std::string& Folder() const { return holding_.Dir(); }
  const THoldingFolder& Holding() const { return holding_; }
  // The held messages this server offers: all, unless they are held in a
  // shared store for the lease's holder and this server is not it.
  std::vector<std::string> Offered() const;
  // Announces every held message (a lease taken over).
  void AnnounceHeld();

  bool LoggedIn() const;
  bool LoggingIn() const;
  void Login();
  // Also gives up the lease: another server may log the number in.
  void Logoff();
  // Takes or re-asserts the number's lease; whether this server may log in.
  bool CheckLease();
  void ReleaseLease();
  // Whether this server holds the number now, and the server that does
  // (this one's name, another's, or "" when unknown). Any thread.
  bool LeaseHeld() const;
  std::string LeaseHolder() const;
  // Sends a text (Windows-1251) as a Unicode message; false when not logged in.
  [[nodiscard]] bool SendText(const std::string& to, const std::string& text);

 private:
  void OnLogin();
  void OnConnectionFailed(const std::string& error);
  void OnAuthRequest(const std::string& from, const std::string& reason);
  void Receive(const std::string& from, const std::string& text, std::chrono::system_clock::time_point at);
  // Syncs the messages held since the last commit and announces them; on the
  // client's thread, or on any once the client has stopped.
  void Commit();
  // The line of a message received and lost (or not announced).
  void LogReceiveError(const std::exception& e) const;

  TICQAgentList& owner_;
  const TICQAgentConfig config_;
  std::string serverName_;
  bool shared_;             // held in the store, beside the lease
  THoldingFolder holding_;  // held and synced on the client's thread only
  // Notices of the messages held and not yet synced, and when the first came.
  std::vector<std::vector<uint8_t>> unannounced_;
  std::chrono::steady_clock::time_point unannouncedSince_;
  // Set by a logoff so that it queues no new login.
  std::atomic<bool> failureDetached_{false};
  std::unique_ptr<TAliasLease> lease_;  // none for UIN 0 or without a store root
  std::unique_ptr<oscar::TOscarClient> client_;
};

class TICQAgentList {
 public:

  TICQAgentList(const std::string& configPath, TFileManager& files, const TICQTimings& timings = {});
  ~TICQAgentList();
  TICQAgentList(const TICQAgentList&) = delete;
  TICQAgentList& operator=(const TICQAgentList&) = delete;

  // The kernel link while it runs: new messages are announced through it,
  // and a failed connection queues a new login of all agents on its worker.
  void Attach(TKernelAnnouncer& announcer) { announcer_.Attach(announcer); }
  // Waits for an announcement under way.
  void Detach() { announcer_.Detach(); }

  void LoginAll();
  void LogoffAll();
  // The idle pass: agents without their number's lease try it again (and log
  // in when they get it); agents that lost it log off.
  void LeasePass();
  // Milliseconds between lease passes ([CLUSTER] LeaseCheck).
  int32_t LeasePeriod() const;
  // LoginAll, LogoffAll and LeasePass for the worker: a failure is logged.
  void GuardedLoginAll();
  void GuardedLogoffAll();
  void GuardedLeasePass();
  // The reply record of one ICQ record (0x83, the sub-command, key=value texts).
  std::vector<uint8_t> HandleCommand(const uint8_t* data, size_t length);

  size_t Count() const { return agents_.size(); }
  TICQAgent& Agent(size_t i) { return *agents_[i]; }

 private:
  friend class TICQAgent;
  // The agent of `alias` (case-blind; blank names "default"); null when none.
  TICQAgent* Find(const std::string& alias) const;
  void Announce(const std::vector<uint8_t>& record);
  void ConnectionFailed(TICQAgent& agent);

  TFileManager& files_;
  std::vector<std::unique_ptr<TICQAgent>> agents_;
  TAnnouncerSlot announcer_;
};

}  // namespace fsrv

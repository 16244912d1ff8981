// TMailAgentList: the SMTP aliases ("MailAlias:" sections), built once at
// start-up and unchanged while the server runs, so the list is read without
// a lock. Each TMailAgent has a lock of its own: sends through one alias run
// one after another (the kernels' and the administrator's mail workers may
// both send), sends through different aliases at the same time.
//
// An alias keeps one SMTP connection (one libcurl handle) across mails when
// IsDynamicConnection is 0; any failed send drops it.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/counters.h"
#include "mail/mail_compose.h"
#include "mail/mail_config.h"

namespace fsrv {

class TFileManager;
class TSendMailMessage;
class TMailCommand;
class TCustomKernListMessage;
class TKernMailServerInfoMessage;

struct TMailAgentSettings : TMailLogin {
  std::string AliasName;
  bool IsDynamicConnection = true;
  std::string Host;
  int32_t Port = 25;
  std::string UserTitle;
  std::string MailAgentName;
  int32_t TimeOut = 60;  // seconds without progress before a send fails
};

class TMailAgent {
 public:
  TMailAgent(TMailAgentSettings settings, TFileManager& files);
  ~TMailAgent();
  TMailAgent(const TMailAgent&) = delete;
  TMailAgent& operator=(const TMailAgent&) = delete;

  const std::string& AliasName() const { return settings_.AliasName; }
  const TMailAgentSettings& Settings() const { return settings_; }

  // The whole send under the alias's lock: result and AttachmentsSize in `reply`.
  void Send(TMailCommand& command, TSendMailMessage& reply);

  // Mails sent and failed since the start (any thread).
  uint64_t Sent() const { return sent_.Get(); }
  uint64_t Failed() const { return failed_.Get(); }

  // Diagnostics: an SMTP connection is held open between mails.
  bool Connected() const;

 private:
  struct TSession;
  void Transmit(TMailCommand& command, TSendMailMessage& reply);

  const TMailAgentSettings settings_;
  TFileManager& files_;
  mutable std::mutex lock_;
  std::unique_ptr<TSession> session_;  // the SMTP connection, when one is kept
  // Under the lock, kept from mail to mail for their memory: the message,
  // the attachments' contents.
  TMailText text_;
  std::vector<std::string> parts_;
  TCounter sent_, failed_;
};

class TMailAgentList {
 public:
  // Reads every "MailAlias:" section of the configuration in file order.
  TMailAgentList(const std::string& configPath, TFileManager& files);
  ~TMailAgentList();
  TMailAgentList(const TMailAgentList&) = delete;
  TMailAgentList& operator=(const TMailAgentList&) = delete;

  // First alias whose name equals `name` (ASCII letters case-blind); null when none.
  TMailAgent* FindAgent(const std::string& name) const;
  // Appends every alias name to the reply's list; result 0.
  void AddAliasNames(TCustomKernListMessage& reply) const;
  // The alias's settings (never its password); result 0 or 10.
  void GetServerInfo(const TMailCommand& command, TKernMailServerInfoMessage& reply) const;
  // Sends the request's mail; result 0, 3, 8, 9 or 10.
  void SendMail(TMailCommand& command, TSendMailMessage& reply) const;

  size_t Count() const { return agents_.size(); }
  TMailAgent& Agent(size_t i) const { return *agents_[i]; }

 private:
  std::vector<std::unique_ptr<TMailAgent>> agents_;
};

}  // namespace fsrv

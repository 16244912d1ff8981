// TMailBoxList: the POP3 and IMAP4 mailboxes ("BoxAlias:" and "MailBox:"
// sections), built once at start-up and unchanged while the server runs.
//
// A mailbox downloads the mails waiting on its server into its holding
// folder TEMP_FOR_MAIL/<alias>_MailBox/ of the program folder, deletes them
// on the server only once they are held, and keeps them there until a kernel
// accepts (into the message store) or rejects them.
//
// Servers sharing one store share its mailboxes: a mailbox downloads only
// while its server holds the mailbox's lease (TAliasLease); otherwise it
// stays idle, tries again at its check period (or [CLUSTER] LeaseCheck when
// it has none), and check_new_msg lists only what this server holds. With
// [CLUSTER] SharedStore the mails are held in the store instead, beside the
// lease (AliasHoldingFolder), so that they outlive their server: only the
// lease's holder lists them, and a server that takes the lease announces
// every mail held there to its kernels.
//
// Threading: every operation runs on the kernels' mail worker only, so the
// mailboxes take no lock (Stats, LeaseHeld and LeaseHolder excepted: any
// thread). The list borrows the store, which outlives it.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/counters.h"
#include "gateway/gateway_result.h"
#include "gateway/holding_folder.h"
#include "mail/mail_client.h"
#include "mail/mail_reader.h"

namespace fsrv {

class TAliasLease;
class TFileManager;

struct TStoredAttachment {
  std::string Name;
  uint32_t FSID = 0;
};
struct TAcceptedMail {
  std::string UIDL;
  uint32_t FSID = 0;  // the description file's identifier; 0 until reserved
  std::vector<TStoredAttachment> Attachments;
};

struct TMailBoxInfo {
  std::string BoxType, Port, Host, UserName, MailBoxName, CheckTimeOut;
};


class TMailBox {
 public:
  // Called with each mail a timer pass downloaded, already read.
  using TAnnounce = std::function<void(const TMailBox& box, const TMailInfo& info)>;

  virtual ~TMailBox();  // releases the lease
  TMailBox(const TMailBox&) = delete;
  TMailBox& operator=(const TMailBox&) = delete;

  const std::string& AliasName() const { return aliasName_; }
  uint8_t BoxKind() const { return boxKind_; }
  int32_t CheckPeriod() const { return checkPeriod_; }
  const std::string& HoldingDir() const { return holding_.Dir(); }
  const THoldingFolder& Holding() const { return holding_; }

  // check_new_msg: downloads (while holding the lease), then lists every
  // held mail (also after a failure).
  uint8_t CheckNewMail(std::vector<std::string>& names);
  // The automatic check when its period, counted from the end of the last
  // one, has passed: downloads and announces
  // each new mail that can be read, while holding the lease. The lease is
  // tried at the first pass and then at each check.
  void TimerTick(const TAnnounce& announce);
  // Downloads into the holding folder; the UIDLs of the new mails when asked.
  // 0, or 11 on any error (logged).
  virtual uint8_t Fetch(std::vector<std::string>* newUidls) = 0;

  // For the status: checks since the start, the last one's result and time
  // (Unix seconds, 0 before the first) and the mails held now. Any thread.
  struct TStats {
    uint64_t checks = 0;
    uint8_t lastResult = 0;
    int64_t lastCheckAt = 0;
    size_t held = 0;
  };
  TStats Stats() const;
  // Whether this server serves the mailbox now, and the server that does
  // (this one's name, another's, or "" when unknown). Any thread.
  bool LeaseHeld() const;
  std::string LeaseHolder() const;

  uint8_t GetMailInfo(const std::string& uidl, TMailInfo& info) const;
  uint8_t AcceptMail(const std::string& uidl, TAcceptedMail& accepted);
  uint8_t RejectMail(const std::string& uidl);
  // The settings a kernel is shown; each kind adds what is its own.
  virtual void GetBoxInfo(TMailBoxInfo& info) const;

 protected:
  TMailBox(std::string aliasName, uint8_t kind, int32_t checkPeriod, const std::string& programDir,
           TMailServer server, TFileManager& files);
  void LogFetchError(const std::string& text) const;
  // The number of messages one check takes of the `count` the server
  // announced (at most MaxMailsPerCheck; logged when fewer).
  int32_t TakenPerCheck(int32_t count) const;
  // One more refused message in a row; throws (ending the check) after a few.
  void CountFailure(int& failures) const;
  // Makes the mails held by this fetch durable, then marks each of their
  // messages (by number) deleted on the server; after a failed write only
  // those held before it. The first error goes into `failure` unless it
  // holds one already. Returns how many of `held` (the first ones) are
  // durable.
  size_t DeleteWhenDurable(const std::vector<int32_t>& held, const std::function<void(int32_t)>& markDeleted,
                         std::exception_ptr& failure);

  // Fetch, counted for the status.
  uint8_t CountedFetch(std::vector<std::string>* newUidls);
  // Takes or re-asserts the lease; whether this server may download.
  bool CheckLease();
  // Announces every mail held (a lease taken over).
  void AnnounceHeld(const TAnnounce& announce) const;

  std::string aliasName_;
  uint8_t boxKind_;
  int32_t checkPeriod_;
  uint32_t lastCheck_;
  bool shared_;  // the store is shared: held mails live there, beside the lease
  THoldingFolder holding_;
  TMailServer server_;
  TFileManager& files_;
  TCounter checks_;
  std::atomic<uint8_t> lastResult_{0};
  std::atomic<int64_t> lastCheckAt_{0};
  std::unique_ptr<TAliasLease> lease_;  // none without a store root
  int32_t leasePeriod_;                 // ms between attempts when there is no check
  uint32_t leaseAt_ = 0;
  bool leaseTried_ = false;
};

class TPOP3MailBox : public TMailBox {
 public:
  TPOP3MailBox(std::string aliasName, int32_t checkPeriod, const std::string& programDir, TMailServer server,
               TFileManager& files);
  uint8_t Fetch(std::vector<std::string>* newUidls) override;
  void GetBoxInfo(TMailBoxInfo& info) const override;
};

class TIMAP4MailBox : public TMailBox {
 public:
  TIMAP4MailBox(std::string aliasName, int32_t checkPeriod, const std::string& programDir, TMailServer server,
                std::string mailBoxName, TFileManager& files);
  uint8_t Fetch(std::vector<std::string>* newUidls) override;
  void GetBoxInfo(TMailBoxInfo& info) const override;
  const std::string& MailBoxName() const { return mailBoxName_; }

 private:
  std::string mailBoxName_;
};

class TMailBoxList {
 public:
  // Reads the sections of the configuration file; holding folders are made
  // below `programDir` (with a trailing '/'; default: the program folder).
  TMailBoxList(const std::string& configPath, TFileManager& files, const std::string& programDir = "");
  ~TMailBoxList();
  TMailBoxList(const TMailBoxList&) = delete;
  TMailBoxList& operator=(const TMailBoxList&) = delete;

  TMailBox* FindBox(const std::string& name) const;
  const std::vector<std::unique_ptr<TMailBox>>& Boxes() const { return boxes_; }

  // TimerTick of every mailbox in list order.
  void TimerPass(const TMailBox::TAnnounce& announce);
  // A stop: the check under way ends now (its mailbox answers 11, what it
  // held stays held) and every check fails at once until ResumeChecks. Any
  // thread.
  void StopChecks();
  void ResumeChecks();

  // The kernels' commands: 10 and the log line when no mailbox has the name,
  // otherwise the mailbox operation's result.
  uint8_t GetBoxInfo(const std::string& alias, TMailBoxInfo& info) const;
  uint8_t CheckNewMail(const std::string& alias, std::vector<std::string>& names) const;
  uint8_t GetMailInfo(const std::string& alias, const std::string& uidl, TMailInfo& info) const;
  uint8_t AcceptMail(const std::string& alias, const std::string& uidl, TAcceptedMail& accepted) const;
  uint8_t RejectMail(const std::string& alias, const std::string& uidl) const;
  // Mailbox alias names in list order (get_mailboxes lists them first).
  void AddAliasNames(std::vector<std::string>& names) const;

 private:
  TMailStop stop_;  // before the mailboxes, whose sessions borrow it
  std::vector<std::unique_ptr<TMailBox>> boxes_;
};

}  // namespace fsrv

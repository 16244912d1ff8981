// The mail gateway's commands (the replies they build are in mail_format.h).
//
// A command object lives for one command: the dispatcher (the kernels' mail
// worker, or the administrator's for send-mail) creates it, calls Execute
// with the received record and frees it. Execute decodes the items, runs the
// handler (an operation of the alias list or the mailbox list) and hands
// exactly one reply to the caller's Send, on the calling thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/keyvalue.h"
#include "gateway/gateway_result.h"
#include "mail/mail_format.h"

namespace fsrv {

class TMailAgentList;
class TMailBoxList;

// The mail gateway's two alias lists, borrowed; a null list answers
// grNoAlias.
struct TMailLists {
  TMailAgentList* mail = nullptr;
  TMailBoxList* boxes = nullptr;
};

// A received command: its bytes (borrowed for the call) and where its reply
// goes (false when it did not go out). The result codes of the replies are
// the gateways' (gateway/gateway_result.h).
struct TReceivedCommand {
  const uint8_t* Data = nullptr;
  size_t Length = 0;
  std::function<bool(const uint8_t* data, size_t length)> Send;
};

// ---- commands ----

class TMailCommand {
 public:
  virtual ~TMailCommand();
  TMailCommand(const TMailCommand&) = delete;
  TMailCommand& operator=(const TMailCommand&) = delete;

  // Decode, run, reply. Never throws.
  virtual void Execute(const TReceivedCommand& command);

  const std::string& Alias() const { return alias_; }
  const std::string& UserData() const { return userData_; }
  const std::string& LogName() const { return logName_; }
  TMailMessage* Reply() const { return reply_.get(); }
  // Why the command is answered with a non-zero code, for its log line
  // (empty: what the code means).
  void NoteFailure(std::string why) { failure_ = std::move(why); }

 protected:
  using Handler = std::function<void(TMailMessage& reply)>;

  TMailCommand(const TMailLists& lists, uint8_t prefixLength, std::string logName);

  // The class's own keys; throws when one does not decode.
  virtual void ReadItems(const TKeyValueList& items) { (void)items; }
  virtual std::unique_ptr<TMailMessage> MakeReply() const = 0;
  // Every line of a command goes through here.
  virtual void Log(const std::string& text) const;
  // What names the command's object in a failure line ("Alias=x").
  virtual std::string FailureNames() const;

  // Reads the items into the command and the reply; 0 or 9.
  uint8_t Decode(const TReceivedCommand& command, TMailMessage& reply);
  // Builds the current reply and sends it; false when it did not go out.
  bool SendReply(const TReceivedCommand& command);
  void SetReply(std::unique_ptr<TMailMessage> reply) { reply_ = std::move(reply); }

  const TMailLists lists_;
  Handler handler_;

 private:
  std::string alias_;
  const uint8_t prefixLength_;
  std::string userData_;
  std::unique_ptr<TMailMessage> reply_;
  const std::string logName_;
  std::string failure_;
};

class TKernMailCommand : public TMailCommand {
 protected:
  TKernMailCommand(const TMailLists& lists, std::string logName)
      : TMailCommand(lists, 2, std::move(logName)) {}
};

// Commands that name a held mail by its UIDL (get_msg_info, accept, reject).
class TKernUidlCommand : public TKernMailCommand {
 public:
  const std::string& UIDL() const { return uidl_; }

 protected:
  using TKernMailCommand::TKernMailCommand;
  void ReadItems(const TKeyValueList& items) override;
  std::string FailureNames() const override;

 private:
  std::string uidl_;
};

struct TAttachment {
  int32_t FSID = 0;
  std::string FileType;    // extension without its dot, lower case
  std::string StoredPath;  // filled in by the send
  std::string TempPath;    // filled in by the send
};
using TAttachments = std::vector<TAttachment>;

// True when `type` can only name an extension: ASCII letters, digits, '_', '-'.
bool IsPlainFileType(const std::string& type);
// The Attachments value: FSID=type items of comma list text. Throws when an
// FSID is not a decimal integer or a type is not a plain extension.
TAttachments ParseAttachments(const std::string& value);

// The kernels' and the administrator's send: the alias list's SendMail.
class TSendMailCommand : public TMailCommand {
 public:
  std::string Charset = "windows-1251";
  std::string Subject, From, Body, To;
  TAttachments Attachments;

 protected:
  TSendMailCommand(const TMailLists& lists, uint8_t prefixLength, std::string logName);
  void ReadItems(const TKeyValueList& items) override;
  std::string FailureNames() const override;
};

// Sub-command 0.
class TKernGetMailBoxesCommand : public TKernMailCommand {
 public:
  explicit TKernGetMailBoxesCommand(const TMailLists& lists);

 protected:
  std::unique_ptr<TMailMessage> MakeReply() const override;
};

// Sub-command 1: a mailbox alias answers in the mailbox form, anything else
// in the SMTP server form.
class TKernMailBoxInfoCommand : public TKernMailCommand {
 public:
  explicit TKernMailBoxInfoCommand(const TMailLists& lists);
  void Execute(const TReceivedCommand& command) override;

 protected:
  std::unique_ptr<TMailMessage> MakeReply() const override;
};

// Sub-command 2.
class TKernSendMailCommand : public TSendMailCommand {
 public:
  explicit TKernSendMailCommand(const TMailLists& lists);

 protected:
  std::unique_ptr<TMailMessage> MakeReply() const override;
};

// Sub-command 3.
class TKernCheckNewMailCommand : public TKernMailCommand {
 public:
  explicit TKernCheckNewMailCommand(const TMailLists& lists);

 protected:
  std::unique_ptr<TMailMessage> MakeReply() const override;
};

// Sub-command 4.
class TKernGetMailInfoCommand : public TKernUidlCommand {
 public:
  explicit TKernGetMailInfoCommand(const TMailLists& lists);

 protected:
  std::unique_ptr<TMailMessage> MakeReply() const override;
};

// Sub-command 5.
class TKernAcceptMailCommand : public TKernUidlCommand {
 public:
  explicit TKernAcceptMailCommand(const TMailLists& lists);

 protected:
  std::unique_ptr<TMailMessage> MakeReply() const override;
};

// Sub-command 6.
class TKernRejectMailCommand : public TKernUidlCommand {
 public:
  explicit TKernRejectMailCommand(const TMailLists& lists);

 protected:
  std::unique_ptr<TMailMessage> MakeReply() const override;
};

// The administrator's send-mail (record type 4); its lines go to the
// administrator's log.
class TAdminSendMailCommand : public TSendMailCommand {
 public:
  explicit TAdminSendMailCommand(const TMailLists& lists);

 protected:
  std::unique_ptr<TMailMessage> MakeReply() const override;
  void Log(const std::string& text) const override;
};

// The command object of a kernel MAIL sub-command; null outside 0..6.
std::unique_ptr<TMailCommand> MakeKernMailCommand(uint8_t subCommand, const TMailLists& lists);

}  // namespace fsrv

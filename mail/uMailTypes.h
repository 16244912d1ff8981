// The mail gateway's commands and replies.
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
#include "gateway/gateway_record.h"
#include "gateway/gateway_result.h"

namespace fsrv {

class TMailAgentList;
class TMailBoxList;
struct TMailInfo;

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

// ---- replies ----

// The most one kernel record carries: the transport refuses a record over
// 65535 bytes, 4 of which are its header.
constexpr size_t kMaxReplyPayload = 0xFFFF - 4;

class TMailMessage {
 public:
  virtual ~TMailMessage() = default;

  uint8_t Result = grOk;
  std::string UserData;
  std::string Alias;

  // A gateway record (Kind, Code): own items, then "alias=", "Error=" and "UserData=". A
  // payload over kMaxReplyPayload is shortened where the class can (texts
  // cut, lists cut, an item "Truncated=1" saying so; logged), so that the
  // reply still reaches the kernel.
  const std::string& Build();
  const std::string& Payload() const { return buffer_; }

 protected:
  // The record's first byte (the mail gateway's code) and second.
  virtual uint8_t Kind() const { return gcMail; }
  virtual uint8_t Code() const = 0;
  virtual void WriteOwnItems(std::vector<std::string>& items) { (void)items; }
  // Makes the payload at least `excess` bytes shorter; false when it cannot.
  virtual bool Shorten(size_t excess) {
    (void)excess;
    return false;
  }
  // What was shortened, for the log line.
  virtual std::string ShortenedWhat() const { return {}; }

 private:
  void BuildOnce();
  std::string buffer_;
};

class TSendMailMessage : public TMailMessage {
 public:
  int64_t AttachmentsSize = 0;
};

class TKernSendMailMessage : public TSendMailMessage {
 protected:
  uint8_t Code() const override { return 2; }
  void WriteOwnItems(std::vector<std::string>& items) override;
};

// The administrator's record type 4 and the result byte.
class TAdminSendMailMessage : public TSendMailMessage {
 protected:
  uint8_t Kind() const override { return 4; }
  uint8_t Code() const override { return Result; }
  void WriteOwnItems(std::vector<std::string>& items) override;
};

class TCustomKernListMessage : public TMailMessage {
 public:
  std::vector<std::string> Names;

 protected:
  void WriteOwnItems(std::vector<std::string>& items) override;
  // Names from the end are left out (Count counts those listed).
  bool Shorten(size_t excess) override;
  std::string ShortenedWhat() const override;

 private:
  size_t total_ = 0;  // names before shortening
  bool cut_ = false;
};

// check_new_msg: the UIDLs of held mails.
class TKernMailListMessage : public TCustomKernListMessage {
 protected:
  uint8_t Code() const override { return 3; }
};

// get_mailboxes: mailbox aliases, then mail aliases.
class TKernMailBoxesListMessage : public TCustomKernListMessage {
 protected:
  uint8_t Code() const override { return 0; }
};

struct TTextPart {
  std::string ContentType;
  std::string Text;
};
using TTextParts = std::vector<TTextPart>;

// get_msg_info reply and the new-mail notification.
class TKernMailInfoMessage : public TMailMessage {
 public:
  std::string From, UIDL, Body, Subject, To, ContentType, Cc, Date;
  std::vector<std::string> AttachmentNames;

  // A part that is not text/plain is held with a placeholder text.
  void AddTextPart(const std::string& contentType, const std::string& text);
  const TTextParts& TextParts() const { return textParts_; }
  // 1-based; throws outside the range.
  const TTextPart& TextPart(int number) const;

 protected:
  uint8_t Code() const override { return 4; }
  void WriteOwnItems(std::vector<std::string>& items) override;
  // The longest texts are cut (body, text parts, headers), then attachment
  // names and text parts from the end.
  bool Shorten(size_t excess) override;
  std::string ShortenedWhat() const override;

 private:
  TTextParts textParts_;
  bool cut_ = false;
};

class TKernAcceptMailMessage : public TMailMessage {
 public:
  std::string UIDL;
  int32_t FSID = 0;
  std::vector<std::pair<std::string, int32_t>> StoredAttachments;  // name, FSID

 protected:
  uint8_t Code() const override { return 5; }
  void WriteOwnItems(std::vector<std::string>& items) override;
};

class TKernRejectMailMessage : public TMailMessage {
 public:
  std::string UIDL;

 protected:
  uint8_t Code() const override { return 6; }
  void WriteOwnItems(std::vector<std::string>& items) override;
};

// get_mailbox_info for an SMTP alias. The password is never part of it.
class TKernMailServerInfoMessage : public TMailMessage {
 public:
  std::string IsDynamicConnection, Port, UserTitle, Host, MailAgentName, UserName;

 protected:
  uint8_t Code() const override { return 1; }
  void WriteOwnItems(std::vector<std::string>& items) override;
};

// get_mailbox_info for a mailbox alias; "MailBoxName=" only for IMAP.
class TKernMailBoxInfoMessage : public TMailMessage {
 public:
  std::string Port, CheckTimeOut, BoxType, MailBoxName, Host, UserName;

 protected:
  uint8_t Code() const override { return 1; }
  void WriteOwnItems(std::vector<std::string>& items) override;
};

// The get_msg_info reply (and the new-mail announcement) filled from what
// the mailbox read; the result is left as it is.
void FillMailInfoReply(const TMailInfo& info, TKernMailInfoMessage& reply);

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

 protected:
  using Handler = std::function<void(TMailMessage& reply)>;

  TMailCommand(const TMailLists& lists, uint8_t prefixLength, std::string logName);

  // The class's own keys; throws when one does not decode.
  virtual void ReadItems(const TKeyValueList& items) { (void)items; }
  virtual std::unique_ptr<TMailMessage> MakeReply() const = 0;
  // Every line of a command goes through here.
  virtual void Log(const std::string& text) const;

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

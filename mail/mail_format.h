// The mail gateway's replies: each one the gateway record (or, for the
// administrator's send-mail, the administrator's record) a command answers
// with, built from fields the command filled. Pure: no I/O, no lists.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gateway/gateway_record.h"
#include "gateway/gateway_result.h"

namespace fsrv {

struct TMailInfo;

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

}  // namespace fsrv

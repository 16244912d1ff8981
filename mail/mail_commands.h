// The mail gateway's commands in the gateways' one shape (gateway/
// gateway_command.h): the kernels' sub-commands 0..6 as a table, each row in
// the sub-command's own file (kern_<word>.cpp), and the administrator's
// send-mail (record type 4, admin_send.cpp) as a table of one. The replies
// they build are in mail_format.h.
//
// A command replies itself, exactly once, through the caller's Send on the
// calling thread; the kernels' worker or the administrator's runs it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/keyvalue.h"
#include "gateway/gateway_command.h"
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

struct TAttachment {
  int32_t FSID = 0;
  std::string FileType;    // extension without its dot, lower case
  std::string StoredPath;  // filled in by the send
};
using TAttachments = std::vector<TAttachment>;

// True when `type` can only name an extension: ASCII letters, digits, '_', '-'.
bool IsPlainFileType(const std::string& type);
// The Attachments value: FSID=type items of comma list text. Throws when an
// FSID is not a decimal integer or a type is not a plain extension.
TAttachments ParseAttachments(const std::string& value);

// One mail command on its way through the step: what it names, what its row
// decoded, and the reply the row made. Lives for one command.
class TMailCommand : public TGatewayCall {
 public:
  TMailCommand(const TMailLists& lists, bool admin) : Lists(lists), Admin(admin) {}

  const TMailLists Lists;
  // The administrator's send-mail: its lines go to the administrator's log.
  const bool Admin;

  const std::string& Alias() const { return alias_; }
  const std::string& UserData() const { return userData_; }
  // The command as its lines name it (MAIL "send", ADMIN "cmSendMail").
  std::string LogName() const;
  // Why the command is answered with a non-zero code, for its log line.
  void NoteFailure(std::string why) { Why = std::move(why); }
  // Every line of a command goes through here.
  void Log(const std::string& text) const;
  // The line of the received command.
  std::string ReceivedLine() const;

  // Reads Alias and UserData (or USER_DATA) from the items.
  void ReadNames();
  // A new reply of type T, naming the command's alias and user data.
  template <class T>
  T& NewReply() {
    auto reply = std::make_unique<T>();
    T& out = *reply;
    out.UserData = userData_;
    out.Alias = alias_;
    Reply = std::move(reply);
    return out;
  }
  template <class T>
  T& ReplyAs() const { return static_cast<T&>(*Reply); }

  // The held mail's name (get_msg_info, accept, reject).
  std::string UIDL;
  // A send's items.
  std::string Charset = "windows-1251";
  std::string Subject, From, Body, To;
  TAttachments Attachments;

  std::unique_ptr<TMailMessage> Reply;

 private:
  std::string alias_;
  std::string userData_;
};

// ---- the rows, one per file ----

extern const TGatewayCommand<TMailCommand> kMailGetMailBoxes;  // 0
extern const TGatewayCommand<TMailCommand> kMailBoxInfo;       // 1
extern const TGatewayCommand<TMailCommand> kMailSend;          // 2
extern const TGatewayCommand<TMailCommand> kMailCheckNewMsg;   // 3
extern const TGatewayCommand<TMailCommand> kMailGetMsgInfo;    // 4
extern const TGatewayCommand<TMailCommand> kMailAccept;        // 5
extern const TGatewayCommand<TMailCommand> kMailReject;        // 6
extern const TGatewayCommand<TMailCommand> kAdminSendMail;     // record type 4

// What both sends share: the items decoded, the alias list's SendMail.
void DecodeSendMail(TMailCommand& command);
TCommandOutcome RunSendMail(TMailCommand& command);
// The decode of the commands on a held mail: the reply it builds, and the
// UIDL that names the mail.
void DecodeUidl(TMailCommand& command);
template <class TReply>
void DecodeHeldMail(TMailCommand& command) {
  command.NewReply<TReply>();
  DecodeUidl(command);
}

// ---- running them ----

// One kernel MAIL record (0x80, the sub-command, items) through the table:
// its reply goes to `command.Send`. Returns that reply, null when there was
// none (a record shorter than two bytes, a sub-command outside the table).
// Never throws.
std::unique_ptr<TMailMessage> RunKernMailCommand(const TMailLists& lists, const TReceivedCommand& command);
// The administrator's send-mail (record type 4), answered with 4 and the
// result byte. As RunKernMailCommand.
std::unique_ptr<TMailMessage> RunAdminSendMail(const TMailLists& lists, const TReceivedCommand& command);

// The administrator's send-mail as its worker holds it.
class TAdminSendMailCommand {
 public:
  explicit TAdminSendMailCommand(const TMailLists& lists) : lists_(lists) {}
  void Execute(const TReceivedCommand& command) { RunAdminSendMail(lists_, command); }

 private:
  const TMailLists lists_;
};

}  // namespace fsrv

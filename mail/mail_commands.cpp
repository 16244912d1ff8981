/*
 * Takes a mail command from its received bytes to its reply, for the kernels and for the
 * administrator. RunMail builds a TMailCommand and hands it to a TMailStep, whose overrides parse
 * the record, word the log lines and send the reply, while the table's rows supply the decoding
 * and the work. The command object carries the items, the decoded fields and the reply between
 * these stages. The sends share DecodeSendMail, which throws on a bad charset or attachment, and
 * RunSendMail, which passes the decoded command to the mail agents.
 */
#include "mail/mail_commands.h"

#include <iterator>
#include <string_view>

#include "common/error.h"
#include "common/keyvalue.h"
#include "gateway/gateway_record.h"
#include "gateway/gateway_result.h"
#include "log/log.h"
#include "platform/code_page.h"
#include "mail/mail_agent.h"
#include "mail/mail_header.h"
#include "platform/text.h"

namespace fsrv {

// ---- the command ----

std::string TMailCommand::LogName() const {
  return Admin ? std::string("ADMIN \"cmSendMail\"") : "MAIL \"" + Word + "\"";
}

void TMailCommand::Log(const std::string& text) const {
  if (Admin) LogWriteTagged(text, "Admin");
  else LogWrite(text);
}

std::string TMailCommand::ReceivedLine() const { return LogName() + " command: " + JoinCommaText(Items.Lines()); }

void TMailCommand::ReadNames() {
  alias_ = Items.Value("Alias");
  userData_ = Items.Value("UserData");
  if (userData_.empty()) userData_ = Items.Value("USER_DATA");
}

void DecodeUidl(TMailCommand& command) { command.UIDL = command.Items.Value("UIDL"); }

// ---- the step ----

namespace {

// Fits the shared command step to mail. Parse brings both record forms to the same Sub and Items,
// so the other overrides seldom need to tell them apart. The received command is held by reference
// and must outlive the step.
class TMailStep : public TCommandStep<TMailCommand> {
 public:
  TMailStep(std::span<const TRow> table, const TReceivedCommand& received)
      : TCommandStep(table), received_(received) {}

 protected:
  uint8_t Gateway() const override { return gcMail; }

  bool Parse(TMailCommand& c, const uint8_t* data, size_t length) const override {
    if (c.Admin) {
      // The administrator's record: one type byte, then the texts.
      c.Sub = 4;
      // A record of only the type byte, or none at all, is still accepted and leaves Items as
      // constructed.
      if (data && length > 1) c.Items = TKeyValueList(UnpackTexts(data + 1, int64_t(length - 1)));
    } else {
      const std::optional<TGatewayRecord> record = ParseGatewayRecord(data, length);
      if (!record) return false;
      c.Sub = record->Code;
      c.Items = std::move(record->Items);
    }
    // Must precede the decoding, because NewReply copies the alias and user data into the reply it
    // makes.
    c.ReadNames();
    return true;
  }

  void Log(const TMailCommand& c, const std::string& line) const override { c.Log(line); }
  // A sub-command outside the table is not logged as a command.
  std::string Received(const TMailCommand& c) const override { return c.Word.empty() ? "" : c.ReceivedLine(); }
  std::string DecodeFailed(const TMailCommand& c, const std::string& what) const override {
    return "Error decoding command " + c.LogName() + ":" + what;
  }

  TCommandOutcome Unknown(TMailCommand& c) const override {
    c.Log(Format("Неизвестная команда подсистемы MAIL: %Xh", c.Sub));
    // No result and no reply object: a kernel gets no answer to a sub-command outside the table.
    return std::nullopt;
  }
  TCommandOutcome Failed(TMailCommand& c, const char* what) const override {
    c.Log("Error processing command " + c.LogName() + ": " + (what ? what : "неизвестная ошибка"));
    // What the handler got to stands; only a foreign exception goes unanswered.
    if (!what || !c.Reply) return std::nullopt;
    return TGatewayResult(c.Reply->Result);
  }

  std::string CommandName(const TMailCommand& c) const override { return c.LogName(); }
  std::string FailureNames(const TMailCommand& c) const override {
    std::string names = "Alias=" + c.Alias();
    // Admin has to be tested first: the administrator's Sub is 4, the same number as the kernels'
    // get_msg_info, and would otherwise be logged with a UIDL.
    if (c.Admin || c.Sub == kMailSend.Sub) names += ", To=" + EscapeValue(c.To) + ", Charset=" + c.Charset;
    else if (c.Sub == kMailGetMsgInfo.Sub || c.Sub == kMailAccept.Sub || c.Sub == kMailReject.Sub)
      names += ", UIDL=" + c.UIDL;
    return names;
  }

  // The reply goes out here; nothing is returned to the gateway.
  std::optional<std::string> Reply(TMailCommand& c, TGatewayResult result) const override {
    if (!c.Reply) return std::nullopt;
    // Stored before Build, so that the bytes sent carry the final result.
    c.Reply->Result = result;
    const std::string& payload = c.Reply->Build();
    const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
    // A missing Send counts as a failed one. Either is only logged, and RunMail still returns the
    // reply object.
    if (!received_.Send || !received_.Send(bytes, payload.size()))
      c.Log("Error processing command " + c.LogName() + ": ответ не отправлен");
    return std::nullopt;
  }
  void Crashed(const TMailCommand& c, const char* what) const override {
    c.Log("Error processing command " + c.LogName() + ": " + (what ? what : "неизвестная ошибка"));
  }

 private:
  const TReceivedCommand& received_;
};

std::unique_ptr<TMailMessage> RunMail(std::span<const TGatewayCommand<TMailCommand>> table, bool admin,
                                      const TMailLists& lists, const TReceivedCommand& received) {
  TMailCommand command(lists, admin);
  TMailStep(table, received).Run(command, received.Data, received.Length);
  // Moved out because the command ends here; null when no reply was made.
  return std::move(command.Reply);
}

}  // namespace

std::unique_ptr<TMailMessage> RunKernMailCommand(const TMailLists& lists, const TReceivedCommand& command) {
  // Built at the first call, not at program start, when rows defined in other files might not be
  // initialised yet.
  static const TGatewayCommand<TMailCommand> kTable[] = {kMailGetMailBoxes, kMailBoxInfo, kMailSend,  kMailCheckNewMsg,
                                                         kMailGetMsgInfo,   kMailAccept,  kMailReject};
  return RunMail(kTable, false, lists, command);
}

std::unique_ptr<TMailMessage> RunAdminSendMail(const TMailLists& lists, const TReceivedCommand& command) {
  static const TGatewayCommand<TMailCommand> kTable[] = {kAdminSendMail};
  return RunMail(kTable, true, lists, command);
}

// ---- send ----

bool IsPlainFileType(const std::string& type) {
  // An empty type passes, so the item 12= gives an attachment without a type. Dots and slashes do
  // not pass, so a type cannot add a path or a second extension.
  for (char c : type)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

namespace {

// Accepts an optional sign and at least one digit, nothing else; `value` is left untouched on
// failure.
bool ParseDecimal(const std::string& text, int32_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // The bound is one above INT32_MAX so that -2147483648 gets through; 2147483648 without the
    // sign is refused after the loop. Testing at every digit also keeps v far from overflowing,
    // however long the text.
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  v = negative ? -v : v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  value = int32_t(v);
  return true;
}

}  // namespace

// One bad item throws and so discards the whole list. For example, 12=PDF gives FSID 12 and type
// pdf, and 12=a=b is split at the first equals sign and refused for its type.
TAttachments ParseAttachments(const std::string& value) {
  TAttachments out;
  for (const std::string& item : SplitCommaText(value)) {
    const size_t eq = item.find('=');
    // An item without an equals sign is taken as a type with an empty id, which ParseDecimal then
    // refuses.
    const std::string id = eq == std::string::npos ? std::string() : item.substr(0, eq);
    std::string type = eq == std::string::npos ? item : item.substr(eq + 1);
    for (char& c : type)
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
    TAttachment a;
    if (!ParseDecimal(id, a.FSID)) throw Exception("'" + id + "' is not a valid integer value");
    if (!IsPlainFileType(type)) throw Exception("Недопустимый тип файла вложения: '" + type + "'");
    a.FileType = type;
    out.push_back(std::move(a));
  }
  return out;
}

void DecodeSendMail(TMailCommand& c) {
  const TKeyValueList& items = c.Items;
  c.Charset = items.Value("Charset");
  if (c.Charset.empty()) c.Charset = "windows-1251";
  // The name goes into headers as it is.
  for (char ch : c.Charset)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
          std::string_view("!#$%&'+^_`{}~-.:").find(ch) != std::string_view::npos))
      throw Exception("Недопустимое имя кодировки: '" + c.Charset + "'");
  // The mail's bytes must be in the charset it declares, and its addresses
  // and header syntax stay ASCII (UTF-16 and the like cannot carry them).
  if (!platform::CharsetKnown(c.Charset)) throw Exception("Неизвестная кодировка: '" + c.Charset + "'");
  // A sample of the characters that addresses and headers use. It must encode to exactly the same
  // bytes; in UTF-16 each letter takes two, so the comparison fails.
  const std::string ascii = "Az09 <>@.,;:\"=?_-";
  if (platform::EncodeText(c.Charset, ascii) != ascii)
    throw Exception("Кодировка '" + c.Charset + "' не совместима с ASCII");
  c.Subject = items.Value("Subject");
  c.From = items.Value("From");
  c.To = items.Value("To");
  c.Body = items.Value("Body");
  if (c.Body.empty()) c.Body = items.Value("Msg");
  c.Attachments = ParseAttachments(items.Value("Attachments"));
}

TCommandOutcome RunSendMail(TMailCommand& c) {
  // The row's decode must already have made a TSendMailMessage: ReplyAs dereferences the reply and
  // casts it unchecked. SendMail receives this reply, and whatever Result it then holds becomes
  // the command's outcome.
  auto& reply = c.ReplyAs<TSendMailMessage>();
  if (c.Lists.mail) c.Lists.mail->SendMail(c, reply);
  else reply.Result = grNoAlias;
  return TGatewayResult(reply.Result);
}

}  // namespace fsrv

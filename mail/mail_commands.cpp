/*
 * Takes one mail command from its received bytes to a sent reply. Execute makes the reply object,
 * Decode fills the command's fields and the reply's code from the record, the handler then acts on
 * the reply, and SendReply passes the built bytes to the caller. The fields and reply_ are the
 * state these steps share, so their order is fixed. For a send command, decoding also checks the
 * charset and the attachment list, and a value refused there keeps the handler from running.
 */
#include "mail/mail_commands.h"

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

// ---- commands ----

TMailCommand::TMailCommand(const TMailLists& lists, uint8_t prefixLength, std::string logName)
    : lists_(lists), prefixLength_(prefixLength), logName_(std::move(logName)) {}

TMailCommand::~TMailCommand() = default;

void TMailCommand::Log(const std::string& text) const { LogWrite(text); }

std::string TMailCommand::FailureNames() const { return "Alias=" + alias_; }

uint8_t TMailCommand::Decode(const TReceivedCommand& command, TMailMessage& reply) {
  uint8_t result = grOk;
  try {
    // A kernel's command is a gateway record; the administrator's has one
    // type byte before its texts.
    TKeyValueList items;
    if (prefixLength_ == 2) {
      if (auto record = ParseGatewayRecord(command.Data, command.Length)) items = std::move(record->Items);
    } else if (command.Data && command.Length > prefixLength_) {
      // The length test above also keeps this unsigned subtraction from wrapping: with a prefix of
      // 1, a 1-byte record leaves the items empty.
      items = TKeyValueList(UnpackTexts(command.Data + prefixLength_, int64_t(command.Length - prefixLength_)));
    }
    Log(logName_ + " command: " + JoinCommaText(items.Lines()));
    // Read before the class's own keys, so that when ReadItems throws, the reply below still
    // carries the alias and the user data.
    alias_ = items.Value("Alias");
    userData_ = items.Value("UserData");
    if (userData_.empty()) userData_ = items.Value("USER_DATA");
    ReadItems(items);
  } catch (const std::exception& e) {
    Log("Error decoding command " + logName_ + ":" + e.what());
    result = grBadCommand;
  }
  reply.Result = result;
  reply.UserData = userData_;
  reply.Alias = alias_;
  return result;
}

bool TMailCommand::SendReply(const TReceivedCommand& command) {
  const std::string& payload = reply_->Build();
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  // An empty Send counts as a reply that did not go out; calling it would throw.
  return command.Send && command.Send(bytes, payload.size());
}

void TMailCommand::Execute(const TReceivedCommand& command) {
  try {
    // Made before decoding, because Decode writes its result into the reply even when it fails.
    reply_ = MakeReply();
    const uint8_t result = Decode(command, *reply_);
    try {
      // Has its own catch, so that a handler that throws is still answered, with whatever the
      // reply holds by then.
      if (result == grOk && handler_) handler_(*reply_);
    } catch (const std::exception& e) {
      Log("Error processing command " + logName_ + ": " + e.what());
    }
    // The code is read from reply_ again, since the handler may have changed it after decoding
    // succeeded.
    if (reply_->Result != grOk) Log(GatewayFailureLine(gcMail, logName_, FailureNames(), reply_->Result, failure_));
    if (!SendReply(command)) Log("Error processing command " + logName_ + ": ответ не отправлен");
  } catch (const std::exception& e) {
    Log("Error processing command " + logName_ + ": " + e.what());
  } catch (...) {
    Log("Error processing command " + logName_ + ": неизвестная ошибка");
  }
}

void TKernUidlCommand::ReadItems(const TKeyValueList& items) { uidl_ = items.Value("UIDL"); }

std::string TKernUidlCommand::FailureNames() const { return TMailCommand::FailureNames() + ", UIDL=" + uidl_; }

std::string TSendMailCommand::FailureNames() const {
  return TMailCommand::FailureNames() + ", To=" + EscapeValue(To) + ", Charset=" + Charset;
}

// ---- send ----

bool IsPlainFileType(const std::string& type) {
  // An empty type passes, so "12=" is an attachment without an extension.
  for (char c : type)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

namespace {

// Accepts one optional sign and then digits only; empty text, a lone sign or a blank fails, and
// value is then left untouched.
bool ParseDecimal(const std::string& text, int32_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // Checked at each digit, so v cannot overflow however long the text is. The bound is
    // 2147483648, one above INT32_MAX, because that magnitude is valid after a minus; the range
    // test below refuses it without one.
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  v = negative ? -v : v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  value = int32_t(v);
  return true;
}

}  // namespace

TAttachments ParseAttachments(const std::string& value) {
  TAttachments out;
  for (const std::string& item : SplitCommaText(value)) {
    const size_t eq = item.find('=');
    // "12=PDF" gives FSID 12 and type "pdf". An item without '=' leaves the id empty, which
    // ParseDecimal refuses.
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

TSendMailCommand::TSendMailCommand(const TMailLists& lists, uint8_t prefixLength, std::string logName)
    : TMailCommand(lists, prefixLength, std::move(logName)) {
  handler_ = [this](TMailMessage& reply) {
    // The cast requires every derived class's MakeReply to return a TSendMailMessage.
    auto& r = static_cast<TSendMailMessage&>(reply);
    if (lists_.mail) lists_.mail->SendMail(*this, r);
    else r.Result = grNoAlias;
  };
}

void TSendMailCommand::ReadItems(const TKeyValueList& items) {
  Charset = items.Value("Charset");
  if (Charset.empty()) Charset = "windows-1251";
  // The name goes into headers as it is.
  for (char c : Charset)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::string_view("!#$%&'+^_`{}~-.:").find(c) != std::string_view::npos))
      throw Exception("Недопустимое имя кодировки: '" + Charset + "'");
  // The mail's bytes must be in the charset it declares, and its addresses
  // and header syntax stay ASCII (UTF-16 and the like cannot carry them).
  if (!platform::CharsetKnown(Charset)) throw Exception("Неизвестная кодировка: '" + Charset + "'");
  // Each of these 17 characters must encode to its own single byte; UTF-16 would give at least 34
  // bytes, so the comparison fails.
  const std::string ascii = "Az09 <>@.,;:\"=?_-";
  if (platform::EncodeText(Charset, ascii) != ascii)
    throw Exception("Кодировка '" + Charset + "' не совместима с ASCII");
  Subject = items.Value("Subject");
  From = items.Value("From");
  To = items.Value("To");
  Body = items.Value("Body");
  if (Body.empty()) Body = items.Value("Msg");
  // Read last: if an attachment is refused, To is already set and the failure line can name the
  // recipient.
  Attachments = ParseAttachments(items.Value("Attachments"));
}

}  // namespace fsrv

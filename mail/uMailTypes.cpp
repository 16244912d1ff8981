/*
 * Decodes the mail gateway's commands, runs them and builds replies that fit one kernel record.
 * Execute makes the reply object first, lets Decode fill the command and the reply's common
 * fields, calls the handler only after grOk, and then has SendReply build and send the record.
 * Build writes the record from the reply's fields; while it is too long, Shorten removes data from
 * those fields and the record is written again. Send-mail commands check charset and attachments
 * while decoding, so SendMail sees only values that passed.
 */
#include "mail/uMailTypes.h"

#include <algorithm>
#include <string_view>

#include "common/error.h"
#include "common/keyvalue.h"
#include "gateway/gateway_record.h"
#include "log/uLog.h"
#include "platform/code_page.h"
#include "mail/uMailAgent.h"
#include "mail/uMailUtil.h"
#include "platform/text.h"

namespace fsrv {

namespace {

// Sent to the kernel as the part's text, so it belongs to the reply and is not a log message.
const char kNotPlainText[] = "It is impossible to present in plain text";

}  // namespace

// ---- replies ----

void TMailMessage::BuildOnce() {
  // The record is made anew from the current fields on each call, which is how a cut made by
  // Shorten reaches buffer_.
  std::vector<std::string> items;
  WriteOwnItems(items);
  items.push_back("alias=" + Alias);
  items.push_back("Error=" + std::to_string(Result));
  items.push_back("UserData=" + UserData);
  buffer_ = BuildGatewayRecord(Kind(), Code(), TKeyValueList(std::move(items)));
}

// The reference is to buffer_ and holds its content until the next Build. A payload of 65600 bytes
// is 69 over the limit of 65531, so the first pass asks Shorten for 69 bytes. If the class cannot
// shorten, or 16 passes are not enough, the oversized payload is still returned, and the log line
// says so.
const std::string& TMailMessage::Build() {
  BuildOnce();
  if (buffer_.size() <= kMaxReplyPayload) return buffer_;
  const size_t full = buffer_.size();
  // Each pass cuts at least what its estimate says; escapes and quotes make
  // the true saving larger, so one pass nearly always does.
  for (int pass = 0; pass < 16 && buffer_.size() > kMaxReplyPayload; ++pass) {
    // False means nothing is left to cut; another BuildOnce would give the same size, so the loop
    // ends here.
    if (!Shorten(buffer_.size() - kMaxReplyPayload)) break;
    BuildOnce();
  }
  if (buffer_.size() <= kMaxReplyPayload)
    LogWrite(Format("Ответ (alias=%s) длиной %u байт не умещается в запись: %s, отправлено %u байт", Alias.c_str(),
                    unsigned(full), ShortenedWhat().c_str(), unsigned(buffer_.size())));
  else
    LogWrite(Format("Ответ (alias=%s) длиной %u байт не умещается в запись (не более %u байт) и не будет доставлен",
                    Alias.c_str(), unsigned(buffer_.size()), unsigned(kMaxReplyPayload)));
  return buffer_;
}

void TKernSendMailMessage::WriteOwnItems(std::vector<std::string>& items) {
  items.push_back("AttachmentsSize=" + std::to_string(AttachmentsSize));
}

void TAdminSendMailMessage::WriteOwnItems(std::vector<std::string>& items) {
  items.push_back("AttachmentsSize=" + std::to_string(AttachmentsSize));
}

void TCustomKernListMessage::WriteOwnItems(std::vector<std::string>& items) {
  items.push_back("Count=" + std::to_string(Names.size()));
  items.push_back("List=" + JoinCommaText(Names));
  if (cut_) items.push_back("Truncated=1");
}

// Works on Names itself, so the dropped names are gone from the reply object too. With excess 10
// and names of 8 characters, the first pass needs 10 + 12 = 22 bytes, and three names go (3 * 9 =
// 27).
bool TCustomKernListMessage::Shorten(size_t excess) {
  if (!cut_) {
    // Taken on the first pass only; later passes see a list already cut, and the log line needs
    // the original count.
    total_ = Names.size();
    cut_ = true;
    // The marker item makes the record longer, so its 11 characters and one byte more must be
    // saved as well. It is added once, since later sizes already include it.
    excess += sizeof "Truncated=1";
  }
  size_t saved = 0;
  const size_t before = Names.size();
  while (saved < excess && !Names.empty()) {
    saved += Names.back().size() + 1;  // and its comma
    Names.pop_back();
  }
  return Names.size() != before;
}

std::string TCustomKernListMessage::ShortenedWhat() const {
  return Format("перечислены %u из %u", unsigned(Names.size()), unsigned(total_));
}

// The type is trimmed only for the comparison; the part keeps it as the mail gave it.
void TKernMailInfoMessage::AddTextPart(const std::string& contentType, const std::string& text) {
  const std::string type = platform::Trim(contentType);
  textParts_.push_back({contentType, platform::SameAscii(type, "text/plain") ? text : std::string(kNotPlainText)});
}

const TTextPart& TKernMailInfoMessage::TextPart(int number) const {
  // The test for numbers below 1 comes first because a negative number cast to size_t would become
  // huge.
  if (number < 1 || size_t(number) > textParts_.size())
    throw Exception("Неверный номер текстового раздела сообщения: " + std::to_string(number));
  return textParts_[size_t(number - 1)];
}

// Body and part texts are written through EscapeValue, the other values as they are. Shorten
// measures sizes by the same split, so a change here must be made there too. Copy, Subject and
// Body are left out when empty, while From, To and Date are written even when blank.
void TKernMailInfoMessage::WriteOwnItems(std::vector<std::string>& items) {
  items.push_back("UIDL=" + UIDL);
  items.push_back("From=" + From);
  items.push_back("To=" + To);
  if (!Cc.empty()) items.push_back("Copy=" + Cc);
  if (!Subject.empty()) items.push_back("Subject=" + Subject);
  items.push_back("Date=" + Date);
  items.push_back("MailContentType=" + ContentType);
  if (!Body.empty()) items.push_back("Body=" + EscapeValue(Body));
  items.push_back("TextPartCount=" + std::to_string(textParts_.size()));
  for (size_t i = 0; i < textParts_.size(); ++i) {
    items.push_back(Format("TextPartType%d=", int(i + 1)) + textParts_[i].ContentType);
    items.push_back(Format("TextPartBody%d=", int(i + 1)) + EscapeValue(textParts_[i].Text));
  }
  items.push_back("AttachmentCount=" + std::to_string(AttachmentNames.size()));
  items.push_back("AttachmentNames=" + JoinCommaText(AttachmentNames, '|'));
  if (cut_) items.push_back("Truncated=1");
}

// Cuts in three stages, each entered only while bytes are still to be saved: texts, then
// attachment names, then whole text parts. The changes are made in the reply's own fields, and
// UIDL and Date are not touched, so the kernel can still tell which mail it is.
bool TKernMailInfoMessage::Shorten(size_t excess) {
  if (!cut_) {
    cut_ = true;
    excess += sizeof "Truncated=1";
  }
  // The texts as their items carry them: body and text parts escaped.
  struct Text {
    std::string* text;
    bool escaped;
    size_t Size() const { return escaped ? EscapeValue(*text).size() : text->size(); }
  };
  // These are pointers into the members and into textParts_, so no part may be added or removed
  // until the text loop is done.
  std::vector<Text> texts{{&Body, true}, {&Subject, false}, {&From, false}, {&To, false}, {&Cc, false}};
  for (auto& part : textParts_) texts.push_back({&part.Text, true});
  std::vector<size_t> sizes;
  for (const Text& t : texts) sizes.push_back(t.Size());
  bool changed = false;
  // The longest item gives first, down to the longest prefix that fits.
  while (excess > 0) {
    // The longest text takes the whole cut before another is touched. With a Body of 40000 and
    // excess 50000, Body becomes empty and the other 10000 bytes come from the next longest.
    const size_t longest = size_t(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
    const size_t size = sizes[longest];
    // The longest is empty, so all texts are; the names and parts must give the rest.
    if (size == 0) break;
    const Text& t = texts[longest];
    const size_t target = size > excess ? size - excess : 0;
    size_t lo = 0, hi = t.text->size();  // the longest prefix whose item size is at most target
    // Binary search over the raw length, relying on the escaped size not shrinking as the prefix
    // grows. Cutting before escaping means that no escape sequence is split. The middle is rounded
    // up so that lo = mid moves forward even when hi is lo + 1.
    while (lo < hi) {
      const size_t mid = lo + (hi - lo + 1) / 2;
      const std::string prefix = t.text->substr(0, mid);
      if ((t.escaped ? EscapeValue(prefix).size() : prefix.size()) <= target) lo = mid;
      else hi = mid - 1;
    }
    t.text->resize(lo);
    sizes[longest] = t.Size();
    // The saving can exceed excess, as when an escape sequence straddles the target; min keeps the
    // unsigned excess from wrapping below zero.
    excess -= std::min(excess, size - sizes[longest]);
    changed = true;
  }
  // Each name counts with its delimiter; quotes are not counted, so the true saving may be larger.
  while (excess > 0 && !AttachmentNames.empty()) {
    excess -= std::min(excess, AttachmentNames.back().size() + 1);
    AttachmentNames.pop_back();
    changed = true;
  }
  // Thousands of parts: the last ones go (their count follows).
  while (excess > 0 && !textParts_.empty()) {
    // Reached only when every part's text is already empty, so a part is worth just its content
    // type and its two keys. Numbers of two or more digits make the keys longer than estimated,
    // which errs on the side of cutting more.
    excess -= std::min(excess, textParts_.back().ContentType.size() + sizeof "TextPartType1=TextPartBody1=");
    textParts_.pop_back();
    changed = true;
  }
  return changed;
}

std::string TKernMailInfoMessage::ShortenedWhat() const {
  return "тексты письма (UIDL=" + UIDL + ") обрезаны";
}

void TKernAcceptMailMessage::WriteOwnItems(std::vector<std::string>& items) {
  items.push_back("UIDL=" + UIDL);
  items.push_back("FSID=" + std::to_string(FSID));
  items.push_back("ATTACH_COUNT=" + std::to_string(StoredAttachments.size()));
  // Numbered from 1, with the name in brackets after the id: name "a.doc" with FSID 57 gives
  // "ATTACH_FSID_1=57[a.doc]".
  for (size_t i = 0; i < StoredAttachments.size(); ++i)
    items.push_back(Format("ATTACH_FSID_%d=%d[", int(i + 1), StoredAttachments[i].second) +
                       StoredAttachments[i].first + "]");
}

void TKernRejectMailMessage::WriteOwnItems(std::vector<std::string>& items) {
  items.push_back("UIDL=" + UIDL);
}

void TKernMailServerInfoMessage::WriteOwnItems(std::vector<std::string>& items) {
  items.push_back("IsDynamicConnection=" + IsDynamicConnection);
  items.push_back("Port=" + Port);
  items.push_back("Host=" + Host);
  items.push_back("UserName=" + UserName);
  items.push_back("UserTitle=" + UserTitle);
  items.push_back("MailAgentName=" + MailAgentName);
}

void TKernMailBoxInfoMessage::WriteOwnItems(std::vector<std::string>& items) {
  items.push_back("BoxType=" + BoxType);
  items.push_back("Port=" + Port);
  items.push_back("Host=" + Host);
  items.push_back("UserName=" + UserName);
  if (platform::SameAscii(BoxType, "IMAP")) items.push_back("MailBoxName=" + MailBoxName);
  items.push_back("CheckTimeOut=" + CheckTimeOut);
}

// ---- commands ----

TMailCommand::TMailCommand(const TMailLists& lists, uint8_t prefixLength, std::string logName)
    : lists_(lists), prefixLength_(prefixLength), logName_(std::move(logName)) {}

TMailCommand::~TMailCommand() = default;

void TMailCommand::Log(const std::string& text) const { LogWrite(text); }

// Any exception from parsing or from ReadItems becomes grBadCommand here, so the caller can still
// send a reply.
uint8_t TMailCommand::Decode(const TReceivedCommand& command, TMailMessage& reply) {
  uint8_t result = grOk;
  try {
    // A kernel's command is a gateway record; the administrator's has one
    // type byte before its texts.
    TKeyValueList items;
    if (prefixLength_ == 2) {
      if (auto record = ParseGatewayRecord(command.Data, command.Length)) items = std::move(record->Items);
    } else if (command.Data && command.Length > prefixLength_) {
      items = TKeyValueList(UnpackTexts(command.Data + prefixLength_, int64_t(command.Length - prefixLength_)));
    }
    Log(logName_ + " command: " + JoinCommaText(items.Lines()));
    // Read before ReadItems, which may throw: a refused command's reply must still carry the alias
    // and user data for the sender to match it.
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

// Needs reply_ to be set, which Execute does before decoding. A command without a Send callback
// counts as not sent.
bool TMailCommand::SendReply(const TReceivedCommand& command) {
  const std::string& payload = reply_->Build();
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  return command.Send && command.Send(bytes, payload.size());
}

void TMailCommand::Execute(const TReceivedCommand& command) {
  try {
    // Made before decoding so that a command that does not decode can be answered as well.
    reply_ = MakeReply();
    const uint8_t result = Decode(command, *reply_);
    // The inner try keeps a failing handler from skipping SendReply; the reply then goes out with
    // the Result and fields the handler had set by that time.
    try {
      if (result == grOk && handler_) handler_(*reply_);
    } catch (const std::exception& e) {
      Log("Error processing command " + logName_ + ": " + e.what());
    }
    if (!SendReply(command)) Log("Error processing command " + logName_ + ": ответ не отправлен");
  } catch (const std::exception& e) {
    Log("Error processing command " + logName_ + ": " + e.what());
  } catch (...) {
    Log("Error processing command " + logName_ + ": неизвестная ошибка");
  }
}

void TKernUidlCommand::ReadItems(const TKeyValueList& items) { uidl_ = items.Value("UIDL"); }

// ---- send ----

bool IsPlainFileType(const std::string& type) {
  // Dots, slashes and blanks are refused, so the type cannot lead out of a file name's extension.
  // An empty type passes, which makes "12=" an attachment without extension.
  for (char c : type)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

namespace {

// Takes an optional sign and at least one digit, with no blanks; `value` is written only on
// success.
bool ParseDecimal(const std::string& text, int32_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // Stops long input before the 64-bit sum can overflow. The limit is one above INT32_MAX
    // because -2147483648 is valid; a positive 2147483648 gets through here and fails the range
    // check after the loop.
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  v = negative ? -v : v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  value = int32_t(v);
  return true;
}

}  // namespace

// "12=PDF,13=doc" gives FSID 12 with type "pdf" and FSID 13 with "doc". One bad item throws and so
// rejects the entire value.
TAttachments ParseAttachments(const std::string& value) {
  TAttachments out;
  for (const std::string& item : SplitCommaText(value)) {
    const size_t eq = item.find('=');
    // An item without '=' gets an empty id, which ParseDecimal refuses.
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
  // Capturing this is sound because commands cannot be copied and the handler lives inside the
  // command. The cast requires every subclass's MakeReply to return a TSendMailMessage.
  handler_ = [this](TMailMessage& reply) {
    auto& r = static_cast<TSendMailMessage&>(reply);
    if (lists_.mail) lists_.mail->SendMail(*this, r);
    else r.Result = grNoAlias;
  };
}

// Any throw here makes Decode answer grBadCommand, and the mail is not sent. The charset is
// checked for its characters first, then for being known, and only then used for a conversion.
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
  // A sample of letters, digits and the punctuation of addresses and encoded words; a charset that
  // changes any of it is refused.
  const std::string ascii = "Az09 <>@.,;:\"=?_-";
  if (platform::EncodeText(Charset, ascii) != ascii)
    throw Exception("Кодировка '" + Charset + "' не совместима с ASCII");
  Subject = items.Value("Subject");
  From = items.Value("From");
  To = items.Value("To");
  Body = items.Value("Body");
  // "Msg" is a second key for the text, used only when "Body" is missing or empty.
  if (Body.empty()) Body = items.Value("Msg");
  Attachments = ParseAttachments(items.Value("Attachments"));
}

}  // namespace fsrv

/*
 * Renders filled reply objects into gateway record payloads, one "name=value" string per item.
 * Build drives the work: it collects the subclass's own items and the common ones and, while the
 * payload is too long, has the subclass shorten its fields and renders again. Shortening changes
 * the reply's own fields for good, and the cut_ flag it sets makes WriteOwnItems add the
 * "Truncated=1" item on the next rendering. A class without its own Shorten keeps an oversized
 * payload as it is. FillMailInfoReply is the bridge from a mail that was read to the reply that
 * carries it.
 */
#include "mail/mail_format.h"

#include <algorithm>

#include "common/error.h"
#include "common/keyvalue.h"
#include "log/log.h"
#include "mail/mail_reader.h"
#include "mail/mail_header.h"
#include "platform/text.h"

namespace fsrv {

namespace {

// Stands in for the text of a part that is not text/plain. ReadMailInfo uses the same words, so a
// part passing through both places reads alike.
const char kNotPlainText[] = "It is impossible to present in plain text";

}  // namespace

// Renders from the current fields and replaces buffer_ whole, so it can be run again after each
// Shorten.
void TMailMessage::BuildOnce() {
  std::vector<std::string> items;
  WriteOwnItems(items);
  items.push_back("alias=" + Alias);
  items.push_back("Error=" + std::to_string(Result));
  items.push_back("UserData=" + UserData);
  // Kind and Code are asked only here, so Result must be set before Build: the administrator's
  // reply uses it as its second byte.
  buffer_ = BuildGatewayRecord(Kind(), Code(), TKeyValueList(std::move(items)));
}

// The returned reference is to buffer_, so it holds until the next Build or the end of this
// object.
const std::string& TMailMessage::Build() {
  BuildOnce();
  if (buffer_.size() <= kMaxReplyPayload) return buffer_;
  const size_t full = buffer_.size();
  // Each pass cuts at least what its estimate says; escapes and quotes make
  // the true saving larger, so one pass nearly always does.
  for (int pass = 0; pass < 16 && buffer_.size() > kMaxReplyPayload; ++pass) {
    // The excess is measured anew on the payload just rendered: 65600 bytes against the limit of
    // 65531 asks for 69 fewer. A false return means nothing more can go, so the loop ends early.
    if (!Shorten(buffer_.size() - kMaxReplyPayload)) break;
    BuildOnce();
  }
  // This only picks the log line; a payload still over the limit is returned to the caller all the
  // same.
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

// Drops whole names from the end until the estimate covers the excess. With an excess of 20 on the
// first call, 12 is added for the marker, so 32 bytes must go: two names of 15 characters, each
// with its comma.
bool TCustomKernListMessage::Shorten(size_t excess) {
  if (!cut_) {
    // Taken on the first call only, so that after several passes the log still gives the original
    // count.
    total_ = Names.size();
    cut_ = true;
    // The marker item itself lengthens the payload. Later calls find it already counted in the
    // excess, so it is added once; sizeof also counts the closing zero, which gives 12.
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

// Blanks are trimmed for the comparison only; the content type is kept as it was given.
void TKernMailInfoMessage::AddTextPart(const std::string& contentType, const std::string& text) {
  const std::string type = platform::Trim(contentType);
  textParts_.push_back({contentType, platform::SameAscii(type, "text/plain") ? text : std::string(kNotPlainText)});
}

const TTextPart& TKernMailInfoMessage::TextPart(int number) const {
  // The test for less than 1 comes first, so a negative number never reaches the conversion to
  // size_t.
  if (number < 1 || size_t(number) > textParts_.size())
    throw Exception("Неверный номер текстового раздела сообщения: " + std::to_string(number));
  return textParts_[size_t(number - 1)];
}

// Copy, Subject and Body are left out when empty; the other items appear even with an empty value.
// Body and the part texts are the escaped ones, and the flags in Shorten must agree with this.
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

// Works in three stages, each entered only if the one before left some excess: texts, then
// attachment names, then whole text parts.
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
  // The pointers lead to this object's own fields, so a cut edits the reply itself. textParts_
  // must keep its size while they are in use.
  std::vector<Text> texts{{&Body, true}, {&Subject, false}, {&From, false}, {&To, false}, {&Cc, false}};
  for (auto& part : textParts_) texts.push_back({&part.Text, true});
  // Sizes are remembered because measuring an escaped text builds its whole escaped copy.
  std::vector<size_t> sizes;
  for (const Text& t : texts) sizes.push_back(t.Size());
  bool changed = false;
  // The longest item gives first, down to the longest prefix that fits.
  while (excess > 0) {
    const size_t longest = size_t(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
    const size_t size = sizes[longest];
    // If even the longest is empty, no text has anything left to give.
    if (size == 0) break;
    const Text& t = texts[longest];
    // A text of 50000 bytes with an excess of 69 gets a target of 49931; one no larger than the
    // excess is cut to nothing and the loop turns to the next longest.
    const size_t target = size > excess ? size - excess : 0;
    size_t lo = 0, hi = t.text->size();  // the longest prefix whose item size is at most target
    while (lo < hi) {
      // Rounded up so that the range always shrinks: with lo 4 and hi 5, mid is 5, while rounding
      // down would give 4 and never end. The search relies on the escaped size not falling as the
      // prefix grows.
      const size_t mid = lo + (hi - lo + 1) / 2;
      const std::string prefix = t.text->substr(0, mid);
      if ((t.escaped ? EscapeValue(prefix).size() : prefix.size()) <= target) lo = mid;
      else hi = mid - 1;
    }
    t.text->resize(lo);
    sizes[longest] = t.Size();
    // The saving can exceed the excess when an escape takes several bytes; min keeps the unsigned
    // value from wrapping around.
    excess -= std::min(excess, size - sizes[longest]);
    changed = true;
  }
  while (excess > 0 && !AttachmentNames.empty()) {
    excess -= std::min(excess, AttachmentNames.back().size() + 1);
    AttachmentNames.pop_back();
    changed = true;
  }
  // Thousands of parts: the last ones go (their count follows).
  while (excess > 0 && !textParts_.empty()) {
    // The texts are empty by this stage, so a part gives back its content type and its two item
    // names, counted as 29 bytes.
    excess -= std::min(excess, textParts_.back().ContentType.size() + sizeof "TextPartType1=TextPartBody1=");
    textParts_.pop_back();
    changed = true;
  }
  return changed;
}

std::string TKernMailInfoMessage::ShortenedWhat() const {
  return "тексты письма (UIDL=" + UIDL + ") обрезаны";
}

// This reply has no Shorten, so a very long attachment list is not cut.
void TKernAcceptMailMessage::WriteOwnItems(std::vector<std::string>& items) {
  items.push_back("UIDL=" + UIDL);
  items.push_back("FSID=" + std::to_string(FSID));
  items.push_back("ATTACH_COUNT=" + std::to_string(StoredAttachments.size()));
  // A pair ("report.doc", 17) in first place becomes "ATTACH_FSID_1=17[report.doc]".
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

// Expects a reply without text parts: they are appended to those already there, while the other
// fields are overwritten. Alias and UserData stay the caller's to set.
void FillMailInfoReply(const TMailInfo& info, TKernMailInfoMessage& reply) {
  reply.UIDL = info.UIDL;
  reply.From = info.From;
  reply.To = info.To;
  reply.Cc = info.Cc;
  reply.Subject = info.Subject;
  reply.Date = info.Date;
  reply.ContentType = info.ContentType;
  reply.Body = info.Body;
  for (const auto& part : info.TextParts) reply.AddTextPart(part.ContentType, part.Text);
  reply.AttachmentNames = info.AttachmentNames;
}

}  // namespace fsrv

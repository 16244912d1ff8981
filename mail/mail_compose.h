// Building an outgoing mail: the sender and recipient texts split into
// addresses, the header texts as "B" encoded words in the mail's charset,
// and the whole message as the SMTP server receives it (CR LF lines). Texts
// come in already converted to the mail's charset; nothing here converts.
//
// Nothing that comes from a request leaves its header: CR and LF in the
// subject become spaces; a sender or recipient text holding CR or LF, or an
// address holding a control character, a space, a non-ASCII byte or an angle
// bracket, is refused. Pure: the sender reads the attached files.
#pragma once
#include <ctime>
#include <string>
#include <vector>

#include "common/error.h"

struct _GByteArray;  // GLib's

namespace fsrv {

class EMailComposeError : public Exception {
 public:
  using Exception::Exception;
};

struct TMailAddress {
  std::string Name;     // display name, "" when none
  std::string Address;  // the bare mailbox address, "" when none
};

// "Name <addr>", "\"Name\" <addr>" or a bare address. Throws
// EMailComposeError when the address part is unsafe.
TMailAddress ParseAddress(const std::string& text);
// A comma list of such texts (commas inside quotes or angle brackets do not
// split); empty items are skipped.
std::vector<TMailAddress> ParseAddressList(const std::string& text);

// The header text as it goes after "Name: ": plain when it is printable
// ASCII, else "B" encoded words naming `charset`, folded with CR LF and a
// space. `used` is the length of the line before the text.
std::string EncodeHeaderText(const std::string& text, const std::string& charset, size_t used = 0);

// "yyyymmddhhnnsszzz.XXXXXXXX-<address>" in angle brackets: local time and a
// random number from 0 to 2147483646.
std::string MakeMessageId(const std::string& senderAddress);

struct TMailPart {
  std::string Content;      // the bytes to attach
  std::string FileName;     // the name the part carries
  std::string ContentType;  // "" lets the composer choose
};

struct TMailDraft {
  std::string Charset;
  TMailAddress From;
  std::vector<TMailAddress> To;
  std::string Subject;
  std::string Body;  // line breaks as they are
  std::string MessageId;
  std::string MailAgentName;  // no X-Mailer header when empty
  std::time_t Date = 0;
  std::vector<TMailPart> Parts;
};

// A composed message's bytes. The sender keeps one from mail to mail, so
// that each message is written into the memory of the one before (no fresh
// pages, no growing copies). Owns its buffer; one thread at a time.
class TMailText {
 public:
  TMailText();
  ~TMailText();
  TMailText(const TMailText&) = delete;
  TMailText& operator=(const TMailText&) = delete;
  const char* Data() const;
  size_t Size() const;
  // Gives the memory back (after an unusually large message).
  void Release();

 private:
  friend void ComposeMessage(const TMailDraft& draft, TMailText& out);
  ::_GByteArray* bytes_;
};

// The message, replacing what `out` held: headers, then one text part or a
// multipart of the text and every attached part.
void ComposeMessage(const TMailDraft& draft, TMailText& out);

}  // namespace fsrv

// Reads a held mail (the bytes as the mail server delivered them) into the
// values the mailbox commands use. Pure: any thread, no state.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace fsrv {

// What a leaf part of a mail is to the mailbox.
enum TMailPartKind : uint8_t { pkText, pkAttachment, pkOther };

struct TMailPartContent {
  TMailPartKind Kind = pkOther;
  std::string ContentType;  // "type/subtype" as the mail names it
  std::string Description;  // the Content-Description header as written
  std::string Charset;      // the content type's charset parameter
  std::string Content;      // the content with its transfer encoding undone
  std::string FileName;     // attachments: the name, decoded to UTF-8 by the MIME library
};

struct TMailContent {
  // Header values as written (folding undone), still encoded.
  std::string From, To, Cc, Subject;
  std::string Date;  // local "dd.mm.yyyy h:nn:ss" (no time at midnight); "" when missing
  std::string ContentType;
  std::string Charset;
  std::string Body;  // the text of a mail that is one text part; "" otherwise
  // Leaf parts in mail order; a mail that is one non-text part is one part here.
  std::vector<TMailPartContent> Parts;
};

// What a kernel learns about a held mail (get_msg_info and the new-mail
// announcement); texts in the server's code page.
struct TMailTextPart {
  std::string ContentType;
  std::string Text;
};
struct TMailInfo {
  std::string UIDL, From, To, Cc, Subject, Date, ContentType, Body;
  std::vector<TMailTextPart> TextParts;
  std::vector<std::string> AttachmentNames;
};

// A held mail as its description in the store needs it, read and decoded in
// one pass: texts in the server's code page, attachments as their bytes.
struct TDecodedPart {
  TMailPartKind Kind = pkOther;
  std::string ContentType, Description;
  std::vector<std::string> Lines;  // text parts: the decoded text's lines
  std::string Content;             // attachments: the bytes, transfer encoding undone
  std::string FileName;            // attachments: the name, control characters folded
};
struct TDecodedMail {
  std::string From, To, Cc, Subject, Date, ContentType;
  std::vector<std::string> BodyLines;
  std::vector<TDecodedPart> Parts;
};
// Throws Exception when the bytes cannot be read as a mail.
TDecodedMail ReadDecodedMail(const std::string& mail);

// Reads a mail as held into what get_msg_info reports (the UIDL left as it
// is). Throws when the mail cannot be read.
void ReadMailInfo(const std::string& mail, TMailInfo& info);

// Throws Exception when the bytes cannot be read as a mail.
TMailContent ReadMailText(const std::string& mail);

// A header value with its encoded words decoded, in the server's code page,
// control characters folded to blanks (it becomes one line).
std::string DecodedHeader(const std::string& raw);
// A text in `charset` converted to the server's code page.
std::string DecodedText(const std::string& charset, const std::string& text);
// An attachment's name (UTF-8 from the MIME library) in the server's code
// page, control characters folded to blanks.
std::string DecodedFileName(const std::string& utf8);

// "a\nb\r\n" -> "a\r\nb\r\n": every line followed by CR LF.
std::string CrLfLines(const std::string& text);
// The lines of a text, without their line ends.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace fsrv

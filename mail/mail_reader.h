// Reads a held mail (the bytes as the mail server delivered them) into the
// values the mailbox commands use. Pure: any thread, no state.
#pragma once
#include <string>
#include <vector>

namespace fsrv {

struct TMailPartContent {
  enum Kind { Text, Attachment, Other };
  Kind kind = Other;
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

// Throws Exception when the bytes cannot be read as a mail.
TMailContent ReadMailText(const std::string& mail);

// "a\nb\r\n" -> "a\r\nb\r\n": every line followed by CR LF.
std::string CrLfLines(const std::string& text);
// The lines of a text, without their line ends.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace fsrv

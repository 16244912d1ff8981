#include "mail/mail_reader.h"

#include <gmime/gmime.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "common/error.h"
#include "common/keyvalue.h"
#include "mail/gmime_library.h"
#include "mail/mail_header.h"
#include "platform/code_page.h"
#include "platform/text.h"

namespace fsrv {

namespace {

// Memory handed out by GLib must go back through g_free, not delete.
struct TGFree {
  void operator()(gpointer p) const { g_free(p); }
};

// GMime returns null for an absent value, and a std::string must not be built from null.
std::string Str(const char* s) { return s ? s : ""; }

// Takes over a string the caller must free; the copy is made before hold releases the original.
std::string Owned(char* s) {
  std::unique_ptr<char, TGFree> hold(s);
  return Str(s);
}

// Header values as written, with folding undone and the blanks around them cut.
std::string Unfold(const char* raw) {
  std::string out;
  // Only the line break characters go; the blank that opens a continuation line stays and parts
  // the words: "a\r\n b" becomes "a b". A null value gives an empty string.
  for (const char* p = raw; p && *p; ++p)
    if (*p != '\r' && *p != '\n') out += *p;
  return platform::Trim(out);
}

// Takes the raw value so that the encoded words reach DecodeHeader untouched.
std::string RawHeader(GMimeObject* object, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  if (!list) return "";
  GMimeHeader* header = g_mime_header_list_get_header(list, name);
  return header ? Unfold(g_mime_header_get_raw_value(header)) : "";
}

std::string MimeType(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  return type ? Owned(g_mime_content_type_get_mime_type(type)) : "";
}

// Writing the wrapper to a stream undoes the transfer encoding, so the result holds the decoded
// bytes, still in the part's own charset.
std::string Content(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (!wrapper) return "";
  TGObjectPtr<GMimeStream> mem(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(wrapper, mem.get()) < 0) throw Exception("MIME: unreadable part content");
  // The array belongs to the stream, so it is copied out before mem releases it.
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// Gives the date in the server's local time zone, or an empty string when there is none.
std::string FormatDate(GDateTime* date) {
  if (!date) return "";
  GDateTime* local = g_date_time_to_local(date);
  if (!local) return "";
  char buf[64];
  const int h = g_date_time_get_hour(local), m = g_date_time_get_minute(local),
            s = g_date_time_get_second(local);
  int n = std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", g_date_time_get_day_of_month(local),
                        g_date_time_get_month(local), g_date_time_get_year(local));
  // A time of exactly midnight is left out. The hour is not padded, as in "9:07:00", and n places
  // the time right after the date.
  if (h || m || s) std::snprintf(buf + n, sizeof buf - n, " %d:%02d:%02d", h, m, s);
  g_date_time_unref(local);
  return buf;
}

// Describes one node that is not a multipart. An object that is not a GMimePart keeps the default
// Kind and Content.
TMailPartContent Leaf(GMimeObject* object) {
  TMailPartContent part;
  part.ContentType = MimeType(object);
  part.Description = FoldControls(RawHeader(object, "Content-Description"));
  if (!GMIME_IS_PART(object)) return part;  // an enclosed message and the like
  part.Charset = Str(g_mime_object_get_content_type_parameter(object, "charset"));
  part.FileName = Str(g_mime_object_get_content_type_parameter(object, "name"));
  // The Content-Type "name" wins; the disposition's "filename" is only the fallback.
  if (part.FileName.empty()) part.FileName = Str(g_mime_object_get_content_disposition_parameter(object, "filename"));
  GMimeContentType* type = g_mime_object_get_content_type(object);
  const bool text = type && g_mime_content_type_is_type(type, "text", "*");
  const char* disposition = g_mime_object_get_disposition(object);
  const bool attached = disposition && platform::SameAscii(disposition, "attachment");
  // A file name alone makes a text an attachment, even without an "attachment" disposition. An
  // unnamed text/html part still counts as text and gets the placeholder in ReadMailInfo.
  part.Kind = (text && !attached && part.FileName.empty()) ? pkText : pkAttachment;
  part.Content = Content(GMIME_PART(object));
  return part;
}

// Goes depth first, so parts come out in the order they stand in the mail; multiparts themselves
// add no entry.
void Walk(GMimeObject* object, std::vector<TMailPartContent>& parts, int depth) {
  if (GMIME_IS_MULTIPART(object)) {
    // Bounds the recursion, and with it the stack: multiparts at depth 0 to 64 are entered, one at
    // 65 throws.
    if (depth > 64) throw Exception("MIME: parts nested too deep");
    GMimeMultipart* multi = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multi);
    for (int i = 0; i < count; ++i) Walk(g_mime_multipart_get_part(multi, i), parts, depth + 1);
    return;
  }
  parts.push_back(Leaf(object));
}

constexpr char kNotPlainText[] = "It is impossible to present in plain text";

}  // namespace

// Control characters are handled after decoding, since an encoded word can itself produce them. A
// malformed "Q" word throws EMailDecodeError through here.
std::string DecodedHeader(const std::string& raw) { return FoldControls(DecodeHeader(raw).Text); }

std::string DecodedFileName(const std::string& utf8) { return FoldControls(platform::Utf8ToWin1251(utf8)); }

std::string DecodedText(const std::string& charset, const std::string& text) {
  return platform::DecodeText(charset, text);
}

// Only UIDL survives from the caller's info; the rest is reset first, so a reused object shows
// nothing of an earlier mail, even when parsing throws.
void ReadMailInfo(const std::string& bytes, TMailInfo& info) {
  const std::string uidl = info.UIDL;
  info = TMailInfo{};
  info.UIDL = uidl;
  const TMailContent mail = ReadMailText(bytes);
  info.From = DecodedHeader(mail.From);
  info.To = DecodedHeader(mail.To);
  info.Cc = DecodedHeader(mail.Cc);
  info.Subject = DecodedHeader(mail.Subject);
  info.Date = mail.Date;
  info.ContentType = mail.ContentType;
  // Body is filled only for a mail that is one plain run of text; a multipart mail leaves it empty
  // and has its texts in TextParts.
  info.Body = DecodedText(mail.Charset, CrLfLines(mail.Body));
  for (const auto& part : mail.Parts) {
    if (part.Kind == pkText) {
      const bool plain = platform::SameText(platform::Trim(part.ContentType), "text/plain");
      info.TextParts.push_back(
          {part.ContentType, plain ? DecodedText(part.Charset, CrLfLines(part.Content)) : kNotPlainText});
    } else if (part.Kind == pkAttachment) {
      // An attachment without a file name still adds an entry, an empty one, so the count stays
      // right.
      info.AttachmentNames.push_back(DecodedFileName(part.FileName));
    }
  }
}

TDecodedMail ReadDecodedMail(const std::string& bytes) {
  TMailContent mail = ReadMailText(bytes);
  TDecodedMail out;
  out.From = DecodedHeader(mail.From);
  out.To = DecodedHeader(mail.To);
  out.Cc = DecodedHeader(mail.Cc);
  out.Subject = DecodedHeader(mail.Subject);
  out.ContentType = std::move(mail.ContentType);
  out.Date = std::move(mail.Date);
  out.BodyLines = SplitLines(DecodedText(mail.Charset, mail.Body));
  for (auto& part : mail.Parts) {
    TDecodedPart& d = out.Parts.emplace_back();
    d.Kind = part.Kind;
    d.ContentType = std::move(part.ContentType);
    d.Description = std::move(part.Description);
    if (part.Kind == pkText) d.Lines = SplitLines(DecodedText(part.Charset, part.Content));
    if (part.Kind == pkAttachment) {
      d.Content = std::move(part.Content);
      d.FileName = DecodedFileName(part.FileName);
    }
  }
  return out;
}

TMailContent ReadMailText(const std::string& mail) {
  // GMime has to be initialised before its first use.
  InitGMime();
  TGObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(mail.data(), mail.size()));
  TGObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  TGObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) throw Exception("MIME: the file is not a mail");

  TMailContent out;
  GMimeObject* top = GMIME_OBJECT(message.get());
  out.From = RawHeader(top, "From");
  out.To = RawHeader(top, "To");
  out.Cc = RawHeader(top, "Cc");
  out.Subject = RawHeader(top, "Subject");
  out.Date = FormatDate(g_mime_message_get_date(message.get()));

  GMimeObject* body = g_mime_message_get_mime_part(message.get());
  // A mail without a body is still returned, with its headers and date.
  if (!body) return out;
  out.ContentType = MimeType(body);
  out.Charset = Str(g_mime_object_get_content_type_parameter(body, "charset"));
  Walk(body, out.Parts, 0);
  // A mail of a single text part has it moved to Body, and Parts is emptied so that the text is
  // not reported twice.
  if (!GMIME_IS_MULTIPART(body) && !out.Parts.empty() && out.Parts[0].Kind == pkText) {
    out.Body = std::move(out.Parts[0].Content);
    out.Parts.clear();
  }
  return out;
}

// Breaks at "\n" and drops one "\r" before it. A final line break adds no empty line: "a\n\n"
// gives "a" and "".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    size_t stop = end;
    if (stop > pos && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(pos, stop - pos));
    pos = end + 1;
  }
  return lines;
}

// Gives each line the same ending, the last one included: "a\nb" becomes "a\r\nb\r\n", while empty
// text stays empty.
std::string CrLfLines(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (const auto& line : SplitLines(text)) {
    out += line;
    out += "\r\n";
  }
  return out;
}

}  // namespace fsrv

/*
 * Writes a mail in two layers: the address, subject and other top headers are formatted by hand
 * into one string, and GMime adds the MIME headers and the encoded body behind it. ComposeMessage
 * drives the formatting helpers, each of which is told how many characters its line already holds
 * so that it can fold near 76. ParseAddress and ParseAddressList work the other way, turning user
 * text into the structures a draft carries. They are where addresses get checked; composing
 * formats an address as it stands, so a draft filled by other means skips that check.
 */
#include "mail/mail_compose.h"

#include <gmime/gmime.h>
#include <sys/time.h>

#include <cstdio>
#include <mutex>
#include <random>

#include "mail/gmime_library.h"
#include "platform/text.h"

namespace fsrv {

namespace {

// Control characters other than tab count as non-ASCII here, so a text holding one goes out as
// encoded words instead of raw.
bool IsAsciiText(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string NoLineBreaks(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

// An empty address passes, because the loop has nothing to refuse; a caller that needs a recipient
// must test for it. The comma and the quote are refused too, since they would change how an
// address list is split.
void CheckAddress(const std::string& address) {
  for (unsigned char c : address)
    if (c <= ' ' || c >= 0x7F || c == '<' || c == '>' || c == ',' || c == '"')
      throw EMailComposeError("Недопустимый адрес электронной почты: \"" + NoLineBreaks(address) + "\"");
}

// English names whatever the process locale is, as the mail date format demands; strftime would
// follow the locale. Indexed by tm_wday, where Sunday is 0.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string DateText(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // Offset from UTC in minutes. The sign is taken off first so that the division and remainder
  // work on a positive number: -12600 seconds gives -210, printed as -0330.
  long off = tm.tm_gmtoff / 60;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return buf;
}

bool NeedsQuotes(const std::string& name) {
  for (char c : name)
    if (std::string_view("()<>@,;:\\\".[]").find(c) != std::string_view::npos) return true;
  return false;
}

// Three forms of the name: encoded words when it is not plain ASCII, a quoted string when it holds
// a character with a meaning in address syntax, otherwise as it is. Encoded words are never put in
// quotes, because readers do not decode them there.
std::string FormatAddress(const TMailAddress& a, const std::string& charset, size_t used) {
  if (a.Name.empty()) return a.Address.empty() ? std::string() : "<" + a.Address + ">";
  std::string name = NoLineBreaks(a.Name);
  std::string shown;
  if (!IsAsciiText(name)) {
    shown = EncodeHeaderText(name, charset, used);
  } else if (NeedsQuotes(name)) {
    shown = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') shown += '\\';
      shown += c;
    }
    shown += '"';
  } else {
    shown = name;
  }
  return shown + " <" + a.Address + ">";
}

std::string FormatAddressList(const std::vector<TMailAddress>& list, const std::string& charset, size_t used) {
  std::string out;
  size_t line = used;
  for (size_t i = 0; i < list.size(); ++i) {
    // The 2 stands for the comma and space that may come before this address.
    std::string one = FormatAddress(list[i], charset, line + 2);
    if (i) {
      out += ",";
      // With 4 characters used by "To: ", a first address of 40 brings the line to 44; a second of
      // 35 would make 81, so it moves to a new line, which then counts 1 + 35 = 36.
      if (line + one.size() + 2 > 76) {
        out += "\r\n ";
        line = 1;
      } else {
        out += " ";
        line += 2;
      }
    }
    out += one;
    // An address with a long encoded name may have folded itself, so only what follows its last
    // line break counts towards the current line.
    const size_t nl = one.rfind('\n');
    line = nl == std::string::npos ? line + one.size() : one.size() - nl - 1;
  }
  return out;
}

std::string Base64(const std::string& bytes) {
  std::string out(GMIME_BASE64_ENCODE_LEN(bytes.size()), '\0');
  int state = 0;
  guint32 save = 0;
  // The closing call also writes the last incomplete group and its padding; the returned length
  // replaces the upper bound the buffer was sized with.
  const size_t n = g_mime_encoding_base64_encode_close(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                       bytes.size(), reinterpret_cast<unsigned char*>(out.data()),
                                                       &state, &save);
  out.resize(n);
  // The encoder breaks lines; a word is one run.
  std::string clean;
  for (char c : out)
    if (c != '\n' && c != '\r') clean += c;
  return clean;
}

}  // namespace

TMailAddress ParseAddress(const std::string& text) {
  // Tested before trimming, so that a line break at either end is refused as well.
  if (text.find_first_of("\r\n") != std::string::npos)
    throw EMailComposeError("Недопустимый перевод строки в адресе электронной почты");
  TMailAddress a;
  const std::string t = platform::Trim(text);
  // The last bracket opens the address, so a display name may itself contain one: "a <b> <c@d>"
  // gives the name "a <b>" and the address "c@d". Without a closing bracket the rest of the text
  // is the address; anything but blanks after it is an error.
  const size_t lt = t.rfind('<');
  if (lt == std::string::npos) {
    a.Address = t;
  } else {
    std::string name = platform::Trim(t.substr(0, lt));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    a.Name = name;
    const size_t gt = t.find('>', lt);
    a.Address = platform::Trim(t.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1));
    if (gt != std::string::npos && !platform::Trim(t.substr(gt + 1)).empty())
      throw EMailComposeError("Недопустимый адрес электронной почты: \"" + NoLineBreaks(t) + "\"");
  }
  CheckAddress(a.Address);
  return a;
}

// A semicolon separates as a comma does. For example, "\"Sales, East\" <a@x>; b@y" gives two
// addresses, because the first comma is inside quotes. One bad item throws and the whole list is
// lost.
std::vector<TMailAddress> ParseAddressList(const std::string& text) {
  if (text.find_first_of("\r\n") != std::string::npos)
    throw EMailComposeError("Недопустимый перевод строки в адресе электронной почты");
  std::vector<TMailAddress> out;
  std::string item;
  bool quoted = false, angle = false;
  auto flush = [&] {
    if (!platform::Trim(item).empty()) out.push_back(ParseAddress(item));
    item.clear();
  };
  for (char c : text) {
    if (c == '"' && !angle) quoted = !quoted;
    else if (c == '<' && !quoted) angle = true;
    else if (c == '>' && !quoted) angle = false;
    if ((c == ',' || c == ';') && !quoted && !angle) {
      flush();
      continue;
    }
    item += c;
  }
  flush();
  return out;
}

std::string EncodeHeaderText(const std::string& text, const std::string& charset, size_t used) {
  const std::string plain = NoLineBreaks(text);
  if (IsAsciiText(plain)) return plain;
  InitGMime();
  const size_t overhead = charset.size() + 7;  // =? ? B ? ?=
  // Bytes per word, a multiple of 3 so that full words need no padding. For utf-8 the overhead is
  // 12, so 63 / 4 * 3 = 45 bytes become 60 characters and the word is 72 long, within the limit of
  // 75. The test keeps a very long charset name from wrapping the unsigned subtraction.
  size_t chunk = overhead + 8 < 75 ? (75 - overhead) / 4 * 3 : 3;
  const bool utf8 = platform::SameAscii(charset, "utf-8");
  std::string out;
  size_t line = used;
  size_t pos = 0;
  while (pos < plain.size()) {
    size_t n = std::min(chunk, plain.size() - pos);
    // A UTF-8 character stays in one word.
    if (utf8)
      while (n > 1 && pos + n < plain.size() && (uint8_t(plain[pos + n]) & 0xC0) == 0x80) --n;
    const std::string word = "=?" + charset + "?B?" + Base64(plain.substr(pos, n)) + "?=";
    if (pos) {
      if (line + word.size() + 1 > 76) {
        out += "\r\n ";
        line = 1;
      } else {
        out += ' ';
        ++line;
      }
    }
    out += word;
    line += word.size();
    pos += n;
  }
  return out;
}

std::string MakeMessageId(const std::string& senderAddress) {
  // One generator serves all threads, and drawing a number changes its state, hence the lock.
  static std::mutex m;
  static std::mt19937 rng{std::random_device{}()};
  uint32_t r;
  {
    std::lock_guard<std::mutex> g(m);
    r = std::uniform_int_distribution<uint32_t>(0, 2147483646u)(rng);
  }
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  const std::time_t secs = tv.tv_sec;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "<%04d%02d%02d%02d%02d%02d%03d.%.8X-", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, int(tv.tv_usec / 1000), r);
  return buf + senderAddress + ">";
}

void ComposeMessage(const TMailDraft& draft, TMailText& out) {
  InitGMime();
  // Ends without an empty line, because GMime writes Content-Type and the other MIME headers next
  // and closes the header block itself.
  std::string head;
  head += "From: " + FormatAddress(draft.From, draft.Charset, 6) + "\r\n";
  head += "To: " + FormatAddressList(draft.To, draft.Charset, 4) + "\r\n";
  head += "Subject: " + EncodeHeaderText(draft.Subject, draft.Charset, 9) + "\r\n";
  head += "Date: " + DateText(draft.Date) + "\r\n";
  head += "Message-Id: " + draft.MessageId + "\r\n";
  if (!draft.MailAgentName.empty())
    head += "X-Mailer: " + EncodeHeaderText(draft.MailAgentName, draft.Charset, 10) + "\r\n";
  head += "MIME-Version: 1.0\r\n";

  // The text part: its bytes are already in the mail's charset.
  TGObjectPtr<GMimePart> text(g_mime_part_new_with_type("text", "plain"));
  {
    GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(text.get()));
    g_mime_content_type_set_parameter(type, "charset", draft.Charset.c_str());
    TGObjectPtr<GMimeStream> mem(g_mime_stream_mem_new_with_buffer(draft.Body.data(), draft.Body.size()));
    TGObjectPtr<GMimeDataWrapper> wrapper(
        g_mime_data_wrapper_new_with_stream(mem.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(text.get(), wrapper.get());
    // The encoding is chosen by scanning the content, so the content must be set first.
    g_mime_part_set_content_encoding(text.get(),
                                     g_mime_part_get_best_content_encoding(text.get(), GMIME_ENCODING_CONSTRAINT_7BIT));
  }

  // Borrowed pointer: text or mixed owns the object and has to live until the message is written.
  GMimeObject* top = GMIME_OBJECT(text.get());
  TGObjectPtr<GMimeMultipart> mixed;
  if (!draft.Parts.empty()) {
    mixed.reset(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(text.get()));
    for (const TMailPart& p : draft.Parts) {
      const std::string type = p.ContentType.empty() ? "application/octet-stream" : p.ContentType;
      const size_t slash = type.find('/');
      TGObjectPtr<GMimePart> part(
          g_mime_part_new_with_type(type.substr(0, slash).c_str(), type.substr(slash + 1).c_str()));
      TGObjectPtr<GMimeStream> bytes(g_mime_stream_mem_new_with_buffer(p.Content.data(), p.Content.size()));
      TGObjectPtr<GMimeDataWrapper> wrapper(
          g_mime_data_wrapper_new_with_stream(bytes.get(), GMIME_CONTENT_ENCODING_DEFAULT));
      g_mime_part_set_content(part.get(), wrapper.get());
      g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
      g_mime_part_set_filename(part.get(), NoLineBreaks(p.FileName).c_str());
      // The multipart takes its own reference, so the part survives the end of this pass.
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
    }
    top = GMIME_OBJECT(mixed.get());
  }

  GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  // The whole message at once: the text and the attachments base64-encoded
  // (4 bytes for 3, a line break every 76) and some room for the MIME heads.
  size_t estimate = head.size() + draft.Body.size() * 2 + 1024;
  for (const TMailPart& p : draft.Parts) estimate += p.Content.size() / 57 * 78 + 1024;
  // Growing and then emptying the array reserves the memory, since GLib keeps the allocation when
  // the size drops.
  g_byte_array_set_size(out.bytes_, guint(estimate));
  g_byte_array_set_size(out.bytes_, 0);
  TGObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(out.bytes_));
  // The array stays with `out`; releasing the stream must not free it.
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
  const bool headWritten = g_mime_stream_write(stream.get(), head.data(), head.size()) == ssize_t(head.size());
  const ssize_t written = headWritten ? g_mime_object_write_to_stream(top, options, stream.get()) : -1;
  // Freed before the throw below, as no smart pointer holds it.
  g_mime_format_options_free(options);
  if (written < 0) {
    g_byte_array_set_size(out.bytes_, 0);
    throw EMailComposeError("Ошибка формирования сообщения");
  }
}

TMailText::TMailText() : bytes_(g_byte_array_new()) {}
TMailText::~TMailText() { g_byte_array_unref(bytes_); }
// Not zero-terminated, so use it with Size; the next ComposeMessage or Release makes the pointer
// invalid.
const char* TMailText::Data() const { return reinterpret_cast<const char*>(bytes_->data); }
size_t TMailText::Size() const { return bytes_->len; }
void TMailText::Release() {
  g_byte_array_unref(bytes_);
  // A fresh empty array keeps bytes_ valid for the next message.
  bytes_ = g_byte_array_new();
}

}  // namespace fsrv

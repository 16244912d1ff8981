// Mails as real senders write them, for the incoming-mail tests, the fuzz
// corpus and the benchmark. Texts given here are Windows-1251 (the server's
// code page); the builders convert them to the mail's charset.
#pragma once
#include <glib.h>
#include <iconv.h>

#include <string>

namespace fsrv::test {

inline std::string Recode(const char* to, const char* from, const std::string& text) {
  iconv_t cd = iconv_open(to, from);
  std::string out(text.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size(), outLeft = out.size();
  char* o = out.data();
  iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

inline std::string Base64(const std::string& bytes) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(b);
  g_free(b);
  return out;
}

// Base64 with lines of 76 characters, as mail bodies carry it.
inline std::string Base64Lines(const std::string& bytes) {
  const std::string flat = Base64(bytes);
  std::string out;
  for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

// "=?charset?B?...?=" of a Windows-1251 text recoded to `charset`.
inline std::string WordB(const char* charset, const std::string& text1251) {
  return std::string("=?") + charset + "?B?" + Base64(Recode(charset, "CP1251", text1251)) + "?=";
}

inline std::string QuotedPrintable(const std::string& bytes) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  size_t col = 0;
  for (unsigned char c : bytes) {
    std::string piece;
    if (c == '\n') {
      out += "\r\n";
      col = 0;
      continue;
    }
    if (c == '\r') continue;
    if ((c >= 33 && c <= 126 && c != '=') || c == ' ') piece = std::string(1, static_cast<char>(c));
    else piece = std::string("=") + hex[c >> 4] + hex[c & 15];
    if (col + piece.size() > 73) {
      out += "=\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  }
  return out;
}

struct TestAttachment {
  std::string fileNameHeader;  // the name as written in the headers, already encoded
  std::string contentType;
  std::string bytes;
};

// A multipart mail: one text part in `charset` (quoted-printable when `qp`,
// else 8-bit) and the attachments in base64.
inline std::string MultipartMail(const std::string& subjectHeader, const char* charset, const std::string& text1251,
                                 bool qp, const std::vector<TestAttachment>& attachments,
                                 const std::string& extraHeaders = "") {
  const std::string boundary = "=_fstest_boundary_1";
  const std::string text = Recode(charset, "CP1251", text1251);
  std::string m = "From: =?koi8-r?B?" + Base64(Recode("KOI8-R", "CP1251", "Отправитель")) +
                  "?= <sender@example.org>\r\n"
                  "To: box@example.org\r\n"
                  "Subject: " + subjectHeader + "\r\n"
                  "Date: Tue, 24 Dec 2013 15:30:45 +0000\r\n"
                  "Message-ID: <1@example.org>\r\n" + extraHeaders +
                  "MIME-Version: 1.0\r\n"
                  "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n"
                  "This is a multi-part message in MIME format.\r\n"
                  "--" + boundary + "\r\n"
                  "Content-Type: text/plain; charset=" + charset + "\r\n"
                  "Content-Transfer-Encoding: " + (qp ? "quoted-printable" : "8bit") + "\r\n\r\n" +
                  (qp ? QuotedPrintable(text) : text) + "\r\n";
  for (const auto& a : attachments) {
    m += "--" + boundary + "\r\n"
         "Content-Type: " + a.contentType + "; name=\"" + a.fileNameHeader + "\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Description: voice\r\n"
         "Content-Disposition: attachment; filename=\"" + a.fileNameHeader + "\"\r\n\r\n" +
         Base64Lines(a.bytes);
  }
  m += "--" + boundary + "--\r\n";
  return m;
}

// A KOI8-R mail with an encoded-word subject, a text part and two
// attachments, one with an encoded-word file name.
inline std::string Koi8VoiceMail() {
  return MultipartMail(WordB("koi8-r", "Голосовое сообщение"), "koi8-r", "Первая строка\nВторая строка", false,
                       {{WordB("koi8-r", "запись.wav"), "audio/x-wav", std::string("RIFF\0\x01\x02\xFF", 8)},
                        {"fax.tif", "image/tiff", std::string(3000, '\xA5')}});
}

inline std::string PlainMail(const std::string& subject, const std::string& body) {
  return "From: sender@example.org\r\nTo: box@example.org\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" + body + "\r\n";
}

}  // namespace fsrv::test

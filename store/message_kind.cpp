/*
 * Tells a message's kind from its first bytes and maps kinds to display names and extensions.
 * KindOf tries fixed signatures first, then the ICQ key=value form, then plain text, and falls
 * back to voice, which has no mark of its own. The order matters, because a mail or ICQ record
 * could pass as plain text too. Nothing is kept between calls.
 */
#include "store/message_kind.h"

#include <cctype>
#include <cstdio>
#include <string_view>

#include "platform/text.h"

namespace fsrv {

namespace {

// substr stops at the end of the text, so a text shorter than the head compares unequal and is not
// read past.
bool StartsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// A stored ICQ message is its key=value lines: a key, "=", ..., one of them Msg.
bool IcqText(std::string_view text) {
  size_t key = 0;
  while (key < text.size() && (std::isalnum(static_cast<unsigned char>(text[key])) || text[key] == '_')) ++key;
  if (key == 0 || key >= text.size() || text[key] != '=') return false;
  // Visits each line start: `at` is 0 for the first line, then the index of a newline. In
  // "To=5\nMsg=hi" the newline is at 4, so the second test starts at 5 and matches. A newline at
  // the very end leaves an empty rest, which is still a valid substr.
  for (size_t at = 0; at != std::string_view::npos; at = text.find('\n', at + 1)) {
    const size_t from = at == 0 ? 0 : at + 1;
    if (platform::StartsWithAscii(text.substr(from), "Msg=")) return true;
  }
  return false;
}

// Plain text: printable ASCII and UTF-8 with some white space. Code page
// letters are not taken for text: A-law silence (0xD5) reads as one. Nor is
// a run of printable bytes without a space or line break: quiet A-law sound
// near zero (0x54-0x57) is one.
bool PlainText(std::string_view text) {
  if (text.empty()) return false;
  bool space = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t') {
      space = true;
    } else if (c >= 0x80) {
      // A UTF-8 sequence; one cut off by the end of what was read counts.
      const size_t more = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
      // Refuses stray continuation bytes (more is 0), C0 and C1, which only start overlong forms,
      // and leads above F4, which lie beyond Unicode's range. A run of 0xD5 passes here as a
      // two-byte lead but fails below, since the next 0xD5 is no continuation byte.
      if (more == 0 || c == 0xC0 || c == 0xC1 || c > 0xF4) return false;
      for (size_t k = 1; k <= more && i + k < text.size(); ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
      // May step past the end after a cut-off sequence; the loop condition then ends the scan.
      i += more;
    } else if (c < 0x20 || c == 0x7F) {
      return false;
    }
  }
  return space;
}

}  // namespace

MessageKind KindOf(const uint8_t* start, size_t length) {
  const std::string_view text(reinterpret_cast<const char*>(start), length);
  if (StartsWith(text, "----------Message Description")) return MessageKind::Mail;
  if (StartsWith(text, "---IN DATA---")) return MessageKind::Http;
  // The explicit length keeps the zero byte in the signature; a plain literal would end at it,
  // leaving "MM" alone to match.
  if (StartsWith(text, std::string_view("II*\0", 4)) || StartsWith(text, std::string_view("MM\0*", 4)))
    return MessageKind::Fax;
  if (StartsWith(text, "%PDF-")) return MessageKind::Pdf;
  if (StartsWith(text, "\x89PNG\r\n\x1A\n")) return MessageKind::Png;
  if (StartsWith(text, "\xFF\xD8\xFF")) return MessageKind::Jpeg;
  if (StartsWith(text, "GIF87a") || StartsWith(text, "GIF89a")) return MessageKind::Gif;
  if (StartsWith(text, std::string_view("PK\x03\x04", 4)) || StartsWith(text, std::string_view("PK\x05\x06", 4)))
    return MessageKind::Zip;
  // The form type fills bytes 8 to 11, after the tag and the size, so fewer than 12 bytes cannot
  // be told apart and go on to the checks below.
  if (StartsWith(text, "RIFF") && text.size() >= 12)
    return text.substr(8, 4) == "WAVE" ? MessageKind::Wave : MessageKind::Riff;
  if (IcqText(text)) return MessageKind::Icq;
  if (PlainText(text)) return MessageKind::Text;
  return MessageKind::Voice;
}

const char* KindName(MessageKind kind) {
  // There is no default, so a compiler can warn when a new kind lacks its case; the empty string
  // serves values outside the enum.
  switch (kind) {
    case MessageKind::Voice: return "voice (A-law, 8000 Hz)";
    case MessageKind::Mail: return "mail";
    case MessageKind::Http: return "HTTP exchange";
    case MessageKind::Icq: return "ICQ message";
    case MessageKind::Fax: return "fax (TIFF)";
    case MessageKind::Pdf: return "PDF document";
    case MessageKind::Png: return "PNG image";
    case MessageKind::Jpeg: return "JPEG image";
    case MessageKind::Gif: return "GIF image";
    case MessageKind::Zip: return "ZIP archive";
    case MessageKind::Wave: return "WAV file";
    case MessageKind::Riff: return "RIFF file";
    case MessageKind::Text: return "text";
  }
  return "";
}

const char* KindExtension(MessageKind kind) {
  switch (kind) {
    case MessageKind::Voice: return ".fsf";
    case MessageKind::Mail: return ".mail";
    case MessageKind::Http: return ".http";
    case MessageKind::Icq: return ".icq";
    case MessageKind::Fax: return ".tif";
    case MessageKind::Pdf: return ".pdf";
    case MessageKind::Png: return ".png";
    case MessageKind::Jpeg: return ".jpg";
    case MessageKind::Gif: return ".gif";
    case MessageKind::Zip: return ".zip";
    case MessageKind::Wave: return ".wav";
    case MessageKind::Riff: return ".riff";
    case MessageKind::Text: return ".txt";
  }
  return "";
}

bool ServerText(MessageKind kind) {
  return kind == MessageKind::Mail || kind == MessageKind::Http || kind == MessageKind::Icq;
}

std::string VoiceDuration(uint64_t size) {
  char text[48];
  // One byte is one sample at 8000 a second, so 8 bytes make a millisecond and a smaller rest is
  // dropped. For 20000 bytes: 20000 / 8000 = 2, the rest 4000 / 8 = 500, giving "2.500 s".
  std::snprintf(text, sizeof(text), "%llu.%03llu s", static_cast<unsigned long long>(size / 8000),
                static_cast<unsigned long long>(size % 8000 / 8));
  return text;
}

}  // namespace fsrv

/*
 * Sorts a stored message by its leading bytes and supplies the label, file extension and duration
 * text that go with the result. Fixed heads are tested first and the looser ICQ line scan last.
 * Bytes that match nothing, an empty message included, count as voice, which has no mark of its
 * own to test.
 */
#include "store/message_kind.h"

#include <cctype>
#include <cstdio>
#include <string_view>

#include "platform/text.h"

namespace fsrv {

namespace {

// substr clamps the count, so a text shorter than `head` simply compares unequal.
bool StartsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// A stored ICQ message is its key=value lines: a key, "=", ..., one of them Msg.
bool IcqText(std::string_view text) {
  size_t key = 0;
  while (key < text.size() && (std::isalnum(static_cast<unsigned char>(text[key])) || text[key] == '_')) ++key;
  if (key == 0 || key >= text.size() || text[key] != '=') return false;
  // `at` is 0 for the first line, then the index of each newline. "A=1\nMsg=x" is tested at 0 and
  // 4. After a final newline `from` equals the size, which substr accepts as empty.
  for (size_t at = 0; at != std::string_view::npos; at = text.find('\n', at + 1)) {
    const size_t from = at == 0 ? 0 : at + 1;
    if (platform::StartsWithAscii(text.substr(from), "Msg=")) return true;
  }
  return false;
}

}  // namespace

MessageKind KindOf(const uint8_t* start, size_t length) {
  const std::string_view text(reinterpret_cast<const char*>(start), length);
  if (StartsWith(text, "----------Message Description")) return MessageKind::Mail;
  if (StartsWith(text, "---IN DATA---")) return MessageKind::Http;
  // The explicit length keeps the zero byte, where a plain literal would end.
  if (StartsWith(text, std::string_view("II*\0", 4)) || StartsWith(text, std::string_view("MM\0*", 4)))
    return MessageKind::Fax;
  if (IcqText(text)) return MessageKind::Icq;
  return MessageKind::Voice;
}

const char* KindName(MessageKind kind) {
  switch (kind) {
    case MessageKind::Voice: return "voice (A-law, 8000 Hz)";
    case MessageKind::Mail: return "mail";
    case MessageKind::Http: return "HTTP exchange";
    case MessageKind::Icq: return "ICQ message";
    case MessageKind::Fax: return "fax (TIFF)";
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
  }
  return "";
}

std::string VoiceDuration(uint64_t size) {
  char text[48];
  // 8000 bytes make a second and 8 a millisecond, the rest being cut off: 20000 gives 2 and 4000 /
  // 8 = 500.
  std::snprintf(text, sizeof(text), "%llu.%03llu s", static_cast<unsigned long long>(size / 8000),
                static_cast<unsigned long long>(size % 8000 / 8));
  return text;
}

}  // namespace fsrv

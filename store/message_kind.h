// What a stored message holds, told from its first bytes: the store keeps
// voice as headerless A-law and the gateways' messages as text, and an
// accepted mail's attachments as they came (with the voice extension), so
// the download does not say which. Formats with a signature are told by it;
// what has none and is not plain text is voice.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fsrv {

enum class MessageKind { Voice, Mail, Http, Icq, Fax, Pdf, Png, Jpeg, Gif, Zip, Wave, Riff, Text };

// `start` is the message's first bytes (64 are enough).
MessageKind KindOf(const uint8_t* start, size_t length);
// "voice (A-law, 8000 Hz)", "mail", "PDF document", ...
const char* KindName(MessageKind kind);
// The extension a downloaded copy gets when it is not turned into a WAV file.
const char* KindExtension(MessageKind kind);
// The gateways' own records: text in the server's code page.
bool ServerText(MessageKind kind);
// The duration of a voice message of `size` bytes, as "2.500 s".
std::string VoiceDuration(uint64_t size);

}  // namespace fsrv

// A downloaded voice message as a WAV file a player opens: the store's
// A-law bytes in RIFF, or converted to 16-bit PCM. Written by the store's
// own WAV writer and codec.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace fsrv::admin {

// Throws EClientError naming `path` when the file cannot be written.
void WriteVoiceWave(const std::string& path, const std::vector<uint8_t>& alaw, bool pcm);

}  // namespace fsrv::admin

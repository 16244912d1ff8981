/*
 * Turns a buffer of A-law bytes into a WAV file, passing it through ConvertSound first when PCM is
 * wanted, and reports each non-zero return code from the store's routines as an exception through
 * Fail.
 */
#include "tools/fsadmin/voice_wave.h"

#include "store/voice_lib.h"
#include "tools/net/socket.h"

namespace fsrv::admin {

namespace {

constexpr TWaveFormat kPcm16{1, 1, 8000, 16000, 2, 16, 0};

void Fail(const std::string& path, const char* what, int32_t rc) {
  throw tools::EClientError("cannot write " + path + ": " + what + " (code " + std::to_string(rc) + ")");
}

}  // namespace

void WriteVoiceWave(const std::string& path, const std::vector<uint8_t>& alaw, bool pcm) {
  std::vector<uint8_t> copy(alaw);  // the routines take non-const buffers
  const TWaveFormat* format = &ALawFormat();
  if (pcm && !copy.empty()) {
    TSoundBuffer src{static_cast<uint32_t>(copy.size()), copy.data()};
    TSoundBuffer size{0, nullptr};
    if (int32_t rc = ConvertSound(&ALawFormat(), &kPcm16, src, 2, size)) Fail(path, "no 16-bit size", rc);
    std::vector<uint8_t> out(size.Count);
    TSoundBuffer dst{size.Count, out.data()};
    // Set afresh so the conversion starts at the full input, whatever the size query left in src.
    src = TSoundBuffer{static_cast<uint32_t>(copy.size()), copy.data()};
    if (int32_t rc = ConvertSound(&ALawFormat(), &kPcm16, src, 0, dst)) Fail(path, "conversion to 16 bits failed", rc);
    out.resize(dst.Count);
    copy = std::move(out);
  }
  // Outside the block above, so an empty message still gets the PCM format when PCM was asked for.
  if (pcm) format = &kPcm16;
  uint32_t count = static_cast<uint32_t>(copy.size());
  if (int32_t rc = WriteWaveFile(path, *format, copy.data(), count)) Fail(path, "WAV writer failed", rc);
  if (count != copy.size()) Fail(path, "short write", 0);
}

}  // namespace fsrv::admin

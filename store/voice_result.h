// The result codes of the store's sound functions: the RIFF routines
// (store/riff.h), the codec layer (store/voice_codec.h) and the WAV routines
// built on them (store/voice_lib.h). Each returns 0 or one of these, and a
// code from a lower layer passes up unchanged.
#pragma once
#include <cstdint>

namespace fsrv {

enum TVoiceResult : int32_t {
  vrOk = 0,
  vrUnexpected = 1,       // unexpected failure while reading a header
  vrMissing = 7,          // missing format, buffer or input
  vrBadMode = 10,         // invalid mode or count for the mode
  vrCodecParam = 11,      // a buffer too small, a size beyond 32 bits, or out of memory
  vrCannotOpen = 259,     // the memory or the file cannot be opened or created
  vrCannotRead = 261,     // nothing to read, or the fmt chunk is shorter than its size field
  vrCannotWrite = 262,    // a write of the file came up short
  vrCannotSeek = 263,
  vrChunkNotFound = 265,  // no RIFF/WAVE form, `fmt ` or `data` chunk
  vrMalformed = 270,      // a chunk runs past the end of its parent; the fmt chunk
                          // exceeds the format buffer or describes no sound (zero
                          // channels, rate or block size)
  vrNotPossible = 512,    // the codec layer cannot convert these formats
};

}  // namespace fsrv

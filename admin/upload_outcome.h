// How an upload ended, and what each end means to the two front ends that
// take uploads (the data point and the console): the status each answers
// and the log line each writes. One table, so both say the same of the same
// end. Pure; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "admin/upload_stream.h"
#include "store/wave_stream.h"

namespace fsrv::admin {

enum class TUploadOutcome : uint8_t {
  Stored,         // the message is in place
  Held,           // the target cannot be opened (another upload holds it)
  WrongId,        // the data point's head names another identifier
  TooShort,       // a WAV upload announcing fewer than 44 bytes
  NotWave,        // not a WAV file that can become A-law
  ConvertFailed,  // the conversion failed on the samples
  WriteFailed,    // the file refused bytes while they arrived
  CommitFailed,   // the whole message could not be put in place
  Unexpected,     // the store raised an error
};

// The facts a line names.
struct TUploadFacts {
  uint32_t id = 0;      // the message
  uint32_t headId = 0;  // WrongId: the head's identifier
  int32_t code = 0;     // ConvertFailed: the sound routines' code
  std::string path;     // WriteFailed, CommitFailed: the file
  int error = 0;        // WriteFailed, CommitFailed: the errno
  std::string what;     // Unexpected: the error's text
};

inline TUploadFacts StreamFacts(uint32_t id, uint32_t headId = 0, int32_t code = 0) {
  TUploadFacts f;
  f.id = id;
  f.headId = headId;
  f.code = code;
  return f;
}
inline TUploadFacts WriteFacts(uint32_t id, std::string path, int error) {
  TUploadFacts f;
  f.id = id;
  f.path = std::move(path);
  f.error = error;
  return f;
}
inline TUploadFacts ErrorFacts(std::string what) {
  TUploadFacts f;
  f.what = std::move(what);
  return f;
}

struct TUploadVerdict {
  uint8_t pointStatus = 0;   // the data point's status (reply or notification)
  unsigned httpStatus = 0;   // the console's status
  const char* httpText = "";  // the console's error text ("" when stored)
  std::string line;          // the log line; "" when there is none
};

TUploadVerdict VerdictOf(TUploadOutcome outcome, const TUploadFacts& facts);

// The outcome a stream's end is; More is no outcome and never passed.
TUploadOutcome OutcomeOf(TWaveState state);
TUploadOutcome OutcomeOf(TUploadState state);

}  // namespace fsrv::admin

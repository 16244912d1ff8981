// Decoding and building of kernel records, byte by byte. Pure functions; any
// thread may call them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/kern_format.h"

namespace fsrv::kern {

using Bytes = std::vector<uint8_t>;

// Which worker a received record goes to.
enum class TRoute { Voice, Mail, ICQ, HTTP, Drop };
TRoute RouteOf(const uint8_t* data, size_t length);

// A received voice-worker record, classified by the length and mode rules.
struct TVoiceCommand {
  enum Kind {
    Play,            // cmPlayVoice, 8 bytes or more
    StopPlay,        // cmPlayVoice, 3..7 bytes
    Record,          // cmRecordVoice mode 5 (MsgID present with 8 bytes or more)
    StopRecord,      // cmRecordVoice mode 7
    Delete,          // cmRecordVoice mode 255, 8 bytes or more
    Resources,       // cmGetResources, 3 bytes or more
    Release,         // cmReleaseKernel, 3 bytes or more
    TooShort,        // below the minimum length of its code
    DeleteTooShort,  // mode 255 below 8 bytes
    ResourcesTooShort,
    UnknownMode,
    Unknown,         // a code outside the table
  };
  Kind kind = Unknown;
  uint8_t code = 0;
  uint16_t node = 0;
  uint8_t mode = 0;
  std::vector<uint32_t> ids;      // Play: the list; Delete: the list
  std::optional<uint32_t> msgId;  // Record: the message to record into
};
TVoiceCommand DecodeVoiceCommand(const uint8_t* data, size_t length);

// Results and commands, built.
Bytes BuildPlayResult(uint16_t node, uint8_t operation, uint8_t status,
                      const std::vector<uint32_t>& ids = {});
Bytes BuildRecordResult(uint16_t node, uint8_t operation, uint8_t status,
                        std::optional<uint32_t> msgId = std::nullopt);
Bytes BuildResourceInfo(uint16_t node, bool last, uint16_t resId, uint8_t type);
Bytes BuildResourceInfoEmpty(uint16_t node);
Bytes BuildPlay(uint16_t node, uint8_t mode, const std::vector<uint32_t>& ids);
Bytes BuildStopPlay(uint16_t node);
Bytes BuildRecord(uint16_t node, std::optional<uint32_t> msgId);
Bytes BuildStopRecord(uint16_t node);
Bytes BuildDelete(uint16_t node, const std::vector<uint32_t>& ids);
Bytes BuildGetResources(uint16_t node);
Bytes BuildReleaseKernel(int32_t client);

// A received result (client side), for tools and tests.
struct TResult {
  enum Kind { PlayResult, RecordResult, ResourceInfo, Gateway, Other };
  Kind kind = Other;
  uint8_t code = 0;
  uint16_t node = 0;
  uint8_t operation = 0;  // play/record results
  uint8_t status = 0;
  std::vector<uint32_t> ids;      // play results
  std::optional<uint32_t> msgId;  // record results
  bool last = false;              // resource info
  std::optional<uint16_t> resId;  // resource info; absent in the empty answer
  uint8_t type = 0;
};
// nullopt when the record is too short for its code.
std::optional<TResult> DecodeResult(const uint8_t* data, size_t length);
std::string Describe(const TResult& r);

// "Cmd: "/"Msg: " body: each byte as two upper-case hex digits and a blank.
std::string HexBytes(const uint8_t* data, size_t length);

}  // namespace fsrv::kern

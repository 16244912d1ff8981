// The kernel record wire format: codes, modes, operations and statuses.
// Byte 0 of every record is its code; the record has no length field of its
// own (one transport record is one kernel record). Integers are little-endian.
#pragma once
#include <cstdint>

#include "fs_driver.h"

namespace fsrv::kern {

enum TCode : uint8_t {
  cmPlayVoice = 0x00,
  cmRecordVoice = 0x01,
  cmGetResources = 0x02,
  cmMail = 0x80,
  cmReserved81 = 0x81,
  cmReserved82 = 0x82,
  cmICQ = 0x83,
  cmHTTP = 0x84,
  cmReleaseKernel = 0xF0,
};

// cmRecordVoice modes.
enum TRecordMode : uint8_t { rmRecord = 5, rmStopRecord = 7, rmDelete = 255 };

// The Operation byte of msPlayVoice / msRecordVoice.
enum TOperation : uint8_t { opRecord = 5, opPlay = 6, opStop = 7, opDelete = 255 };

// Status bytes (the driver interface's numbering; other values pass through).
enum TStatus : uint8_t {
  stOk = 0,
  stFailure = 1,
  stNoResource = 6,
  stBusy = 7,
  stNotMapped = 8,
  stFileMissing = 10,
};
// A driver's Error reaches the kernel as the Status byte unchanged, so the
// statuses the server sends on its own must keep the driver's numbering.
static_assert(int{stOk} == DRV_ER_NONE);
static_assert(int{stFailure} == DRV_ER_UNSPECIFIED);
static_assert(int{stNoResource} == DRV_ER_RESOURCE_NOT_FOUND);
static_assert(int{stBusy} == DRV_ER_RESOURCE_BUSY);
static_assert(int{stNotMapped} == DRV_ER_NOT_MAPPED);
static_assert(int{stFileMissing} == DRV_ER_FILE_OPEN);

// A driver code as a result's status byte: a code that does not fit is a
// failure, never a false success.
constexpr uint8_t StatusByte(int32_t code) { return code >= 0 && code <= 255 ? uint8_t(code) : uint8_t(stFailure); }

// Layout: cmPlayVoice / cmRecordVoice: Code, Node(2), Mode, MsgID(4) x n.
constexpr int kNodeOffset = 1;
constexpr int kModeOffset = 3;
constexpr int kListOffset = 4;
constexpr int kPlayMinLength = 8;     // shorter (3..7) is the stop command
constexpr int kPlayStopMinLength = 3;
constexpr int kRecordMinLength = 4;
constexpr int kDeleteMinLength = 8;
constexpr int kRecordWithIdLength = 8;

// Results: Code, Node(2), Operation, Status, then MsgIDs.
constexpr int kResultHeader = 5;
// msResourceInfo: Code, Node(2), Last, ResID(2), Type.
constexpr int kResourceInfoLength = 7;
constexpr int kResourceInfoEmptyLength = 4;

// The client number of no connection.
constexpr int32_t kNobody = -1;

}  // namespace fsrv::kern

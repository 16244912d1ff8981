// Wire formats of the administrator points, shared by the server and the
// administrator tool. Integers are little-endian. Pure functions, no state.
//
// Control point records begin with a type byte. Types 0, 1, 16, 17 and 101
// carry a head naming the administrator's data connection as the server sees
// it: the address text at offset 1 (16 bytes, zero-padded) and the port at 17.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fsrv::admin {

using Bytes = std::vector<uint8_t>;

enum TRecordType : uint8_t {
  rtLoad = 0,
  rtSaveWave = 1,
  rtDelete = 2,
  rtSendMail = 4,
  rtReserve = 5,
  rtLoadNotify = 16,  // cancel load (command) / load notification (server)
  rtSaveNotify = 17,  // cancel save (command) / save notification (server)
  rtSaveRaw = 101,
};

constexpr size_t kAddressOffset = 1;
constexpr size_t kAddressSize = 16;
constexpr size_t kPortOffset = 17;
constexpr size_t kHeadSize = 19;          // type + address + port
constexpr size_t kStatusOffset = 19;      // status of load/save replies and notifications
constexpr size_t kNotifySize = 20;
constexpr size_t kLoadMinSize = 23;       // head + one identifier
constexpr size_t kSaveReplySize = 24;     // head + status + identifier
constexpr size_t kBlockSize = 8192;       // largest download block
constexpr size_t kFileHeadSize = 8;       // identifier + byte count
constexpr size_t kReserveBufferSize = 8192;
constexpr uint32_t kMinWaveSize = 44;

enum TStatus : uint8_t {
  stOk = 0,
  stNoDataConnection = 1,
  stLoadBusy = 2,
  stNoFile = 3,
  stCannotOpen = 4,
  stSaveBusy = 5,
  stCannotCreate = 6,
  stStoreError = 7,  // delete: the store raised an error
  stUnexpected = 255,
  stSendRefused = 128,
  stLoadCancelled = 129,
  stClosing = 130,
  stSaveCancelled = 131,
  stWrongId = 132,
  stNotWave = 133,
  stConvertFailed = 134,
};

// Text for people (the tool); "" for unknown codes.
const char* StatusText(uint8_t status);

bool IsDataRecord(uint8_t type);  // types 0, 1, 16, 17, 101

// The data connection named by a record's head. Valid for records of at least
// kHeadSize bytes; the address is cut at its first zero byte.
struct TDataAddress {
  std::string Address;
  uint16_t Port = 0;
};
TDataAddress ParseHead(const uint8_t* record, size_t length);

// Whether a record's address names the peer address `peer`. The record holds
// at most 16 bytes, so a longer peer text (IPv6) is compared cut the same way.
bool SameDataAddress(const std::string& named, const std::string& peer);

// A head for `type` naming `address` (cut to 16 bytes) and `port`.
Bytes MakeHead(uint8_t type, const std::string& address, uint16_t port);

// Inserts `status` at `offset`, moving the rest up by one byte.
Bytes InsertStatus(const uint8_t* record, size_t length, size_t offset, uint8_t status);

// The 20-byte load (16) or save (17) notification.
Bytes MakeNotification(uint8_t type, const std::string& address, uint16_t port, uint8_t status);

// Identifiers stored as whole 32-bit values from `offset` to the end.
std::vector<uint32_t> ReadIds(const uint8_t* record, size_t length, size_t offset);

// Client-side builders.
Bytes MakeLoad(const std::string& address, uint16_t port, const std::vector<uint32_t>& ids);
Bytes MakeSave(bool wave, const std::string& address, uint16_t port, std::optional<uint32_t> id);
Bytes MakeCancel(uint8_t type, const std::string& address, uint16_t port);
Bytes MakeDelete(const std::vector<uint32_t>& ids);
Bytes MakeReserve(const std::vector<std::string>& texts);

// The 8-byte head of a download file or an upload.
struct TFileHead {
  uint32_t Id = 0;
  uint32_t Size = 0;
};
void PutFileHead(uint8_t* p, const TFileHead& head);
TFileHead GetFileHead(const uint8_t* p);

// The reply to the reserve command: type 5, status 0, the texts with
// ReservID set to `id`, each followed by one zero byte. Empty when it would
// not fit the reserve buffer.
Bytes MakeReserveReply(const uint8_t* record, size_t length, uint32_t id);
// The failure form: type 5, status 255, then the command's bytes from offset 1.
Bytes MakeReserveFailure(const uint8_t* record, size_t length);

// The administrator send-mail reply: 4, result, then AttachmentsSize, alias,
// Error and UserData items (alias and user data taken from the command).
Bytes MakeSendMailReply(const uint8_t* record, size_t length, uint8_t result,
                        int64_t attachmentsSize);

}  // namespace fsrv::admin

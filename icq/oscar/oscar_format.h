// The OSCAR wire format shared by the frame reader and the frame writer:
// FLAP frames carry SNAC packets, SNAC packets carry TLVs. All numbers are
// big-endian except inside the ICQ meta and the ICQ message blocks, which
// are little-endian.
#pragma once
#include <cstddef>
#include <cstdint>

namespace fsrv::oscar {

// FLAP: start byte, channel, sequence (2), payload length (2), payload.
constexpr uint8_t kFlapStart = 0x2A;
constexpr size_t kFlapHeaderSize = 6;
constexpr size_t kFlapMaxPayload = 0xFFFF;

enum TFlapChannel : uint8_t {
  chSignon = 1,     // connection negotiation (version, cookie)
  chSnac = 2,       // SNAC data
  chError = 3,
  chSignoff = 4,    // close negotiation
  chKeepAlive = 5,
};

// SNAC: family (2), subtype (2), flags (2), request id (4), data. With flag
// 0x8000 the data begins with a 2-byte length and that many bytes to skip.
constexpr size_t kSnacHeaderSize = 10;
constexpr uint16_t kSnacFlagExtra = 0x8000;

// TLV: type (2), length (2), value.
constexpr size_t kTlvHeaderSize = 4;

constexpr uint32_t kProtocolVersion = 1;

// Families and subtypes this client speaks.
namespace snac {
constexpr uint16_t kGeneric = 0x0001;
constexpr uint16_t kIcbm = 0x0004;
constexpr uint16_t kSsi = 0x0013;
constexpr uint16_t kIcqMeta = 0x0015;
constexpr uint16_t kAuth = 0x0017;

// Generic service.
constexpr uint16_t kError = 0x0001;
constexpr uint16_t kClientReady = 0x0002;
constexpr uint16_t kServerFamilies = 0x0003;
constexpr uint16_t kRateRequest = 0x0006;
constexpr uint16_t kRateInfo = 0x0007;
constexpr uint16_t kRateAck = 0x0008;
constexpr uint16_t kSetStatus = 0x001E;
constexpr uint16_t kFamilyVersions = 0x0017;
constexpr uint16_t kFamilyVersionsAck = 0x0018;

// ICBM.
constexpr uint16_t kIcbmSetParams = 0x0002;
constexpr uint16_t kIcbmSend = 0x0006;
constexpr uint16_t kIcbmReceive = 0x0007;

// SSI.
constexpr uint16_t kAuthRequest = 0x0019;
constexpr uint16_t kAuthReply = 0x001A;

// ICQ meta.
constexpr uint16_t kMetaRequest = 0x0002;
constexpr uint16_t kMetaReply = 0x0003;

// Authorisation (BUCP).
constexpr uint16_t kLoginRequest = 0x0002;
constexpr uint16_t kLoginReply = 0x0003;
constexpr uint16_t kKeyRequest = 0x0006;
constexpr uint16_t kKeyReply = 0x0007;
}  // namespace snac

// TLV types.
namespace tlv {
constexpr uint16_t kScreenName = 0x0001;
constexpr uint16_t kMessageData = 0x0002;  // ICBM channel 1
constexpr uint16_t kClientId = 0x0003;
constexpr uint16_t kBosAddress = 0x0005;
constexpr uint16_t kRendezvous = 0x0005;   // ICBM channels 2 and 4
constexpr uint16_t kCookie = 0x0006;
constexpr uint16_t kStatus = 0x0006;       // generic set status
constexpr uint16_t kStoreOffline = 0x0006; // ICBM send
constexpr uint16_t kErrorCode = 0x0008;
constexpr uint16_t kExtStatus = 0x001D;
constexpr uint16_t kPasswordHash = 0x0025;
constexpr uint16_t kMetaData = 0x0001;
constexpr uint16_t kExtendedData = 0x2711;  // inside a rendezvous block
}  // namespace tlv

// ICBM channel 1 message fragments and text charsets.
constexpr uint8_t kFragmentCaps = 0x05;
constexpr uint8_t kFragmentText = 0x01;
constexpr uint16_t kCharsetAscii = 0x0000;
constexpr uint16_t kCharsetUcs2 = 0x0002;
constexpr uint16_t kCharsetLocal = 0x0003;

// ICQ meta request and reply types (little-endian inside TLV 1).
constexpr uint16_t kMetaOfflineRequest = 0x003C;
constexpr uint16_t kMetaOfflineDelete = 0x003E;
constexpr uint16_t kMetaOfflineMessage = 0x0041;
constexpr uint16_t kMetaOfflineDone = 0x0042;

// ICQ message types of the channel 2 and 4 blocks.
constexpr uint8_t kMsgPlain = 0x01;
constexpr uint8_t kMsgAuthRequest = 0x06;

// Extended status items.
constexpr uint16_t kItemStatusNote = 0x0002;
constexpr uint16_t kItemMood = 0x000E;

// The salt the MD5 login appends to key and password digest.
constexpr char kLoginSalt[] = "AOL Instant Messenger (SM)";

}  // namespace fsrv::oscar

/*
 * Builds and reads the byte records of the administrator points. Records with a head start from
 * MakeHead and append to its 19 bytes, while most replies are the command's own bytes with a
 * status put in by InsertStatus. Reserve and send-mail records instead carry packed texts after
 * one or two leading bytes. ParseHead, InsertStatus and ReadIds keep within the length they are
 * given, but PutFileHead and GetFileHead take a bare pointer, so their caller must provide eight
 * bytes.
 */
#include "admin/admin_format.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/byte_order.h"
#include "common/keyvalue.h"

namespace fsrv::admin {

// Codes 128 to 134 come in notifications that end a transfer early; the lower codes and 255 answer
// commands.
const char* StatusText(uint8_t status) {
  switch (status) {
    case stOk: return "accepted";
    case stNoDataConnection: return "no data connection with that address and port";
    case stLoadBusy: return "a load is already under way on this data connection";
    case stNoFile: return "no file for one of the identifiers";
    case stCannotOpen: return "a file cannot be opened";
    case stSaveBusy: return "a save is already under way on this data connection";
    case stCannotCreate: return "the target file cannot be created";
    case stStoreError: return "the store failed";
    case stUnexpected: return "unexpected error";
    case stSendRefused: return "the server could not send a block";
    case stLoadCancelled: return "load cancelled";
    case stClosing: return "the data connection is closing";
    case stSaveCancelled: return "save cancelled";
    case stWrongId: return "the identifier in the upload head differs from the reserved one";
    case stNotWave: return "not a WAV file";
    case stConvertFailed: return "conversion to A-law failed";
    default: return "";
  }
}

// The manager routes by this test: a match goes to the data client its head names, and other types
// go to the manager's own workers or are logged as unknown.
bool IsDataRecord(uint8_t type) {
  return type == rtLoad || type == rtSaveWave || type == rtSaveRaw || type == rtLoadNotify ||
         type == rtSaveNotify;
}

TDataAddress ParseHead(const uint8_t* record, size_t length) {
  TDataAddress a;
  // A short record gives an empty address and port 0 instead of a read past its end.
  if (length < kHeadSize) return a;
  const char* text = reinterpret_cast<const char*>(record + kAddressOffset);
  // An address that fills all 16 bytes has no zero after it, so the search must stop at the
  // field's end or it would run into the port.
  a.Address.assign(text, strnlen(text, kAddressSize));
  a.Port = le::Get16(record + kPortOffset);
  return a;
}

bool SameDataAddress(const std::string& named, const std::string& peer) {
  return named == std::string_view(peer).substr(0, kAddressSize);
}

Bytes MakeHead(uint8_t type, const std::string& address, uint16_t port) {
  Bytes r(kHeadSize, 0);
  r[0] = type;
  // The buffer starts as zeros, so a 9-byte address is followed by 7 zero bytes.
  std::memcpy(r.data() + kAddressOffset, address.data(), std::min(address.size(), kAddressSize));
  le::Put16(r.data() + kPortOffset, port);
  return r;
}

Bytes InsertStatus(const uint8_t* record, size_t length, size_t offset, uint8_t status) {
  // An offset past the end becomes an append: a 5-byte record with offset 19 gives 6 bytes, the
  // status last.
  offset = std::min(offset, length);
  Bytes r;
  r.reserve(length + 1);
  r.insert(r.end(), record, record + offset);
  r.push_back(status);
  r.insert(r.end(), record + offset, record + length);
  return r;
}

Bytes MakeNotification(uint8_t type, const std::string& address, uint16_t port, uint8_t status) {
  Bytes r = MakeHead(type, address, port);
  r.push_back(status);
  return r;
}

std::vector<uint32_t> ReadIds(const uint8_t* record, size_t length, size_t offset) {
  std::vector<uint32_t> ids;
  // A tail shorter than four bytes is ignored: 25 bytes read from offset 19 give one identifier,
  // and the last two bytes are dropped.
  for (size_t p = offset; p + 4 <= length; p += 4) ids.push_back(le::Get32(record + p));
  return ids;
}

Bytes MakeLoad(const std::string& address, uint16_t port, const std::vector<uint32_t>& ids) {
  Bytes r = MakeHead(rtLoad, address, port);
  for (uint32_t id : ids) le::Append32(r, id);
  return r;
}

Bytes MakeSave(bool wave, const std::string& address, uint16_t port, std::optional<uint32_t> id) {
  Bytes r = MakeHead(wave ? rtSaveWave : rtSaveRaw, address, port);
  // Without an identifier the record stays at 19 bytes, which the data client takes as a request
  // to allocate a new one; with it, the record has 23.
  if (id) le::Append32(r, *id);
  return r;
}

Bytes MakeCancel(uint8_t type, const std::string& address, uint16_t port) {
  // A cancel has the same 20-byte form as a notification; the zero only holds the place of the
  // status.
  return MakeNotification(type, address, port, 0);
}

Bytes MakeDelete(const std::vector<uint32_t>& ids) {
  Bytes r{rtDelete};
  for (uint32_t id : ids) le::Append32(r, id);
  return r;
}

Bytes MakeReserve(const std::vector<std::string>& texts) {
  Bytes r{rtReserve};
  // The type byte survives the resize, and the texts are packed after it.
  r.resize(1 + PackedSize(texts));
  PackTexts(texts, r.data() + 1);
  return r;
}

void PutFileHead(uint8_t* p, const TFileHead& head) {
  le::Put32(p, head.Id);
  le::Put32(p + 4, head.Size);
}

TFileHead GetFileHead(const uint8_t* p) { return TFileHead{le::Get32(p), le::Get32(p + 4)}; }

Bytes MakeReserveReply(const uint8_t* record, size_t length, uint32_t id) {
  TKeyValueList list(UnpackTexts(record + 1, static_cast<int64_t>(length) - 1));
  list.SetValue("ReservID", std::to_string(id));
  const size_t size = 2 + PackedSize(list.Lines());
  // The size includes the two leading bytes, so 8192 still fits; the empty result for 8193 makes
  // ReserveId answer with the failure form.
  if (size > kReserveBufferSize) return {};
  Bytes r(size, 0);
  r[0] = rtReserve;
  r[1] = stOk;
  PackTexts(list.Lines(), r.data() + 2);
  return r;
}

Bytes MakeReserveFailure(const uint8_t* record, size_t length) {
  return InsertStatus(record, length, 1, stUnexpected);
}

Bytes MakeSendMailReply(const uint8_t* record, size_t length, uint8_t result,
                        int64_t attachmentsSize) {
  // A record of the type byte alone has no texts to unpack, so the list starts empty.
  TKeyValueList items(
      length > 1 ? UnpackTexts(record + 1, static_cast<int64_t>(length) - 1) : std::vector<std::string>{});
  std::string userData = items.Value("UserData");
  // The command may use either key; USER_DATA counts only when UserData is empty, and the reply
  // uses the UserData spelling in both cases.
  if (userData.empty()) userData = items.Value("USER_DATA");
  const std::vector<std::string> out{"AttachmentsSize=" + std::to_string(attachmentsSize),
                                     "alias=" + items.Value("Alias"),
                                     "Error=" + std::to_string(result), "UserData=" + userData};
  Bytes r{rtSendMail, result};
  const size_t at = r.size();
  r.resize(at + PackedSize(out));
  PackTexts(out, r.data() + at);
  return r;
}

}  // namespace fsrv::admin

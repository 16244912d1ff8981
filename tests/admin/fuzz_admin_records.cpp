// Fuzz entry for the administrator's control records as the server reads and
// answers them: the data connection head, identifier lists, the inserted
// status, and the reserve and send-mail replies built from the command's
// packed texts. The client's builders must give back the bytes a record came
// from. Built into the libFuzzer target and into the corpus replay test.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admin/admin_format.h"
#include "common/keyvalue.h"

namespace {

using namespace fsrv;
using namespace fsrv::admin;

bool SameBytes(const Bytes& built, const Bytes& record, size_t n) {
  return n <= record.size() && built == Bytes(record.begin(), record.begin() + n);
}

size_t WholeIds(size_t size, size_t offset) { return offset + (size - offset) / 4 * 4; }

// Status goes in at `offset`; nothing else moves but up by one.
void CheckInsert(const Bytes& record, size_t offset) {
  const Bytes r = InsertStatus(record.data(), record.size(), offset, 0xA5);
  const size_t at = std::min(offset, record.size());
  if (r.size() != record.size() + 1 || r[at] != 0xA5 || !std::equal(record.begin(), record.begin() + at, r.begin()) ||
      !std::equal(record.begin() + at, record.end(), r.begin() + at + 1))
    std::abort();
}

void CheckDataRecord(const Bytes& record) {
  if (record.size() < kHeadSize) return;
  const TDataAddress a = ParseHead(record.data(), record.size());
  if (a.Address.size() > kAddressSize || a.Address.find('\0') != std::string::npos ||
      !SameDataAddress(a.Address, a.Address))
    std::abort();
  // The head as the client writes it: the address zero-padded after its end.
  Bytes normal = record;
  std::memset(normal.data() + kAddressOffset + a.Address.size(), 0, kAddressSize - a.Address.size());
  if (!SameBytes(MakeHead(record[0], a.Address, a.Port), normal, kHeadSize)) std::abort();
  if (record[0] == rtLoad) {
    const auto ids = ReadIds(record.data(), record.size(), kHeadSize);
    if (!SameBytes(MakeLoad(a.Address, a.Port, ids), normal, WholeIds(record.size(), kHeadSize))) std::abort();
  }
  CheckInsert(record, kStatusOffset);
}

void CheckDelete(const Bytes& record) {
  const auto ids = ReadIds(record.data(), record.size(), 1);
  if (!SameBytes(MakeDelete(ids), record, WholeIds(record.size(), 1))) std::abort();
  CheckInsert(record, 1);
}

void CheckReserve(const Bytes& record) {
  const uint32_t id = 4294967295u;
  const Bytes reply = MakeReserveReply(record.data(), record.size(), id);
  if (!reply.empty()) {
    if (reply.size() > kReserveBufferSize || reply[0] != rtReserve || reply[1] != stOk || reply.back() != 0)
      std::abort();
    const TKeyValueList texts(UnpackTexts(reply.data() + 2, int64_t(reply.size()) - 2));
    if (texts.Value("ReservID") != std::to_string(id)) std::abort();
  }
  const Bytes failure = MakeReserveFailure(record.data(), record.size());
  if (failure.size() != record.size() + 1 || failure[1] != stUnexpected) std::abort();
}

void CheckSendMail(const Bytes& record) {
  const TKeyValueList command(UnpackTexts(record.data() + 1, int64_t(record.size()) - 1));
  const Bytes reply = MakeSendMailReply(record.data(), record.size(), 3, -1);
  if (reply.size() < 2 || reply[0] != rtSendMail || reply[1] != 3 || reply.back() != 0) std::abort();
  const TKeyValueList items(UnpackTexts(reply.data() + 2, int64_t(reply.size()) - 2));
  if (items.Count() != 4 || items.Value("Alias") != command.Value("Alias") || items.Value("Error") != "3")
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  const Bytes record(data, data + size);
  if (StatusText(record[0]) == nullptr) std::abort();
  if (IsDataRecord(record[0])) {
    CheckDataRecord(record);
    return 0;
  }
  switch (record[0]) {
    case rtDelete: CheckDelete(record); break;
    case rtReserve: CheckReserve(record); break;
    case rtSendMail: CheckSendMail(record); break;
    default: CheckInsert(record, 1); break;
  }
  return 0;
}

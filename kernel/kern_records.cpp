#include "kernel/kern_records.h"

#include "common/byte_order.h"
#include "common/error.h"

namespace fsrv::kern {

TRoute RouteOf(const uint8_t* data, size_t length) {
  if (length == 0) return TRoute::Voice;  // logged as an unknown command there
  switch (data[0]) {
    case cmMail: return TRoute::Mail;
    case cmICQ: return TRoute::ICQ;
    case cmHTTP: return TRoute::HTTP;
    case cmReserved81:
    case cmReserved82: return TRoute::Drop;
    default: return TRoute::Voice;
  }
}

namespace {
// With 14 bytes the entries at 4 and 8 are taken; the next would end at 16, so two bytes stay
// unread. Fewer than 8 bytes give an empty list.
std::vector<uint32_t> IdList(const uint8_t* data, size_t length) {
  std::vector<uint32_t> ids;
  // Whole 4-byte entries after the header; one to three trailing bytes are ignored.
  for (size_t off = kListOffset; off + 4 <= length; off += 4) ids.push_back(le::Get32(data + off));
  return ids;
}
}  // namespace

TVoiceCommand DecodeVoiceCommand(const uint8_t* data, size_t length) {
  TVoiceCommand c;
  if (length == 0) return c;
  c.code = data[0];
  if (length >= 3) c.node = le::Get16(data + kNodeOffset);
  switch (c.code) {
    case cmPlayVoice:
      if (length < size_t(kPlayStopMinLength)) {
        c.kind = TVoiceCommand::TooShort;
      } else if (length < size_t(kPlayMinLength)) {
        c.kind = TVoiceCommand::StopPlay;
      } else {
        c.kind = TVoiceCommand::Play;
        c.mode = data[kModeOffset];
        c.ids = IdList(data, length);
      }
      return c;
    case cmRecordVoice:
      if (length < size_t(kRecordMinLength)) {
        c.kind = TVoiceCommand::TooShort;
        return c;
      }
      c.mode = data[kModeOffset];
      switch (c.mode) {
        case rmRecord:
          c.kind = TVoiceCommand::Record;
          if (length >= size_t(kRecordWithIdLength)) c.msgId = le::Get32(data + kListOffset);
          break;
        case rmStopRecord: c.kind = TVoiceCommand::StopRecord; break;
        case rmDelete:
          c.kind = length >= size_t(kDeleteMinLength) ? TVoiceCommand::Delete : TVoiceCommand::DeleteTooShort;
          if (c.kind == TVoiceCommand::Delete) c.ids = IdList(data, length);
          break;
        default: c.kind = TVoiceCommand::UnknownMode;
      }
      return c;
    case cmGetResources:
      c.kind = length >= 3 ? TVoiceCommand::Resources : TVoiceCommand::ResourcesTooShort;
      return c;
    case cmReleaseKernel:
      c.kind = length >= 3 ? TVoiceCommand::Release : TVoiceCommand::TooShort;
      return c;
    default: return c;
  }
}

Bytes BuildPlayResult(uint16_t node, uint8_t operation, uint8_t status, const std::vector<uint32_t>& ids) {
  Bytes b{cmPlayVoice};
  le::Append16(b, node);
  b.push_back(operation);
  b.push_back(status);
  for (uint32_t id : ids) le::Append32(b, id);
  return b;
}

Bytes BuildRecordResult(uint16_t node, uint8_t operation, uint8_t status, std::optional<uint32_t> msgId) {
  Bytes b{cmRecordVoice};
  le::Append16(b, node);
  b.push_back(operation);
  b.push_back(status);
  if (msgId) le::Append32(b, *msgId);
  return b;
}

Bytes BuildResourceInfo(uint16_t node, bool last, uint16_t resId, uint8_t type) {
  Bytes b{cmGetResources};
  le::Append16(b, node);
  b.push_back(last ? 1 : 0);
  le::Append16(b, resId);
  b.push_back(type);
  return b;
}

// Four bytes with the last flag set. DecodeResult knows this form by its length, below 7, and
// leaves resId unset.
Bytes BuildResourceInfoEmpty(uint16_t node) {
  Bytes b{cmGetResources};
  le::Append16(b, node);
  b.push_back(1);
  return b;
}

// ids must not be empty: the record would then be 4 bytes long, which DecodeVoiceCommand takes for
// StopPlay.
Bytes BuildPlay(uint16_t node, uint8_t mode, const std::vector<uint32_t>& ids) {
  Bytes b{cmPlayVoice};
  le::Append16(b, node);
  b.push_back(mode);
  for (uint32_t id : ids) le::Append32(b, id);
  return b;
}

Bytes BuildStopPlay(uint16_t node) {
  Bytes b{cmPlayVoice};
  le::Append16(b, node);
  return b;
}

Bytes BuildRecord(uint16_t node, std::optional<uint32_t> msgId) {
  Bytes b{cmRecordVoice};
  le::Append16(b, node);
  b.push_back(rmRecord);
  if (msgId) le::Append32(b, *msgId);
  return b;
}

Bytes BuildStopRecord(uint16_t node) {
  Bytes b{cmRecordVoice};
  le::Append16(b, node);
  b.push_back(rmStopRecord);
  return b;
}

// An empty list gives 4 bytes, which DecodeVoiceCommand reports as DeleteTooShort.
Bytes BuildDelete(uint16_t node, const std::vector<uint32_t>& ids) {
  Bytes b{cmRecordVoice};
  le::Append16(b, node);
  b.push_back(rmDelete);
  for (uint32_t id : ids) le::Append32(b, id);
  return b;
}

Bytes BuildGetResources(uint16_t node) {
  Bytes b{cmGetResources};
  le::Append16(b, node);
  return b;
}

Bytes BuildReleaseKernel(int32_t client) {
  Bytes b{cmReleaseKernel};
  // Only the low 16 bits travel: client 70000 arrives as 4464, and -2 as 65534.
  le::Append16(b, static_cast<uint16_t>(client));
  return b;
}

std::optional<TResult> DecodeResult(const uint8_t* data, size_t length) {
  if (length == 0) return std::nullopt;
  TResult r;
  r.code = data[0];
  switch (r.code) {
    case cmPlayVoice:
    case cmRecordVoice:
      if (length < size_t(kResultHeader)) return std::nullopt;
      r.kind = r.code == cmPlayVoice ? TResult::PlayResult : TResult::RecordResult;
      r.node = le::Get16(data + 1);
      r.operation = data[3];
      r.status = data[4];
      if (r.kind == TResult::PlayResult) {
        for (size_t off = kResultHeader; off + 4 <= length; off += 4) r.ids.push_back(le::Get32(data + off));
      } else if (length >= size_t(kResultHeader) + 4) {
        r.msgId = le::Get32(data + kResultHeader);
      }
      return r;
    case cmGetResources:
      if (length < size_t(kResourceInfoEmptyLength)) return std::nullopt;
      r.kind = TResult::ResourceInfo;
      r.node = le::Get16(data + 1);
      r.last = data[3] != 0;
      if (length >= size_t(kResourceInfoLength)) {
        r.resId = le::Get16(data + 4);
        r.type = data[6];
      }
      return r;
    case cmMail:
    case cmICQ:
    case cmHTTP:
      if (length < 2) return std::nullopt;
      r.kind = TResult::Gateway;
      r.operation = data[1];
      return r;
    default: r.kind = TResult::Other; return r;
  }
}

std::string Describe(const TResult& r) {
  switch (r.kind) {
    case TResult::PlayResult:
    case TResult::RecordResult: {
      std::string s = Format("%s Node=%u Operation=%u Status=%u", r.kind == TResult::PlayResult ? "msPlayVoice" : "msRecordVoice",
                             r.node, r.operation, r.status);
      if (r.kind == TResult::PlayResult) {
        s += " MsgIDList=";
        for (size_t i = 0; i < r.ids.size(); ++i) {
          if (i) s += ',';
          s += std::to_string(r.ids[i]);
        }
      } else if (r.msgId) {
        s += " MsgID=" + std::to_string(*r.msgId);
      }
      return s;
    }
    case TResult::ResourceInfo:
      if (!r.resId) return Format("msResourceInfo Node=%u Last=%d (empty)", r.node, r.last ? 1 : 0);
      return Format("msResourceInfo Node=%u Last=%d ResID=%u Type=%u", r.node, r.last ? 1 : 0, *r.resId, r.type);
    case TResult::Gateway: return Format("gateway %02X sub-command %u", r.code, r.operation);
    default: return Format("record %02X", r.code);
  }
}

std::string HexBytes(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  // Two digits and a space for each byte, the last included: the bytes 2A and 07 become "2A 07 ".
  s.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 15];
    s += ' ';
  }
  return s;
}

}  // namespace fsrv::kern

// Fuzz entry for the kernel records: the routing, the voice command decoder
// and the result decoder the tools use. A decoded record must build back to
// the bytes it came from (less the tail the decoder ignores), so that the
// decoder and the builders cannot drift apart. Built into the libFuzzer target
// and into the corpus replay test.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "kernel/kern_records.h"

namespace {

using namespace fsrv::kern;

// The first `n` bytes of the record.
bool BuildsBack(const Bytes& built, const uint8_t* data, size_t size, size_t n) {
  return n <= size && built == Bytes(data, data + n);
}

// The header and the whole 4-byte entries after it.
size_t WholeEntries(size_t size, size_t header) {
  return size < header ? size : header + (size - header) / 4 * 4;
}

void CheckCommand(const uint8_t* data, size_t size) {
  const TVoiceCommand c = DecodeVoiceCommand(data, size);
  bool ok = true;
  switch (c.kind) {
    case TVoiceCommand::Play:
      ok = BuildsBack(BuildPlay(c.node, c.mode, c.ids), data, size, WholeEntries(size, kListOffset));
      break;
    case TVoiceCommand::StopPlay: ok = BuildsBack(BuildStopPlay(c.node), data, size, 3); break;
    case TVoiceCommand::Record:
      ok = BuildsBack(BuildRecord(c.node, c.msgId), data, size, c.msgId ? 8 : 4) &&
           c.msgId.has_value() == (size >= size_t(kRecordWithIdLength));
      break;
    case TVoiceCommand::StopRecord: ok = BuildsBack(BuildStopRecord(c.node), data, size, 4); break;
    case TVoiceCommand::Delete:
      ok = !c.ids.empty() &&
           BuildsBack(BuildDelete(c.node, c.ids), data, size, WholeEntries(size, kListOffset));
      break;
    case TVoiceCommand::Resources: ok = BuildsBack(BuildGetResources(c.node), data, size, 3); break;
    case TVoiceCommand::Release: ok = BuildsBack(BuildReleaseKernel(c.node), data, size, 3); break;
    case TVoiceCommand::Unknown:
      ok = size == 0 || (data[0] != cmPlayVoice && data[0] != cmRecordVoice && data[0] != cmGetResources &&
                         data[0] != cmReleaseKernel);
      break;
    default: ok = size > 0 && c.ids.empty(); break;
  }
  if (!ok) std::abort();
  // Gateway codes never reach the voice worker's decoder as voice commands.
  if (RouteOf(data, size) != TRoute::Voice && c.kind != TVoiceCommand::Unknown) std::abort();
}

void CheckResult(const uint8_t* data, size_t size) {
  const auto r = DecodeResult(data, size);
  if (!r) return;
  bool ok = true;
  switch (r->kind) {
    case TResult::PlayResult:
      ok = BuildsBack(BuildPlayResult(r->node, r->operation, r->status, r->ids), data, size,
                      WholeEntries(size, kResultHeader));
      break;
    case TResult::RecordResult:
      ok = BuildsBack(BuildRecordResult(r->node, r->operation, r->status, r->msgId), data, size,
                      r->msgId ? kResultHeader + 4 : kResultHeader);
      break;
    case TResult::ResourceInfo: {
      // Any non-zero Last byte reads as the last record; the empty answer is
      // always built as the last one.
      Bytes normal(data, data + std::min<size_t>(size, kResourceInfoLength));
      normal[3] = normal[3] ? 1 : 0;
      if (r->resId)
        ok = BuildsBack(BuildResourceInfo(r->node, r->last, *r->resId, r->type), normal.data(), normal.size(),
                        kResourceInfoLength);
      else
        ok = BuildsBack(BuildResourceInfoEmpty(r->node), normal.data(), normal.size(), kResourceInfoEmptyLength) ||
             normal[3] == 0;
      break;
    }
    default: break;
  }
  if (!ok || Describe(*r).empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  CheckCommand(data, size);
  CheckResult(data, size);
  if (HexBytes(data, size).size() != size * 3) std::abort();
  return 0;
}

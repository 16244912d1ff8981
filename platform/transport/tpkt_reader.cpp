#include "platform/transport/tpkt_reader.h"

#include <algorithm>

#include "platform/transport/tpkt_format.h"

namespace fsrv::tpkt {

// Grows with the bytes that really arrived, never beyond the announced record:
// a header alone costs nothing however long a record it announces.
void RecordReader::Append(const uint8_t* data, size_t length) {
  const size_t need = pending_.size() + length;
  if (need > pending_.capacity()) {
    size_t grown = std::max(need, pending_.capacity() * 2);
    if (expected_ != 0) grown = std::min(grown, expected_);
    pending_.reserve(grown);
  }
  pending_.insert(pending_.end(), data, data + length);
}

bool RecordReader::Feed(const uint8_t* data, size_t length, const Sink& sink) {
  if (failed_) return false;
  while (length > 0) {
    if (pending_.empty()) {
      // Whole records straight from the caller's buffer, no copy.
      if (length >= kHeaderSize) {
        const size_t total = DecodeHeader(data);
        if (total == 0) {
          failed_ = true;
          return false;
        }
        if (length >= total) {
          sink(data + kHeaderSize, total - kHeaderSize);
          data += total;
          length -= total;
          continue;
        }
        expected_ = total;
      }
      Append(data, length);
      return true;
    }

    if (pending_.size() < kHeaderSize) {
      const size_t take = std::min(kHeaderSize - pending_.size(), length);
      Append(data, take);
      data += take;
      length -= take;
      if (pending_.size() < kHeaderSize) return true;
      expected_ = DecodeHeader(pending_.data());
      if (expected_ == 0) {
        failed_ = true;
        pending_ = {};
        return false;
      }
    }

    const size_t take = std::min(expected_ - pending_.size(), length);
    Append(data, take);
    data += take;
    length -= take;
    if (pending_.size() == expected_) {
      // Release the buffer before the callback: it may run for a while and
      // the connection then sits idle without holding memory.
      std::vector<uint8_t> record;
      record.swap(pending_);
      expected_ = 0;
      sink(record.data() + kHeaderSize, record.size() - kHeaderSize);
    }
  }
  return true;
}

}  // namespace fsrv::tpkt

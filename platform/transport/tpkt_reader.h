// RecordReader: turns a TCP byte stream into whole TPKT records.
//
// Pure: no sockets, no threads. One reader belongs to one connection and is
// used by one thread at a time. While no record is partly received it holds
// no buffer, so idle connections cost nothing here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace fsrv::tpkt {

class RecordReader {
 public:
  // Receives one record's payload; the pointer is valid only during the call.
  using Sink = std::function<void(const uint8_t* payload, size_t length)>;

  // Consumes `length` bytes, calling `sink` once per completed record, in
  // order. Returns false once a bad header was seen; the stream is then
  // unusable and every later call returns false without calling `sink`.
  bool Feed(const uint8_t* data, size_t length, const Sink& sink);

  bool Failed() const { return failed_; }
  // Bytes of an incomplete record held so far.
  size_t Pending() const { return pending_.size(); }
  // Bytes of memory held for it: grows with what arrived, not with what a
  // header announces.
  size_t Held() const { return pending_.capacity(); }

 private:
  void Append(const uint8_t* data, size_t length);

  std::vector<uint8_t> pending_;  // header and payload of an incomplete record
  size_t expected_ = 0;           // total length of that record once its header is known
  bool failed_ = false;
};

}  // namespace fsrv::tpkt

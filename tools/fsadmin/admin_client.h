// TAdminClient: the administrator's side of the control point (TPKT records
// over TCP) and the data point (a plain stream). Blocking, single-threaded:
// one object per administrator session, used from one thread.
//
// The data connection is named to the server by the address and port the
// server sees, i.e. this socket's own local address and port.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin_format.h"
#include "tools/net/socket.h"

namespace fsrv::admin {

using tools::EClientError;
using tools::ConnectTcp;
using tools::TSocket;

// (bytes done, bytes total) after each chunk of a transfer.
using Progress = std::function<void(uint64_t done, uint64_t total)>;

struct TLoadedFile {
  uint32_t Id = 0;
  Bytes Data;
};

struct TLoadResult {
  uint8_t Status = stOk;        // reply status, or the notification's when one came
  bool Notified = false;        // Status came from a load notification
  std::vector<TLoadedFile> Files;
};

struct TSaveResult {
  uint8_t Status = stOk;        // reply status, or the notification's when one came
  bool Notified = false;
  uint32_t Id = 0;              // the identifier of the save reply
};

// What a save of `bytes` should leave in the store: as sent, or for a WAV
// file the A-law count of its samples at 8 kHz. A rate conversion may store
// up to Slack bytes fewer. Nothing when the WAV header cannot be read here.
struct TStoredSize {
  uint64_t Size = 0;
  uint64_t Slack = 0;
  bool Holds(uint64_t stored) const { return stored <= Size && stored + Slack >= Size; }
};
std::optional<TStoredSize> ExpectedStoredSize(bool wave, const uint8_t* bytes, size_t length);

class TAdminClient {
 public:
  struct Options {
    std::string Host = "127.0.0.1";
    uint16_t ControlPort = 25001;
    uint16_t DataPort = 25002;
    std::chrono::milliseconds Timeout{10000};
    // A fresh data connection may not be known to the server yet, and a
    // finished transfer may not have ended there yet: statuses 1, 2 and 5
    // are retried for this long.
    std::chrono::milliseconds AttachWait{2000};
    // After an upload, how long to listen for a save notification.
    std::chrono::milliseconds SettleWait{300};
    bool OpenData = true;
  };

  explicit TAdminClient(const Options& options);

  const std::string& DataAddress() const { return dataAddress_; }
  uint16_t DataPortSeen() const { return dataPortSeen_; }

  // Raw access (tests, tools).
  void SendRecord(const Bytes& record);
  // The next control record, or nothing after `timeout`.
  std::optional<Bytes> ReceiveRecord(std::chrono::milliseconds timeout);
  // The next control record whose type is `type`; others are kept for later.
  std::optional<Bytes> WaitRecord(uint8_t type, std::chrono::milliseconds timeout);
  void SendData(const void* data, size_t length, const Progress& progress = {});
  // Up to `length` data bytes; 0 on timeout; throws when the server closed it.
  size_t ReceiveData(void* data, size_t length, std::chrono::milliseconds timeout);
  void CloseData() { data_.Close(); }
  void CloseControl() { control_.Close(); }

  // Receives the bytes of a download as they arrive: a call with the head
  // (data null) when a message begins, then its bytes in order.
  using Sink = std::function<void(uint32_t id, uint32_t size, const uint8_t* data, size_t n)>;

  // Downloads `ids`. Without a sink the messages are collected in the result;
  // with one they are handed to it and the result holds no files.
  TLoadResult Load(const std::vector<uint32_t>& ids, const Progress& progress = {},
                   const Sink& sink = {});
  // Uploads `bytes` as a WAV file (converted by the server) or as they are.
  TSaveResult Save(bool wave, std::optional<uint32_t> id, const uint8_t* bytes, size_t length,
                   const Progress& progress = {});
  // The size the download head of message `id` announces, or nothing when
  // the load is refused. The download is ended before this returns: read
  // when the rest is short, else cancelled and confirmed by the server's
  // notification, so the client may be closed at once.
  std::optional<uint32_t> StoredSize(uint32_t id);
  // As StoredSize, with the first `want` bytes of the message (fewer when it
  // is shorter).
  struct TPeek {
    uint32_t Size = 0;
    Bytes Start;
  };
  std::optional<TPeek> Peek(uint32_t id, size_t want);
  // Deletes `ids`; the reply's status.
  uint8_t Delete(const std::vector<uint32_t>& ids);
  // Reserves an identifier; the reply's texts (with ReservID) or the status.
  struct TReserveResult {
    uint8_t Status = stOk;
    std::vector<std::string> Texts;
    uint32_t Id = 0;
  };
  TReserveResult Reserve(const std::vector<std::string>& texts);

 private:
  // Sends `command` and waits for the reply of the same type; retries status 1
  // while the server may not know the data connection yet.
  Bytes Command(const Bytes& command);
  bool FillControl(std::chrono::milliseconds timeout);
  std::optional<Bytes> TakeFrame();

  Options options_;
  TSocket control_;
  TSocket data_;
  std::string dataAddress_;
  uint16_t dataPortSeen_ = 0;
  Bytes controlIn_;
  std::deque<Bytes> pending_;
};

}  // namespace fsrv::admin

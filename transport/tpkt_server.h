// TTPKTServer: one listening point of the transport library
// srv_ZELO_TPKT_Transport.so (TCP, TPKT framing unless NoTPKT).
//
// The library is loaded by plain name with the first TTPKTServer and unloaded
// with the last; construction throws ETPKTServerError when it is missing or
// lacks an export. Events are called on the library's threads; a handler may
// be replaced at any time (the replacement is seen by later callbacks), and
// any exception a handler throws is swallowed. OnSent is the exception: a
// point activated without it is never told of sends (the library then
// spares the wake-up per send), so setting the first one while active
// raises ETPKTServerError. Each live point has entry
// points of its own, since the library's callbacks carry no context.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "transport/allow_list.h"

namespace fsrv {

class ETPKTServerError : public Exception {
 public:
  using Exception::Exception;
};

// The outcome of a send: true when the library took the record; otherwise
// Error holds the reason as an errno value (EBADF while the point is inactive,
// ENOTCONN for a client that is gone, ...).
struct TSendResult {
  int Error = 0;
  explicit operator bool() const { return Error == 0; }
};

// Operation codes passed to OnError.
enum TPKTOperation : int { toStart = 0, toStop = 1, toSendAll = 3, toSendClient = 4 };

class TTPKTServer {
 public:
  using PeerEvent = std::function<void(TTPKTServer& sender, int32_t client,
                                       const std::string& address, int32_t port)>;
  using DataEvent = std::function<void(TTPKTServer& sender, int32_t client,
                                       const uint8_t* data, int32_t length)>;
  // Clearing `code` keeps the failure from being raised.
  using ErrorEvent = std::function<void(TTPKTServer& sender, int operation, int32_t& code,
                                        const std::string& message)>;

  TTPKTServer();
  ~TTPKTServer();
  TTPKTServer(const TTPKTServer&) = delete;
  TTPKTServer& operator=(const TTPKTServer&) = delete;

  // Changing these while active raises ETPKTServerError.
  void SetParams(const std::string& params);
  void SetPort(int32_t port);
  void SetNoTPKT(bool noTPKT);
  const std::string& Params() const;
  int32_t Port() const;
  bool NoTPKT() const;

  // Activation failures go through OnError (and raise when its code stays set).
  void SetActive(bool active);
  bool Active() const;

  // Fails with EBADF while inactive (OnError is not told), or with the
  // library's reason after OnError (which raises unless it clears the code).
  TSendResult SendToClient(int32_t client, const void* data, int32_t length);
  TSendResult SendToAll(const void* data, int32_t length);
  // The records to every client in order, as that many SendToAll calls
  // would send them (one OnSent each), in one library call where the
  // library offers it; which of them went out. A failed call (one OnError)
  // fails every record in it; a record too long to frame is sent, and
  // fails, on its own.
  std::vector<bool> SendEachToAll(std::span<const std::string> records);

  // Stops (false) or resumes (true) reading from a client: a handler that
  // queues work holds a fast peer back this way instead of buffering without
  // bound. Any thread; the last call wins. False when the client is gone or
  // the point inactive. OnError is not told.
  bool SetReading(int32_t client, bool enabled);
  // Closes a client's connection; its OnDisconnect follows on the library's
  // thread. False when the client is gone or the point inactive.
  bool Disconnect(int32_t client);

  // Admission at accept, set while inactive: a peer `allow` does not admit,
  // or one beyond `maxConnections` open connections (0: no limit), is
  // disconnected at once and never reaches the handlers; `onRefused` is told
  // (tooMany: refused for the limit).
  struct Admission {
    TAllowList allow;
    int32_t maxConnections = 0;
    std::function<void(const std::string& address, int32_t port, bool tooMany)> onRefused;
  };
  void SetAdmission(Admission admission);

  void SetOnConnect(PeerEvent e);
  void SetOnDisconnect(PeerEvent e);
  void SetOnReceive(DataEvent e);
  void SetOnSent(DataEvent e);
  void SetOnError(ErrorEvent e);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fsrv

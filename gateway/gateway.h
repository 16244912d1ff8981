// The seam between the kernel link and the gateways (mail, ICQ, HTTP).
//
// The kernel connection manager owns one worker thread per gateway. It hands
// each record whose first byte is the gateway's code to that gateway's
// Handle, one at a time on the worker, and sends the reply back to the kernel
// the record came from. Whatever a gateway sends on its own (notifications,
// new messages) goes through the announcer it got at Start.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fsrv {

// The kernel link as a gateway sees it. Implemented by the kernel connection
// manager, one per gateway worker.
//
// Lifetime: valid from the gateway's Start until its Stop returns.
// Threading: every method may be called from any thread.
class TKernelAnnouncer {
 public:
  virtual ~TKernelAnnouncer() = default;

  // Sends `record` to kernel `client`; false when it did not go out.
  virtual bool SendTo(int32_t client, const std::string& record) = 0;
  // Sends `record` to every connected kernel; false when the send failed.
  virtual bool SendToAll(const std::string& record) = 0;
  // The records to every connected kernel, in order, at the cost of one send
  // where the link can; which of them went out.
  virtual std::vector<bool> SendEachToAll(const std::vector<std::string>& records) {
    std::vector<bool> sent;
    for (const std::string& r : records) sent.push_back(SendToAll(r));
    return sent;
  }
  // Kernels connected now.
  virtual size_t KernelCount() const = 0;
  // Queues `work` to run later on the gateway's own worker, between records.
  // Work still queued when the worker stops is dropped.
  virtual void Later(std::function<void()> work) = 0;
};

// One gateway as the kernel link runs it.
//
// Lifetime: the gateway outlives the kernel connection manager it is handed to.
// Threading: Start and Stop on the manager's thread (Start after the worker is
// up, Stop before it ends); Idle on the gateway's worker only. Handle runs on
// the worker, or, for a record Quick admits, on the thread that received it
// when nothing is queued before it; either way one record at a time, in
// arrival order, and never after the worker has stopped.
class TGateway {
 public:
  virtual ~TGateway() = default;

  // The record's first byte that routes to this gateway (0x80, 0x83, 0x84).
  virtual uint8_t Code() const = 0;
  // For log lines ("MAIL", "ICQ", "HTTP").
  virtual const char* Name() const = 0;

  // One record of kernel `client` (at least its code byte; it may lack the
  // sub-command: a gateway answers that or not, as it decides). The reply
  // record to send back to that kernel, or nothing when there is none now
  // (the answer follows later as a notification, or was sent already).
  // Never throws.
  virtual std::optional<std::string> Handle(int32_t client, const uint8_t* data, size_t length) = 0;
  // Whether Handle answers this record at once, without waiting on disk,
  // network or another thread: such a record may skip the hop to the worker.
  virtual bool Quick(const uint8_t* /*data*/, size_t /*length*/) const { return false; }

  // The kernel link starts: announcements go through `announcer` until Stop.
  virtual void Start(TKernelAnnouncer& announcer) = 0;
  // The kernel link stops: nothing goes through the announcer once this
  // returns. Work the gateway queues here with Later still runs.
  virtual void Stop() = 0;

  // Milliseconds between idle passes; negative for none.
  virtual int32_t IdleInterval() const { return -1; }
  // Runs on the worker after every pass of its loop once the interval is up.
  virtual void Idle() {}
};

}  // namespace fsrv

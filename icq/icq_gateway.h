// TICQGateway: the ICQ gateway (records 0x83) as the kernel link runs it:
// every account logged in while the link runs and logged off when it stops,
// the kernels' ICQ commands, new messages announced to every kernel. The
// idle pass tries the leases of numbers another server serves.
//
// Lifetime: borrows the agent list, which outlives it.
// Threading: as TGateway; logins and log-offs run on the worker.
#pragma once
#include <atomic>

#include "gateway/gateway.h"

namespace fsrv {

class TICQAgentList;

class TICQGateway : public TGateway {
 public:
  explicit TICQGateway(TICQAgentList& list) : list_(list) {}

  uint8_t Code() const override;
  const char* Name() const override { return "ICQ"; }
  std::optional<std::string> Handle(int32_t client, const uint8_t* data, size_t length) override;
  void Start(TKernelAnnouncer& announcer) override;
  void Stop() override;
  int32_t IdleInterval() const override;
  void Idle() override;

  // The agents (for the status).
  TICQAgentList& Agents() const { return list_; }

 private:
  TICQAgentList& list_;
  // Between Start and Stop: the log-off is queued through it after the list
  // no longer announces.
  TKernelAnnouncer* announcer_ = nullptr;
  // Between Start and Stop; an idle pass after Stop logs nobody in.
  std::atomic<bool> running_{false};
};

}  // namespace fsrv

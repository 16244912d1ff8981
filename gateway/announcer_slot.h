// TAnnouncerSlot: where a gateway keeps the announcer it got at Start, for
// the threads of its own (agents, listeners, clients) that announce.
//
// Threading: every method from any thread. Detach waits for a call under way,
// so that nothing reaches the kernel link after it returns.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/keyvalue.h"
#include "gateway/gateway.h"

namespace fsrv {

class TAnnouncerSlot {
 public:
  void Attach(TKernelAnnouncer& announcer);
  void Detach();

  // Whether the kernel link runs.
  bool Attached() const;
  // False while detached or when the send failed.
  bool SendTo(int32_t client, const std::string& record) const;
  bool SendToAll(const std::string& record) const;
  // The records to every kernel in order, in one send where the link can;
  // which of them went out (none while detached).
  std::vector<bool> SendEachToAll(const std::vector<std::string>& records) const;
  // A gateway record of `gateway` and `code` to every kernel.
  bool Announce(uint8_t gateway, uint8_t code, const TKeyValueList& items) const;
  // 0 while detached.
  size_t KernelCount() const;
  // Dropped while detached.
  void Later(std::function<void()> work) const;

 private:
  // Held across the announcer's calls: Detach waits for them.
  mutable std::mutex lock_;
  TKernelAnnouncer* announcer_ = nullptr;
};

}  // namespace fsrv

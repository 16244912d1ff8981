#include "icq/icq_gateway.h"

#include <exception>

#include "gateway/gateway_record.h"
#include "icq/icq_agent.h"
#include "log/log.h"

namespace fsrv {

uint8_t TICQGateway::Code() const { return gcICQ; }

std::optional<std::string> TICQGateway::Handle(int32_t, const uint8_t* data, size_t length) {
  // Empty when the command failed outside its handler (logged).
  const std::vector<uint8_t> reply = list_.HandleCommand(data, length);
  if (reply.empty()) return std::nullopt;
  return std::string(reply.begin(), reply.end());
}

void TICQGateway::Start(TKernelAnnouncer& announcer) {
  announcer_ = &announcer;
  running_ = true;
  list_.Attach(announcer);
  announcer.Later([this] { list_.GuardedLoginAll(); });
}

void TICQGateway::Stop() {
  // Cleared first, so that an idle pass from now on does nothing. The log-off must be queued
  // before the announcer pointer is dropped; without an earlier Start there is none and nothing is
  // queued.
  running_ = false;
  list_.Detach();
  if (announcer_) announcer_->Later([this] { list_.GuardedLogoffAll(); });
  announcer_ = nullptr;
}

// No numbers, no leases to look after: the worker sleeps until a record comes.
int32_t TICQGateway::IdleInterval() const { return list_.Count() ? list_.LeasePeriod() : -1; }

void TICQGateway::Idle() {
  if (running_) list_.GuardedLeasePass();
}

}  // namespace fsrv

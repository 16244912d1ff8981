#include "gateway/announcer_slot.h"

#include "gateway/gateway_record.h"

namespace fsrv {

void TAnnouncerSlot::Attach(TKernelAnnouncer& announcer) {
  std::lock_guard<std::mutex> g(lock_);
  announcer_ = &announcer;
}

void TAnnouncerSlot::Detach() {
  std::lock_guard<std::mutex> g(lock_);
  announcer_ = nullptr;
}

bool TAnnouncerSlot::Attached() const {
  std::lock_guard<std::mutex> g(lock_);
  return announcer_ != nullptr;
}

bool TAnnouncerSlot::SendTo(int32_t client, const std::string& record) const {
  std::lock_guard<std::mutex> g(lock_);
  return announcer_ && announcer_->SendTo(client, record);
}

bool TAnnouncerSlot::SendToAll(const std::string& record) const {
  std::lock_guard<std::mutex> g(lock_);
  return announcer_ && announcer_->SendToAll(record);
}

std::vector<bool> TAnnouncerSlot::SendEachToAll(const std::vector<std::string>& records) const {
  std::lock_guard<std::mutex> g(lock_);
  return announcer_ ? announcer_->SendEachToAll(records) : std::vector<bool>(records.size(), false);
}

// Takes no lock itself, as SendToAll does; the record is built before locking.
bool TAnnouncerSlot::Announce(uint8_t gateway, uint8_t code, const TKeyValueList& items) const {
  return SendToAll(BuildGatewayRecord(gateway, code, items));
}

size_t TAnnouncerSlot::KernelCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return announcer_ ? announcer_->KernelCount() : 0;
}

void TAnnouncerSlot::Later(std::function<void()> work) const {
  std::lock_guard<std::mutex> g(lock_);
  if (announcer_) announcer_->Later(std::move(work));
}

}  // namespace fsrv

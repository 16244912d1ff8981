#include "http/http_msg_holder.h"

#include "gateway/holding_folder.h"
#include "gateway/gateway_record.h"
#include "platform/text.h"

namespace fsrv {

std::vector<THttpServerMSGHolder::Entry>::iterator THttpServerMSGHolder::Find(const std::string& uidl) {
  for (auto it = list_.begin(); it != list_.end(); ++it)
    if (platform::SameText(it->first, uidl)) return it;
  return list_.end();
}

std::vector<THttpServerMSGHolder::Entry>::const_iterator THttpServerMSGHolder::Find(const std::string& uidl) const {
  for (auto it = list_.begin(); it != list_.end(); ++it)
    if (platform::SameText(it->first, uidl)) return it;
  return list_.end();
}

std::string THttpServerMSGHolder::Add(const std::string& message, TServerMSGHolderElement::Signal onSignal) {
  std::lock_guard<std::mutex> g(lock_);
  const std::string uidl = DrawUidl([&](const std::string& candidate) { return Find(candidate) == list_.end(); });
  list_.emplace_back(uidl, std::make_unique<TServerMSGHolderElement>(message, std::move(onSignal)));
  return uidl;
}

THolderElementPtr THttpServerMSGHolder::Take(const std::string& uidl) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = Find(uidl);
  if (it == list_.end()) return nullptr;
  THolderElementPtr e = std::move(it->second);
  list_.erase(it);
  return e;
}

bool THttpServerMSGHolder::Answer(const std::string& uidl, THttpOutcome outcome, const std::string& text) {
  TServerMSGHolderElement::Signal signal;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = Find(uidl);
    if (it == list_.end()) return false;
    auto& e = *it->second;
    e.outcome_ = outcome;
    e.answer_ = text;
    if (!e.signalled_) {
      e.signalled_ = true;
      signal = e.onSignal_;
    }
  }
  if (signal) signal();
  return true;
}

std::string THttpServerMSGHolder::MessageText(const std::string& uidl) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = Find(uidl);
  return it == list_.end() ? std::string() : it->second->message_;
}

bool THttpServerMSGHolder::Held(const std::string& uidl) const {
  std::lock_guard<std::mutex> g(lock_);
  return Find(uidl) != list_.end();
}

std::string THttpServerMSGHolder::List() const {
  std::lock_guard<std::mutex> g(lock_);
  std::string s;
  for (const auto& e : list_) {
    if (!s.empty()) s += ',';
    s += e.first;
  }
  return s;
}

size_t THttpServerMSGHolder::Count() const {
  std::lock_guard<std::mutex> g(lock_);
  return list_.size();
}

void THttpServerMSGHolder::ReleaseAll() {
  std::vector<TServerMSGHolderElement::Signal> signals;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& e : list_) {
      if (e.second->signalled_) continue;
      e.second->outcome_ = hoNoAnswer;
      e.second->signalled_ = true;
      if (e.second->onSignal_) signals.push_back(e.second->onSignal_);
    }
  }
  for (auto& s : signals) s();
}

void THttpServerMSGHolder::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  list_.clear();
}

bool HTTPNotification(const TAnnouncerSlot& link, uint8_t code, const TKeyValueList& list) {
  return link.Announce(gcHTTP, code, list);
}

}  // namespace fsrv

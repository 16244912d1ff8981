/*
 * Keeps waiting requests in a list in arrival order, with an index from the upper-case UIDL to the
 * list node. Add puts a request in, Answer records the outcome and raises its signal, and the
 * element then stays until Take or Clear removes it. The index relies on list iterators staying
 * valid while other nodes come and go. Signals are copied under the lock and called after it is
 * released, so a callback may use the holder again without deadlock.
 */
#include "http/http_msg_holder.h"

#include "gateway/gateway_record.h"
#include "gateway/holding_folder.h"
#include "platform/text.h"

namespace fsrv {

// The caller must already hold the lock; the mutex is not recursive, so it cannot be taken again
// here.
TServerMSGHolderElement* THttpServerMSGHolder::Find(const std::string& uidl) const {
  const auto it = index_.find(platform::UpperCase1251(uidl));
  return it == index_.end() ? nullptr : it->second->second.get();
}

std::string THttpServerMSGHolder::Add(const std::string& message, TServerMSGHolderElement::Signal onSignal) {
  auto element = std::make_unique<TServerMSGHolderElement>(message, std::move(onSignal));
  std::lock_guard<std::mutex> g(lock_);
  // Placed first, so nothing can fail once its UIDL is in the index.
  const Order::iterator at = list_.emplace(list_.end(), std::string(), std::move(element));
  try {
    // The candidate is claimed by inserting it into the index: the insertion fails when the same
    // UIDL in any letter case is already held.
    at->first = DrawUidl([&](const std::string& candidate) {
      return index_.try_emplace(platform::UpperCase1251(candidate), at).second;
    });
  } catch (...) {
    // Removes the entry that got no UIDL, which otherwise would show in List and Count but could
    // not be found.
    list_.erase(at);
    throw;
  }
  return at->first;
}

THolderElementPtr THttpServerMSGHolder::Take(const std::string& uidl) {
  std::lock_guard<std::mutex> g(lock_);
  const auto it = index_.find(platform::UpperCase1251(uidl));
  if (it == index_.end()) return nullptr;
  // The element is moved out before its node goes, and the index entry is erased last because it
  // holds the iterator to that node.
  THolderElementPtr e = std::move(it->second->second);
  list_.erase(it->second);
  index_.erase(it);
  return e;
}

bool THttpServerMSGHolder::Answer(const std::string& uidl, THTTPOutcome outcome, const std::string& text) {
  TServerMSGHolderElement::Signal signal;
  {
    std::lock_guard<std::mutex> g(lock_);
    TServerMSGHolderElement* found = Find(uidl);
    if (!found) return false;
    auto& e = *found;
    e.outcome_ = outcome;
    e.answer_ = text;
    // A second answer replaces the outcome and text but does not run the callback again.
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
  const TServerMSGHolderElement* e = Find(uidl);
  return e ? e->message_ : std::string();
}

bool THttpServerMSGHolder::Held(const std::string& uidl) const {
  std::lock_guard<std::mutex> g(lock_);
  return Find(uidl) != nullptr;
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
      // A request already answered keeps its outcome; only those still waiting become unanswered.
      if (e.second->signalled_) continue;
      e.second->outcome_ = hoNoAnswer;
      e.second->signalled_ = true;
      if (e.second->onSignal_) signals.push_back(e.second->onSignal_);
    }
  }
  for (auto& s : signals) s();
}

// Drops the elements without running their callbacks; telling the waiting connections is the work
// of ReleaseAll.
void THttpServerMSGHolder::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  index_.clear();
  list_.clear();
}

bool HTTPNotification(const TAnnouncerSlot& link, uint8_t code, const TKeyValueList& list) {
  return link.Announce(gcHTTP, code, list);
}

}  // namespace fsrv

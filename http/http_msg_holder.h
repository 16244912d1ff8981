// THttpServerMSGHolder: the requests the server agents hold until a kernel
// accepts or rejects them or their time runs out, each under a UIDL.
//
// Shared by every server agent (their I/O threads add, take, wait and
// announce through it) and the kernel link (answers, on the HTTP gateway's
// worker or on the thread that read the kernel's record). One lock
// guards the list and every element's outcome and answer; the signal
// callbacks run outside it. Requests are found by UIDL (case-blind) through
// an index, so a thousand held requests cost no more per lookup than one.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/keyvalue.h"
#include "gateway/announcer_slot.h"

namespace fsrv {

enum THTTPOutcome : uint8_t { hoAccepted = 0, hoRejected = 1, hoNoAnswer = 2 };

// One held request. The signal stays set once set; setting it calls the
// element's callback once (the waiting connection is told on its own thread).
class TServerMSGHolderElement {
 public:
  using Signal = std::function<void()>;
  TServerMSGHolderElement(std::string message, Signal onSignal)
      : message_(std::move(message)), onSignal_(std::move(onSignal)) {}

  const std::string& Message() const { return message_; }
  const std::string& Answer() const { return answer_; }
  THTTPOutcome Outcome() const { return outcome_; }
  bool Signalled() const { return signalled_; }

 private:
  friend class THttpServerMSGHolder;
  std::string message_;
  std::string answer_;
  THTTPOutcome outcome_ = hoNoAnswer;
  bool signalled_ = false;
  Signal onSignal_;
};

using THolderElementPtr = std::unique_ptr<TServerMSGHolderElement>;

class THttpServerMSGHolder {
 public:
  THttpServerMSGHolder() = default;
  THttpServerMSGHolder(const THttpServerMSGHolder&) = delete;
  THttpServerMSGHolder& operator=(const THttpServerMSGHolder&) = delete;

  // Holds `message` under a fresh UIDL; `onSignal` runs when it is answered
  // or released (on the answering thread, outside the lock).
  std::string Add(const std::string& message, TServerMSGHolderElement::Signal onSignal);
  // Removes the element and hands it over; null when not held.
  THolderElementPtr Take(const std::string& uidl);
  // Sets outcome and answer and the signal; false when not held.
  bool Answer(const std::string& uidl, THTTPOutcome outcome, const std::string& text);
  // The held message text; "" when not held.
  std::string MessageText(const std::string& uidl) const;
  bool Held(const std::string& uidl) const;
  // Held UIDLs in arrival order, joined with ",".
  std::string List() const;
  size_t Count() const;
  // Signals every held request as unanswered (shutdown).
  void ReleaseAll();
  void Clear();
  // The kernel link while it runs (the gateway attaches it), for the agents.
  TAnnouncerSlot& Announcer() { return announcer_; }
  // Kernels connected to answer; 0 while the link does not run.
  size_t KernelCount() const { return announcer_.KernelCount(); }

 private:
  using Entry = std::pair<std::string, THolderElementPtr>;
  using Order = std::list<Entry>;
  // The held element, or null.
  TServerMSGHolderElement* Find(const std::string& uidl) const;

  mutable std::mutex lock_;
  Order list_;                                              // arrival order, which List shows
  std::unordered_map<std::string, Order::iterator> index_;  // by the UIDL in upper case
  TAnnouncerSlot announcer_;
};

// Sends an HTTP gateway notification (code and list) to every connected
// kernel; false when the kernel link is not running or the send failed.
bool HTTPNotification(const TAnnouncerSlot& link, uint8_t code, const TKeyValueList& list);

}  // namespace fsrv

/*
 * Runs one listening point on top of a dynamically loaded transport library and turns its
 * context-free callbacks into calls on the right object. Activation borrows a slot from a fixed
 * global table, passes that slot's compiled-in functions to the library's Start, then stores the
 * returned handle. A callback goes from such a function through the slot to the Impl, which picks
 * up the current handler and calls it. Sends go the other way, using the handle directly. Stopping
 * clears the handle first, then calls the library, then releases the slot.
 */
#include "transport/uTPKTServer.h"

#include <strings.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "transport/tpkt_library.h"
#include "log/uLog.h"

namespace fsrv {

namespace {

// Keeps the transport library loaded for as long as one point exists.
class LibraryUse {
 public:
  // If Acquire throws, this object was never constructed, so its destructor does not run and no
  // unmatched Release follows.
  LibraryUse() : entry(TransportLibrary::Acquire()) {}
  ~LibraryUse() { TransportLibrary::Release(); }
  LibraryUse(const LibraryUse&) = delete;
  LibraryUse& operator=(const LibraryUse&) = delete;

  const TransportEntryPoints entry;
};

}  // namespace

struct TTPKTServer::Impl {
  explicit Impl(TTPKTServer& owner) : owner(owner) {}

  // Calls OnError and raises unless the handler cleared the code.
  void Fail(int operation, int32_t code, const std::string& message);
  // Stops the point and gives its slot back; returns the library's result and
  // leaves errno as the library set it.
  int32_t Stop();

  // Copies the pointer under the lock, so the caller owns a reference and the handler stays alive
  // through its call even if another thread replaces it meanwhile.
  template <class H>
  std::shared_ptr<const H> Handler(const std::shared_ptr<const H>& h) {
    std::lock_guard g(handlerLock);
    return h;
  }
  template <class H>
  void SetHandler(std::shared_ptr<const H>& slot, H h) {
    // An empty function is stored as a null pointer, so callers need to test only the pointer.
    // Because p is declared before the guard, it is destroyed after the unlock: the old handler
    // swapped into it, if this was its last reference, is released outside the lock.
    auto p = h ? std::make_shared<const H>(std::move(h)) : nullptr;
    std::lock_guard g(handlerLock);
    slot.swap(p);
  }

  void FirePeer(const std::shared_ptr<const PeerEvent>& which, int32_t client, const char* address, int32_t port);
  void FireData(const std::shared_ptr<const DataEvent>& which, int32_t client, const void* data, int32_t length);

  TTPKTServer& owner;
  // Declared ahead of the handlers, so it is destroyed after them and the library use outlasts
  // whatever they captured.
  LibraryUse library;
  std::string params;
  int32_t port = 0;
  bool noTPKT = false;
  std::atomic<int32_t> handle{-1};  // -1 while inactive
  // Index into g_slots while active, otherwise -1. It is set before handle, so whoever sees an
  // active handle finds a valid slot.
  int slot = -1;

  std::mutex handlerLock;  // guards the handler pointers, never held during a call
  std::shared_ptr<const PeerEvent> onConnect, onDisconnect;
  std::shared_ptr<const DataEvent> onReceive, onSent;
  std::shared_ptr<const ErrorEvent> onError;
};

namespace {

// The library's callbacks carry no context, so each active point borrows one
// slot of fixed entry points that forward to it.
constexpr size_t kSlotCount = 32;

struct Slot {
  // Read by callbacks without g_slotLock, hence atomic; null makes the entry points drop the call.
  std::atomic<TTPKTServer::Impl*> impl{nullptr};
  bool taken = false;  // guarded by g_slotLock
};

std::mutex g_slotLock;
std::array<Slot, kSlotCount> g_slots;

// Claims the lowest free slot and publishes impl in it, or returns -1 when all 32 are taken.
int TakeSlot(TTPKTServer::Impl* impl) {
  std::lock_guard g(g_slotLock);
  for (size_t i = 0; i < kSlotCount; ++i) {
    if (!g_slots[i].taken) {
      g_slots[i].taken = true;
      g_slots[i].impl.store(impl, std::memory_order_release);
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Detaches the Impl in either case. With reusable false the slot stays marked as taken for the
// rest of the process, leaving one fewer for later activations.
void FreeSlot(int slot, bool reusable) {
  std::lock_guard g(g_slotLock);
  g_slots[slot].impl.store(nullptr, std::memory_order_release);
  g_slots[slot].taken = !reusable;
}

// The acquire load pairs with the release store in TakeSlot, so a library thread that sees the
// pointer also sees the Impl as it was when published.
TTPKTServer::Impl* SlotImpl(size_t n) { return g_slots[n].impl.load(std::memory_order_acquire); }

// The slot number is part of the type, so the functions for slot 3 differ from those for slot 4
// and the function called is enough to identify the point.
template <size_t N>
struct Trampoline {
  static void Sent(int32_t client, const void* data, int32_t length) {
    if (auto* p = SlotImpl(N)) p->FireData(p->Handler(p->onSent), client, data, length);
  }
  static void Receive(int32_t client, const void* data, int32_t length) {
    if (auto* p = SlotImpl(N)) p->FireData(p->Handler(p->onReceive), client, data, length);
  }
  static void Connect(int32_t client, const char* address, int32_t port) {
    if (auto* p = SlotImpl(N)) p->FirePeer(p->Handler(p->onConnect), client, address, port);
  }
  static void Disconnect(int32_t client, const char* address, int32_t port) {
    if (auto* p = SlotImpl(N)) p->FirePeer(p->Handler(p->onDisconnect), client, address, port);
  }
};

struct EntrySet {
  TPKTDataEvent sent, receive;
  TPKTPeerEvent connect, disconnect;
};

template <size_t... I>
constexpr std::array<EntrySet, sizeof...(I)> MakeEntries(std::index_sequence<I...>) {
  // The order must match EntrySet's fields. Sent and Receive share one signature, as do Connect
  // and Disconnect, so swapping a pair would still compile.
  return {{{&Trampoline<I>::Sent, &Trampoline<I>::Receive, &Trampoline<I>::Connect, &Trampoline<I>::Disconnect}...}};
}

constexpr auto kEntries = MakeEntries(std::make_index_sequence<kSlotCount>{});

void LogHandlerFailure(const char* what) {
  LogWrite(what);
}

}  // namespace

void TTPKTServer::Impl::FirePeer(const std::shared_ptr<const PeerEvent>& which, int32_t client, const char* address,
                                 int32_t port) {
  if (!which) return;
  // Nothing may escape into the library's calling code. Standard exceptions are logged by their
  // text, others are dropped silently; a null address reaches the handler as an empty string.
  try {
    (*which)(owner, client, address ? std::string(address) : std::string(), port);
  } catch (const std::exception& e) {
    LogHandlerFailure(e.what());
  } catch (...) {
  }
}

void TTPKTServer::Impl::FireData(const std::shared_ptr<const DataEvent>& which, int32_t client, const void* data,
                                 int32_t length) {
  if (!which) return;
  try {
    (*which)(owner, client, static_cast<const uint8_t*>(data), length);
  } catch (const std::exception& e) {
    LogHandlerFailure(e.what());
  } catch (...) {
  }
}

void TTPKTServer::Impl::Fail(int operation, int32_t code, const std::string& message) {
  // The handler gets code by reference, so setting it to 0 here makes the next test skip the throw
  // and Fail return normally.
  if (auto h = Handler(onError)) (*h)(owner, operation, code, message);
  if (code != 0) throw ETPKTServerError(Format("%s %s (%d)", message.c_str(), std::strerror(code), code));
}

int32_t TTPKTServer::Impl::Stop() {
  // Cleared before the library call, so Active() is already false and new sends are turned away
  // while the stop is in progress. Call this only on an active point, since slot is used as an
  // index below.
  const int32_t h = handle.exchange(-1);
  const int32_t result = library.entry.Stop(h);
  // Saved at once because later calls may overwrite errno; it decides the slot's fate and is put
  // back for SetActive to report.
  const int err = errno;
  // Stopping from one of the point's own callbacks is refused and the point
  // keeps running: its slot must then never serve another point.
  FreeSlot(slot, !(result == -1 && err == EDEADLK));
  slot = -1;
  errno = err;
  return result;
}

TTPKTServer::TTPKTServer() : impl_(std::make_unique<Impl>(*this)) {}

TTPKTServer::~TTPKTServer() {
  // Stops directly instead of through SetActive, so a failed stop neither calls OnError nor throws
  // from the destructor.
  if (Active()) impl_->Stop();
}

void TTPKTServer::SetParams(const std::string& params) {
  // A change of letter case alone is accepted even while active, but a running point keeps the
  // text it was started with; the new spelling reaches the library at the next Start.
  if (strcasecmp(params.c_str(), impl_->params.c_str()) == 0) {
    impl_->params = params;
    return;
  }
  if (Active()) throw ETPKTServerError("Нельзя изменить значение свойства при запущеном сервере.");
  impl_->params = params;
}

void TTPKTServer::SetPort(int32_t port) {
  if (port == impl_->port) return;
  if (Active()) throw ETPKTServerError("Нельзя изменить значение свойства при запущеном сервере.");
  impl_->port = port;
}

void TTPKTServer::SetNoTPKT(bool noTPKT) {
  if (noTPKT == impl_->noTPKT) return;
  if (Active()) throw ETPKTServerError("Нельзя изменить значение свойства при запущеном сервере.");
  impl_->noTPKT = noTPKT;
}

const std::string& TTPKTServer::Params() const { return impl_->params; }
int32_t TTPKTServer::Port() const { return impl_->port; }
bool TTPKTServer::NoTPKT() const { return impl_->noTPKT; }
bool TTPKTServer::Active() const { return impl_->handle.load() != -1; }

void TTPKTServer::SetActive(bool active) {
  if (active == Active()) return;
  if (!active) {
    if (impl_->Stop() == -1) impl_->Fail(toStop, errno, "Ошибка остановки сервера.");
    return;
  }
  // The slot must hold the Impl before Start receives its entry points, so that a callback
  // arriving before Start returns already finds its target.
  const int slot = TakeSlot(impl_.get());
  // Running out of slots is reported as EMFILE, through the same path as a library failure.
  if (slot < 0) return impl_->Fail(toStart, EMFILE, "Не удалось запустить сервер.");
  // With params "A=1" and noTPKT set, the library receives "A=1,NOTPKT=YES".
  const std::string params = impl_->params + (impl_->noTPKT ? ",NOTPKT=YES" : "");
  const EntrySet& e = kEntries[static_cast<size_t>(slot)];
  const int32_t h = impl_->library.entry.Start(params.c_str(), impl_->port, e.sent, e.receive, e.connect, e.disconnect);
  const int err = errno;
  if (h == -1) {
    // No point was started, so the slot can go straight back into use. errno was saved above
    // because this call may change it.
    FreeSlot(slot, true);
    return impl_->Fail(toStart, err, "Не удалось запустить сервер.");
  }
  impl_->slot = slot;
  impl_->handle.store(h);
}

bool TTPKTServer::SendToClient(int32_t client, const void* data, int32_t length) {
  // One read serves both the check and the send, so a stop in between cannot turn the argument
  // into -1.
  const int32_t h = impl_->handle.load();
  if (h == -1) return false;
  if (impl_->library.entry.SendToClient(h, client, data, length) == -1) {
    // Fail returns only if OnError cleared the code; otherwise it throws and the caller sees an
    // exception instead of false.
    impl_->Fail(toSendClient, errno, Format("Ошибка высылки данных клиенту (%d).", client));
    return false;
  }
  return true;
}

bool TTPKTServer::SendToAll(const void* data, int32_t length) {
  const int32_t h = impl_->handle.load();
  if (h == -1) return false;
  if (impl_->library.entry.SendToAll(h, data, length) == -1) {
    impl_->Fail(toSendAll, errno, "Ошибка высылки данных клиентам.");
    return false;
  }
  return true;
}

void TTPKTServer::SetOnConnect(PeerEvent e) { impl_->SetHandler(impl_->onConnect, std::move(e)); }
void TTPKTServer::SetOnDisconnect(PeerEvent e) { impl_->SetHandler(impl_->onDisconnect, std::move(e)); }
void TTPKTServer::SetOnReceive(DataEvent e) { impl_->SetHandler(impl_->onReceive, std::move(e)); }
void TTPKTServer::SetOnSent(DataEvent e) { impl_->SetHandler(impl_->onSent, std::move(e)); }
void TTPKTServer::SetOnError(ErrorEvent e) { impl_->SetHandler(impl_->onError, std::move(e)); }

}  // namespace fsrv

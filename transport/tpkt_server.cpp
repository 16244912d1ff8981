/*
 * Wraps the C transport library as a server object with typed handlers, admission control and
 * error reporting. SetActive borrows a slot of callback entry points and passes them to the
 * library; the library's events then come back through OnConnect, OnReceive, OnSent and
 * OnDisconnect, which filter out refused clients before they run the owner's handlers. Calls
 * outward go through the handle, where -1 means inactive. Handlers and admission state have
 * separate locks, and neither is held while a handler runs.
 */
#include "transport/tpkt_server.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/callback_table.h"
#include "log/log.h"
#include "platform/text.h"
#include "platform/transport/tpkt_format.h"
#include "transport/tpkt_library.h"

namespace fsrv {

namespace {

// Keeps the transport library loaded for as long as one point exists.
class LibraryUse {
 public:
  // Throws when the library cannot be loaded, so creating a TTPKTServer can fail before any
  // setting is made.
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

  template <class H>
  std::shared_ptr<const H> Handler(const std::shared_ptr<const H>& h) {
    std::lock_guard g(handlerLock);
    // Returns a copy of the pointer, which keeps the handler alive for the call even if another
    // thread replaces it meanwhile.
    return h;
  }
  template <class H>
  void SetHandler(std::shared_ptr<const H>& slot, H h) {
    // An empty function is stored as null, so a null test is enough to see whether a handler is
    // set. `p` is declared before the lock guard and so destroyed after it: the old handler's
    // destructor runs with the lock released.
    auto p = h ? std::make_shared<const H>(std::move(h)) : nullptr;
    std::lock_guard g(handlerLock);
    slot.swap(p);
  }

  void FirePeer(const std::shared_ptr<const PeerEvent>& which, int32_t client, const char* address, int32_t port);
  // Admission: false when the new client is refused (it is being disconnected).
  bool Admit(int32_t client, const char* address, int32_t port);
  bool Refused(int32_t client);
  // At disconnect: true when the client was a refused one (now forgotten).
  bool Leave(int32_t client);
  void FireData(const std::shared_ptr<const DataEvent>& which, int32_t client, const void* data, int32_t length);

  TTPKTServer& owner;
  LibraryUse library;
  std::string params;
  int32_t port = 0;
  bool noTPKT = false;
  std::atomic<int32_t> handle{-1};  // -1 while inactive
  bool reports = false;             // the library was given OnSent at activation
  int slot = -1;

  std::mutex handlerLock;  // guards the handler pointers, never held during a call
  std::shared_ptr<const PeerEvent> onConnect, onDisconnect;
  std::shared_ptr<const DataEvent> onReceive, onSent;
  std::shared_ptr<const ErrorEvent> onError;

  // Lets the callbacks skip admitLock altogether when no filter is set. While it is true,
  // `admission` is not null.
  std::atomic<bool> admitting{false};
  std::mutex admitLock;  // guards the three below
  std::shared_ptr<const Admission> admission;
  // Clients turned away whose disconnect has not been reported yet.
  std::unordered_set<int32_t> refused;
  // Counts admitted clients; refused ones do not use up the limit.
  int32_t open = 0;
};

namespace {

// The library's callbacks carry no context, so each active point borrows one
// slot of fixed entry points that forward to it.
using PointTable = TCallbackTable<TTPKTServer::Impl, 32>;

void OnSent(TTPKTServer::Impl& p, int, int32_t client, const void* data, int32_t length) noexcept {
  // Events may still arrive for a refused client until its disconnect takes effect. The owner was
  // never told of the client, so they are dropped.
  if (p.Refused(client)) return;
  p.FireData(p.Handler(p.onSent), client, data, length);
}
void OnReceive(TTPKTServer::Impl& p, int, int32_t client, const void* data, int32_t length) noexcept {
  if (p.Refused(client)) return;
  p.FireData(p.Handler(p.onReceive), client, data, length);
}
void OnConnect(TTPKTServer::Impl& p, int, int32_t client, const char* address, int32_t port) noexcept {
  if (!p.Admit(client, address, port)) return;
  p.FirePeer(p.Handler(p.onConnect), client, address, port);
}
void OnDisconnect(TTPKTServer::Impl& p, int, int32_t client, const char* address, int32_t port) noexcept {
  // Leave must run for admitted clients as well, since it also lowers the open count.
  if (p.Leave(client)) return;
  p.FirePeer(p.Handler(p.onDisconnect), client, address, port);
}

void LogHandlerFailure(const char* what) {
  LogWrite(what);
}

}  // namespace

void TTPKTServer::Impl::FirePeer(const std::shared_ptr<const PeerEvent>& which, int32_t client, const char* address,
                                 int32_t port) {
  if (!which) return;
  // An exception must not reach the library: the callbacks above are noexcept, so one that escaped
  // would end the process. It is logged instead.
  try {
    (*which)(owner, client, address ? std::string(address) : std::string(), port);
  } catch (const std::exception& e) {
    LogHandlerFailure(e.what());
  } catch (...) {
    LogHandlerFailure("Ошибка обработчика события сервера TPKT.");
  }
}

bool TTPKTServer::Impl::Admit(int32_t client, const char* address, int32_t port) {
  if (!admitting.load()) return true;
  const std::string peer = address ? address : "";
  std::shared_ptr<const Admission> a;
  bool tooMany = false;
  {
    std::lock_guard g(admitLock);
    a = admission;
    bool ok = a->allow.Admits(peer);
    // With a limit of 2 and two clients open, the third is refused as one too many. An address
    // that fails the allow-list is refused for that reason whatever the count, because `ok` is
    // already false.
    if (ok && a->maxConnections > 0 && open >= a->maxConnections) {
      ok = false;
      tooMany = true;
    }
    if (ok) {
      ++open;
      return true;
    }
    // Recorded before the disconnect is requested, so that the events which follow find the client
    // marked. The lock ends here, because those events take it again in Refused and Leave.
    refused.insert(client);
  }
  library.entry.DisconnectClient(handle.load(), client);
  if (a->onRefused) {
    try {
      // The refusal already stands by now; an exception from this callback is logged and changes
      // nothing.
      a->onRefused(peer, port, tooMany);
    } catch (const std::exception& e) {
      LogHandlerFailure(e.what());
    } catch (...) {
      LogHandlerFailure("Ошибка обработчика события сервера TPKT.");
    }
  }
  return false;
}

bool TTPKTServer::Impl::Refused(int32_t client) {
  if (!admitting.load()) return false;
  std::lock_guard g(admitLock);
  return refused.count(client) != 0;
}

bool TTPKTServer::Impl::Leave(int32_t client) {
  if (!admitting.load()) return false;
  std::lock_guard g(admitLock);
  // Erasing tests and forgets in one step, so a later client with the same number is not taken for
  // the refused one.
  if (refused.erase(client) != 0) return true;
  --open;
  return false;
}

void TTPKTServer::Impl::FireData(const std::shared_ptr<const DataEvent>& which, int32_t client, const void* data,
                                 int32_t length) {
  if (!which) return;
  try {
    (*which)(owner, client, static_cast<const uint8_t*>(data), length);
  } catch (const std::exception& e) {
    LogHandlerFailure(e.what());
  } catch (...) {
    LogHandlerFailure("Ошибка обработчика события сервера TPKT.");
  }
}

void TTPKTServer::Impl::Fail(int operation, int32_t code, const std::string& message) {
  // `code` is this function's own copy. A handler that clears it prevents the throw, but the
  // caller's error value stays as it was.
  if (auto h = Handler(onError)) (*h)(owner, operation, code, message);
  if (code != 0) throw ETPKTServerError(Format("%s %s (%d)", message.c_str(), std::strerror(code), code));
}

int32_t TTPKTServer::Impl::Stop() {
  // The handle is cleared before the library stops, so a send made from a callback during the stop
  // finds the point inactive and returns EBADF.
  const int32_t h = handle.exchange(-1);
  const int32_t result = library.entry.Stop(h);
  // Saved because giving the slot back may change errno, which SetActive reads after this returns.
  const int err = errno;
  // Stopping from one of the point's own callbacks is refused and the point
  // keeps running: its slot must then never serve another point.
  PointTable::Release(slot, !(result == -1 && err == EDEADLK));
  slot = -1;
  errno = err;
  return result;
}

TTPKTServer::TTPKTServer() : impl_(std::make_unique<Impl>(*this)) {}

TTPKTServer::~TTPKTServer() {
  // Calls Stop directly rather than SetActive(false), which could raise from a destructor; the
  // result is dropped.
  if (Active()) impl_->Stop();
}

void TTPKTServer::SetParams(const std::string& params) {
  // Texts that differ just in letter case count as equal, so the new spelling is accepted even
  // while the point runs: "a=1" may replace "A=1".
  if (platform::SameAscii(params, impl_->params)) {
    impl_->params = params;
    return;
  }
  if (Active()) throw ETPKTServerError("Нельзя изменить значение свойства при запущеном сервере.");
  impl_->params = params;
}

void TTPKTServer::SetPort(int32_t port) {
  // Setting the same value again is allowed on a running point; only a real change is refused.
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
    // The handle is already -1 here, so the point reads as inactive even when the stop is reported
    // as failed.
    if (impl_->Stop() == -1) impl_->Fail(toStop, errno, "Ошибка остановки сервера.");
    return;
  }
  // The slot is taken before Start because the library needs the entry points as arguments. The
  // table has 32 slots, so with all of them in use another point fails here with EMFILE.
  const int slot = PointTable::Take(impl_.get());
  if (slot < 0) return impl_->Fail(toStart, EMFILE, "Не удалось запустить сервер.");
  // The framing choice travels as one more parameter: "A=1" becomes "A=1,NOTPKT=YES".
  const std::string params = impl_->params + (impl_->noTPKT ? ",NOTPKT=YES" : "");
  const auto i = static_cast<size_t>(slot);
  // A point with no OnSent handler spares the library its sent reports.
  const bool reports = impl_->Handler(impl_->onSent) != nullptr;
  const int32_t h = impl_->library.entry.Start(params.c_str(), impl_->port,
                                               reports ? PointTable::Entries<&OnSent>()[i] : nullptr,
                                               PointTable::Entries<&OnReceive>()[i],
                                               PointTable::Entries<&OnConnect>()[i],
                                               PointTable::Entries<&OnDisconnect>()[i]);
  // Read at once, before returning the slot can overwrite it.
  const int err = errno;
  if (h == -1) {
    PointTable::Release(slot);
    return impl_->Fail(toStart, err, "Не удалось запустить сервер.");
  }
  impl_->slot = slot;
  impl_->reports = reports;
  // Stored last: once Active() is true, the slot that Stop will need is already recorded.
  impl_->handle.store(h);
}

TSendResult TTPKTServer::SendToClient(int32_t client, const void* data, int32_t length) {
  const int32_t h = impl_->handle.load();
  // An inactive point is an ordinary result here: OnError is not called and nothing is raised.
  if (h == -1) return {EBADF};
  LogFlush();  // the lines before a reply are in the file when the peer has it
  if (impl_->library.entry.SendToClient(h, client, data, length) == -1) {
    // Read before OnError runs: its handler may touch errno.
    const int err = errno;
    impl_->Fail(toSendClient, err, Format("Ошибка высылки данных клиенту (%d).", client));
    // Reached when the OnError handler cleared the code. The caller still learns of the failure,
    // because `err` keeps the original value.
    return {err};
  }
  return {};
}

TSendResult TTPKTServer::SendToAll(const void* data, int32_t length) {
  const int32_t h = impl_->handle.load();
  if (h == -1) return {EBADF};
  LogFlush();
  if (impl_->library.entry.SendToAll(h, data, length) == -1) {
    const int err = errno;
    impl_->Fail(toSendAll, err, "Ошибка высылки данных клиентам.");
    return {err};
  }
  return {};
}

std::vector<bool> TTPKTServer::SendEachToAll(std::span<const std::string> records) {
  // One flag per record, in the caller's order; those not sent stay false.
  std::vector<bool> sent(records.size(), false);
  auto alone = [&](size_t i) {
    sent[i] = bool(SendToAll(records[i].data(), static_cast<int32_t>(records[i].size())));
  };
  const auto many = impl_->library.entry.SendManyToAll;
  // The library lacks the optional batch export, so the records go out one by one.
  if (!many) {
    for (size_t i = 0; i < records.size(); ++i) alone(i);
    return sent;
  }
  std::vector<size_t> batch;
  std::vector<const void*> data;
  std::vector<int32_t> lengths;
  for (size_t i = 0; i < records.size(); ++i) {
    // Its failure is its own: it must not take the others with it.
    if (!impl_->noTPKT && records[i].size() > tpkt::kMaxPayload) {
      alone(i);
      continue;
    }
    // Keeps the original index of each batched record. If the middle one of three is too long, the
    // batch holds 0 and 2, and the result of record 1 comes from its own call.
    batch.push_back(i);
    data.push_back(records[i].data());
    lengths.push_back(static_cast<int32_t>(records[i].size()));
  }
  if (batch.empty()) return sent;
  const int32_t h = impl_->handle.load();
  if (h == -1) return sent;
  LogFlush();
  // The batch succeeds or fails as a whole: on failure its flags stay false, while results from
  // single sends are kept.
  if (many(h, data.data(), lengths.data(), static_cast<int32_t>(batch.size())) == -1) {
    const int err = errno;
    impl_->Fail(toSendAll, err, "Ошибка высылки данных клиентам.");
    return sent;
  }
  for (size_t i : batch) sent[i] = true;
  return sent;
}

bool TTPKTServer::SetReading(int32_t client, bool enabled) {
  const int32_t h = impl_->handle.load();
  // Unlike the sends, this and Disconnect report a failure through the return value alone, without
  // OnError.
  if (h == -1) return false;
  return impl_->library.entry.SetClientReading(h, client, enabled ? 1 : 0) == 0;
}

bool TTPKTServer::Disconnect(int32_t client) {
  const int32_t h = impl_->handle.load();
  if (h == -1) return false;
  return impl_->library.entry.DisconnectClient(h, client) == 0;
}

void TTPKTServer::SetAdmission(Admission admission) {
  if (Active()) throw ETPKTServerError("Нельзя изменить значение свойства при запущеном сервере.");
  // An empty allow-list with no limit filters nothing. The settings are then not kept, onRefused
  // included, and the callbacks take the short way.
  const bool filters = !admission.allow.AdmitsEveryone() || admission.maxConnections > 0;
  std::lock_guard g(impl_->admitLock);
  impl_->admission = filters ? std::make_shared<const Admission>(std::move(admission)) : nullptr;
  impl_->refused.clear();
  // Starting again from zero is correct because an inactive point has no clients to count.
  impl_->open = 0;
  impl_->admitting.store(filters);
}

void TTPKTServer::SetOnConnect(PeerEvent e) { impl_->SetHandler(impl_->onConnect, std::move(e)); }
void TTPKTServer::SetOnDisconnect(PeerEvent e) { impl_->SetHandler(impl_->onDisconnect, std::move(e)); }
void TTPKTServer::SetOnReceive(DataEvent e) { impl_->SetHandler(impl_->onReceive, std::move(e)); }
void TTPKTServer::SetOnSent(DataEvent e) {
  // The library learns at start whether to report sent data. A handler can be removed or replaced
  // later, but a first one cannot be added to a running point that was started without any, since
  // no reports would reach it.
  if (e && Active() && !impl_->reports)
    throw ETPKTServerError("Нельзя изменить значение свойства при запущеном сервере.");
  impl_->SetHandler(impl_->onSent, std::move(e));
}
void TTPKTServer::SetOnError(ErrorEvent e) { impl_->SetHandler(impl_->onError, std::move(e)); }

}  // namespace fsrv

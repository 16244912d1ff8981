/*
 * Loads the transport library and resolves its entry points, sharing one loaded copy between its
 * users. Acquire and Release keep a user count under a lock: the first user triggers the load, the
 * last one the unload. Each Acquire must therefore be paired with one Release.
 */
#include "transport/tpkt_library.h"

#include <mutex>

#include "common/error.h"
#include "transport/tpkt_server.h"

namespace fsrv {

const char* const kTransportLibraryName = "srv_ZELO_TPKT_Transport.so";

TransportEntryPoints LoadTransportLibrary(const std::string& name, platform::TDynLib& lib) {
  if (!lib.Load(name)) throw ETPKTServerError(Format("Не найдена библиотека \"%s\"", name.c_str()));
  TransportEntryPoints e;
  e.Start = lib.Get<decltype(e.Start)>("StartTPKTServer");
  e.Stop = lib.Get<decltype(e.Stop)>("StopTPKTServer");
  e.SendToClient = lib.Get<decltype(e.SendToClient)>("SendToClient");
  e.SendToAll = lib.Get<decltype(e.SendToAll)>("SendToAll");
  e.DisconnectClient = lib.Get<decltype(e.DisconnectClient)>("DisconnectClient");
  e.SetClientReading = lib.Get<decltype(e.SetClientReading)>("SetClientReading");
  e.SendManyToAll = lib.Get<decltype(e.SendManyToAll)>("SendManyToAll");
  if (!e.Start || !e.Stop || !e.SendToClient || !e.SendToAll || !e.DisconnectClient || !e.SetClientReading) {
    lib.Unload();
    throw ETPKTServerError(Format("Версия библиотеки \"%s\" не соответствует требуемой.", name.c_str()));
  }
  return e;
}

namespace {

// The one loaded copy shared by every TTPKTServer of the process.
struct Shared {
  std::mutex lock;
  int users = 0;
  platform::TDynLib lib;
  TransportEntryPoints entry;
};

Shared& TheLibrary() {
  // Created on first use; the language makes this initialisation thread-safe.
  static Shared shared;
  return shared;
}

}  // namespace

TransportEntryPoints TransportLibrary::Acquire() {
  Shared& s = TheLibrary();
  std::lock_guard g(s.lock);
  // If loading throws, the count is still 0, so the failed caller owes no Release and the next
  // Acquire tries again.
  if (s.users == 0) s.entry = LoadTransportLibrary(kTransportLibraryName, s.lib);
  ++s.users;
  return s.entry;
}

void TransportLibrary::Release() {
  Shared& s = TheLibrary();
  std::lock_guard g(s.lock);
  // A Release with no users left is ignored and does not take the count below zero.
  if (s.users > 0 && --s.users == 0) {
    // The pointers are cleared before the unload, so the shared copy does not keep addresses into
    // an unmapped library.
    s.entry = {};
    s.lib.Unload();
  }
}

}  // namespace fsrv

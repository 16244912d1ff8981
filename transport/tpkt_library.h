// Loading of the transport library for TTPKTServer.
//
// TransportLibrary::Acquire() loads "srv_ZELO_TPKT_Transport.so" on the first
// call and counts users; Release() unloads it after the last. Both are
// thread-safe. The entry points stay valid between a caller's Acquire() and
// its Release().
#pragma once
#include <string>

#include "fs_transport.h"
#include "platform/dynlib.h"

namespace fsrv {

struct TransportEntryPoints {
  decltype(&::StartTPKTServer) Start = nullptr;
  decltype(&::StopTPKTServer) Stop = nullptr;
  decltype(&::SendToClient) SendToClient = nullptr;
  decltype(&::SendToAll) SendToAll = nullptr;
  decltype(&::DisconnectClient) DisconnectClient = nullptr;
  decltype(&::SetClientReading) SetClientReading = nullptr;
  // Optional: null when the library lacks it.
  decltype(&::SendManyToAll) SendManyToAll = nullptr;
};

extern const char* const kTransportLibraryName;

// Loads `name` into `lib` and resolves the six required exports (and the
// optional one). Throws
// ETPKTServerError "Не найдена библиотека ..." when it cannot be loaded and
// "Версия библиотеки ... не соответствует требуемой." when an export is
// missing (the library is then unloaded again).
TransportEntryPoints LoadTransportLibrary(const std::string& name, platform::TDynLib& lib);

class TransportLibrary {
 public:
  static TransportEntryPoints Acquire();
  static void Release();
};

}  // namespace fsrv

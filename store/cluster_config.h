// TClusterConfig: the [CLUSTER] settings, which let several servers share one
// message store (a folder on a shared file system with POSIX record locks).
//
//   ServerName  how this server is named in the store's lease files and in
//               the log (default: the host name)
//   IdLease     identifiers taken from the counter file at a time (1 …
//               1,000,000; default [FILESERVER] IdRange, else 64)
//   LeaseCheck  seconds between attempts on an alias lease another server
//               holds, where the alias has no check period of its own (ICQ
//               numbers, mailboxes checked only on demand; 1 … 86400,
//               default 30)
//   SharedStore  1: other servers share this store (identifier leases
//               claimed by exclusive creation, held items kept in the
//               store); 0 (default): this server alone
//
// Read once at start-up; immutable afterwards.
#pragma once
#include <cstdint>
#include <string>

namespace fsrv {

namespace platform {
class TIniFile;
}

struct TClusterConfig {
  std::string ServerName;
  uint32_t IdLease = 64;
  int32_t LeaseCheck = 30;
  bool SharedStore = false;
};

TClusterConfig ReadClusterConfig(const platform::TIniFile& ini);

// The machine's host name ("localhost" when it has none).
std::string HostName();

}  // namespace fsrv

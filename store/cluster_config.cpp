/*
 * Turns the [CLUSTER] settings into bounded values that TFileManager copies at construction,
 * taking its lease size from them.
 */
#include "store/cluster_config.h"

#include <unistd.h>

#include <algorithm>

#include "platform/ini.h"
#include "platform/text.h"

namespace fsrv {

std::string HostName() {
  // Zero-filled and passed one byte short, so a truncated name still ends in a NUL.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

TClusterConfig ReadClusterConfig(const platform::TIniFile& ini) {
  TClusterConfig c;
  c.ServerName = platform::Trim(ini.ReadString("CLUSTER", "ServerName", ""));
  // The name goes into lease files and log lines: one printable line.
  c.ServerName.erase(std::remove_if(c.ServerName.begin(), c.ServerName.end(),
                                    [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; }),
                     c.ServerName.end());
  // Tested after the filtering, so a name of control characters alone also falls back.
  if (c.ServerName.empty()) c.ServerName = HostName();
  const int32_t range = ini.ReadInteger("FILESERVER", "IdRange", 64);
  const int32_t lease = ini.ReadInteger("CLUSTER", "IdLease", range);
  // Clamped while still signed: -1 becomes 1, not 4294967295; a lease of 0 would end where it
  // starts.
  c.IdLease = uint32_t(std::clamp<int32_t>(lease, 1, 1000000));
  c.LeaseCheck = std::clamp<int32_t>(ini.ReadInteger("CLUSTER", "LeaseCheck", 30), 1, 86400);
  c.SharedStore = ini.ReadInteger("CLUSTER", "SharedStore", 0) != 0;
  return c;
}

}  // namespace fsrv

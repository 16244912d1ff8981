// TConsoleConfig: the [WEB_CONSOLE] section. The console runs only when a
// port is given; plain HTTP is accepted only on a loopback address, where
// nobody else can read the passwords and cookies on the wire.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "transport/allow_list.h"

namespace fsrv {

struct TConsoleConfig {
  std::string ip;  // empty: every IPv4 address
  int32_t port = 0;
  TAllowList allow;
  std::set<std::string> names;                // host names it answers for, lower case (Names)
  std::string certFile, keyFile;              // both empty: plain HTTP
  std::map<std::string, std::string> users;   // name -> password hash string
  int32_t sessionIdle = 900;                  // seconds
  uint64_t maxUpload = 100ull * 1024 * 1024;  // bytes of a request body

  bool Tls() const { return !certFile.empty(); }
};

// Reads the section from an INI file; nullopt when the console is off (no
// port or port 0). Throws Exception with a line for the log when the section
// cannot be run as written.
std::optional<TConsoleConfig> ReadConsoleConfig(const std::string& iniPath);
// The same from INI text (tests).
std::optional<TConsoleConfig> ConsoleConfigFromText(const std::string& text);

// True for 127.0.0.0/8 and ::1.
bool IsLoopbackAddress(const std::string& ip);

}  // namespace fsrv

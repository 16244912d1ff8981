/*
 * Turns the console's INI section into a checked configuration, or into nullopt when the section
 * is absent or its port is 0. Both public readers go through the same Read, which stops at the
 * first bad value with an exception naming the key.
 */
#include "console/console_config.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "common/error.h"
#include "common/keyvalue.h"
#include "platform/ini.h"
#include "platform/text.h"

namespace fsrv {

namespace {

const char kSection[] = "WEB_CONSOLE";

[[noreturn]] void Bad(const std::string& key, const std::string& value, const std::string& why = "") {
  throw Exception(Format("Web console: bad [%s] %s=\"%s\"%s%s", kSection, key.c_str(), value.c_str(),
                         why.empty() ? "" : ": ", why.c_str()));
}

// A whole non-negative number within `max`, or `def` when empty.
uint64_t Number(const platform::TIniFile& ini, const char* key, uint64_t def, uint64_t max) {
  const std::string text = ini.ReadString(kSection, key, "");
  if (text.empty()) return def;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps the value, so the sign is checked apart; "80x" fails
  // because parsing stops at the x. errno is cleared beforehand because success leaves it
  // unchanged.
  if (errno != 0 || *end != '\0' || text[0] == '-' || v > max) Bad(key, text);
  return v;
}

std::optional<TConsoleConfig> Read(const platform::TIniFile& ini) {
  if (!ini.SectionExists(kSection)) return std::nullopt;
  TConsoleConfig c;
  c.port = static_cast<int32_t>(Number(ini, "Port", 0, 65535));
  // Returns before the other keys are read, so mistakes in them do not matter while the console is
  // off.
  if (c.port == 0) return std::nullopt;
  c.ip = ini.ReadString(kSection, "IP", "");
  if (!c.ip.empty()) {
    // Only the verdict of inet_pton is used; the 16 bytes of in6_addr have room for either family.
    in6_addr any{};
    if (inet_pton(AF_INET, c.ip.c_str(), &any) != 1 && inet_pton(AF_INET6, c.ip.c_str(), &any) != 1) Bad("IP", c.ip);
  }
  const std::string allow = ini.ReadString(kSection, "Allow", "");
  std::string bad;
  if (!TAllowList::Parse(allow, c.allow, bad)) Bad("Allow", bad);
  for (std::string name : SplitCommaText(ini.ReadString(kSection, "Names", ""))) {
    name = platform::Trim(name);
    for (char& ch : name)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (!name.empty()) c.names.insert(name);
  }
  c.certFile = ini.ReadString(kSection, "CertFile", "");
  c.keyFile = ini.ReadString(kSection, "KeyFile", "");
  if (c.certFile.empty() != c.keyFile.empty())
    Bad(c.certFile.empty() ? "CertFile" : "KeyFile", "", "CertFile and KeyFile go together");
  // An empty IP is no loopback address either, so leaving it out also requires the certificate and
  // key.
  if (!c.Tls() && !IsLoopbackAddress(c.ip))
    Bad("IP", c.ip, "plain HTTP only on a loopback address; give CertFile and KeyFile");
  c.sessionIdle = static_cast<int32_t>(Number(ini, "SessionIdle", 900, 7 * 24 * 3600));
  if (c.sessionIdle == 0) Bad("SessionIdle", "0");
  c.maxUpload = Number(ini, "MaxUpload", c.maxUpload, UINT32_MAX);
  for (const auto& [key, value] : ini.ReadSectionValues(kSection)) {
    // The prefix is five characters long: "User.bob" gives "bob", and a bare "User." is skipped.
    if (key.size() <= 5 || !platform::StartsWithAscii(key, "User.")) continue;
    // These prefixes mark libsodium's Argon2 and scrypt strings. The error shows dots for the
    // value, so a password typed here in plain does not end up in the message.
    if (value.rfind("$argon2", 0) != 0 && value.rfind("$7$", 0) != 0) Bad(key, "...", "not a password hash");
    c.users[key.substr(5)] = value;
  }
  return c;
}

}  // namespace

bool IsLoopbackAddress(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, ip.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<TConsoleConfig> ReadConsoleConfig(const std::string& iniPath) { return Read(platform::TIniFile(iniPath)); }

std::optional<TConsoleConfig> ConsoleConfigFromText(const std::string& text) {
  return Read(platform::TIniFile::FromText(text));
}

}  // namespace fsrv

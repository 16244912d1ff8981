#include "icq/icq_config.h"

#include "platform/ini.h"
#include "platform/text.h"

namespace fsrv {

namespace {

constexpr char kSectionPrefix[] = "ICQAlias:";

TICQAgentConfig ReadSection(const platform::TIniFile& ini, const std::string& section) {
  TICQAgentConfig c;
  c.alias = section.substr(sizeof kSectionPrefix - 1);
  const std::string type = platform::UpperCase1251(ini.ReadString(section, "ProxyType", "NONE"));
  c.proxyType = type == "HTTP" || type == "HTTPS" ? type : "NONE";
  c.server = ini.ReadString(section, "ICQServer", c.server);
  c.port = ini.ReadInteger(section, "ICQPort", c.HasProxy() ? 443 : 5190);
  c.uin = ini.ReadInteger(section, "UIN", 0);
  c.password = ini.ReadString(section, "Password", "");
  if (c.HasProxy()) {
    c.proxyHost = ini.ReadString(section, "ProxyHost", "");
    c.proxyPort = ini.ReadInteger(section, "ProxyPort", 3128);
    c.proxyUser = ini.ReadString(section, "ProxyUserID", "");
    c.proxyPass = ini.ReadString(section, "ProxyPass", "");
  }
  c.workPhrase = ini.ReadString(section, "ICQWorkPhrase", c.workPhrase);
  return c;
}

}  // namespace

std::vector<TICQAgentConfig> ReadIcqAliases(const platform::TIniFile& ini) {
  std::vector<TICQAgentConfig> aliases;
  for (const auto& section : ini.Sections())
    if (section.rfind(kSectionPrefix, 0) == 0) aliases.push_back(ReadSection(ini, section));
  return aliases;
}

}  // namespace fsrv

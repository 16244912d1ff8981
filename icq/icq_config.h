// The ICQ accounts of the configuration: one "ICQAlias:<alias>" section each.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace fsrv {

namespace platform {
class TIniFile;
}

// One "ICQAlias:" section.
struct TICQAgentConfig {
  std::string alias;
  std::string server = "login.icq.com";
  int32_t port = 5190;
  int32_t uin = 0;
  std::string password;
  std::string proxyType = "NONE";  // "NONE", "HTTP" or "HTTPS"
  std::string proxyHost;
  int32_t proxyPort = 3128;
  std::string proxyUser;
  std::string proxyPass;
  std::string workPhrase = "In work process...";

  bool HasProxy() const { return proxyType != "NONE"; }
};

// Every "ICQAlias:" section of `ini`, in the file's order. A proxy type
// other than HTTP or HTTPS (any case) means none; the default port follows
// the proxy (443 through one, 5190 without); the proxy keys are read only
// when there is a proxy.
std::vector<TICQAgentConfig> ReadIcqAliases(const platform::TIniFile& ini);

}  // namespace fsrv

/*
 * Reads alias sections from the ini file into plain structures, matching section names by prefix
 * and turning the TLS keys into typed values.
 */
#include "mail/mail_config.h"

#include "platform/ini.h"
#include "platform/text.h"

namespace fsrv {

TMailTls ParseMailTls(const std::string& value) {
  const std::string v = platform::Trim(value);
  if (platform::SameAscii(v, "starttls")) return tlStartTls;
  if (platform::SameAscii(v, "implicit")) return tlImplicit;
  if (platform::SameAscii(v, "none")) return tlNone;
  return tlAuto;
}

bool HasCredentials(const TMailLogin& login) { return !login.UserName.empty() || !login.Password.empty(); }

std::vector<TMailAliasSection> ReadAliasSections(const platform::TIniFile& ini,
                                                 std::initializer_list<std::string_view> prefixes) {
  std::vector<TMailAliasSection> out;
  for (const std::string& section : ini.Sections()) {
    for (const std::string_view prefix : prefixes) {
      // For the prefix "MailAlias:", the section "MailAlias:main" gives the alias "main".
      if (section.compare(0, prefix.size(), prefix) != 0) continue;
      TMailAliasSection s;
      s.Section = section;
      s.Alias = section.substr(prefix.size());
      s.Login.UserName = ini.ReadString(section, "UserName", "");
      s.Login.Password = ini.ReadString(section, "Password", "");
      s.Login.Tls = ParseMailTls(ini.ReadString(section, "TLS", ""));
      // Certificate checking stays on when the key is absent; only 0 turns it off.
      s.Login.TlsVerify = ini.ReadInteger(section, "TLSVerify", 1) != 0;
      out.push_back(std::move(s));
      // A section that matches several prefixes is listed once, with the alias cut by the first of
      // them.
      break;
    }
  }
  return out;
}

}  // namespace fsrv

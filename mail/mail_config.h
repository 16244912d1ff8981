// The mail gateway's configuration: how an alias section ("MailAlias:",
// "BoxAlias:", "MailBox:") is found and how the keys every one of them has
// (log-in and protection) are read, for mail out and in alike. Pure.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace fsrv {

namespace platform {
class TIniFile;
}

// How a mail connection, out (SMTP) or in (POP3, IMAP4), is protected.
enum TMailTls : uint8_t {
  tlAuto,      // STARTTLS when the server offers it, required when the connection
               // logs in; a mailbox on 995/993 takes implicit TLS
  tlStartTls,  // STARTTLS (STLS) or fail
  tlImplicit,  // TLS from the first byte
  tlNone,      // plain text
};

// "starttls", "implicit", "none" (any case, blanks around ignored); anything
// else, empty included, is tlAuto.
TMailTls ParseMailTls(const std::string& value);

// The log-in and protection keys of an alias section.
struct TMailLogin {
  std::string UserName;
  std::string Password;  // used only to log in
  TMailTls Tls = tlAuto;
  bool TlsVerify = true;
};

// A user name or password is configured: the connection logs in.
bool HasCredentials(const TMailLogin& login);

struct TMailAliasSection {
  std::string Section;  // as the file names it
  std::string Alias;    // the name after the prefix
  TMailLogin Login;     // UserName, Password, TLS, TLSVerify
};

// Every section whose name begins with one of `prefixes` (letter case as
// written), in file order.
std::vector<TMailAliasSection> ReadAliasSections(const platform::TIniFile& ini,
                                                 std::initializer_list<std::string_view> prefixes);

}  // namespace fsrv

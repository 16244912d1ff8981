/*
 * Turns the configuration file into settings records, one for each HTTP server alias and each HTTP
 * client alias. Both readers open the file anew, walk the sections that AliasSections picks by
 * prefix, and read each key with a default, so a section without keys still gives a filled record.
 * The numbered request lines go through one helper: a server joins them into a single template
 * text, a client keeps them as a list. Apart from a few numeric limits nothing is checked here;
 * texts such as Allow and IP pass as written and are parsed when the server agent opens.
 */
#include "http/http_config.h"

#include <algorithm>

#include "platform/ini.h"
#include "platform/text.h"

namespace fsrv {

namespace {

const char kServerPrefix[] = "HTTPServerAlias:";
const char kClientPrefix[] = "HTTPClientAlias:";

// Sections with the prefix (case-sensitive), aliases unique case-blind.
std::vector<std::pair<std::string, std::string>> AliasSections(const platform::TIniFile& ini, const std::string& prefix) {
  // Pairs of full section name and alias: the first is needed to read the keys, the second names
  // the agent.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& section : ini.Sections()) {
    if (section.compare(0, prefix.size(), prefix) != 0) continue;
    // Cuts after the first colon, which is the prefix's own, so "HTTPServerAlias:Main" gives
    // "Main" and an alias may itself contain colons.
    const std::string alias = section.substr(section.find(':') + 1);
    bool taken = false;
    for (const auto& s : out) taken = taken || platform::SameText(s.second, alias);
    if (!taken) out.emplace_back(section, alias);
  }
  return out;
}

// Request.1, Request.2, ... up to the first missing or empty one.
std::vector<std::string> Numbered(const platform::TIniFile& ini, const std::string& section) {
  std::vector<std::string> out;
  for (int n = 1;; ++n) {
    std::string v = ini.ReadString(section, "Request." + std::to_string(n), "");
    if (v.empty()) break;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

std::vector<THTTPServerConfig> ReadServerConfigs(const std::string& configPath) {
  const platform::TIniFile ini(configPath);
  std::vector<THTTPServerConfig> out;
  for (const auto& [section, alias] : AliasSections(ini, kServerPrefix)) {
    THTTPServerConfig c;
    c.alias = alias;
    c.port = ini.ReadInteger(section, "Port", 80);
    // Only the number 1 turns TLS on; any other value leaves it off and the certificate keys
    // unread.
    c.useSSL = ini.ReadInteger(section, "UseSSL", 0) == 1;
    if (c.useSSL) {
      c.keyFile = ini.ReadString(section, "SSLKeyFile", "");
      c.certFile = ini.ReadString(section, "SSLCertFile", "");
      // Without a root file of its own the server falls back to its certificate file, so certFile
      // must be read first.
      c.rootCertFile = ini.ReadString(section, "SSLRootCertFile", c.certFile);
    }
    c.sslMethod = ini.ReadString(section, "SSLMethod", "ssl23");
    c.sslPassword = ini.ReadString(section, "SSLPassword", "");
    c.processTimeOut = ini.ReadInteger(section, "ProcessTimeOut", 60000);
    c.metod = ini.ReadString(section, "Metod", "GET");
    c.maxConnection = ini.ReadInteger(section, "MaxConnection", 10);
    // Half the connections by default: one caller cannot take them all.
    const int32_t perHost = std::max(1, (c.maxConnection + 1) / 2);
    // A MaxConnection of 10 gives (10 + 1) / 2 = 5 per host, and 1 still gives 1. An explicit zero
    // or negative value ends up as 0, which means no limit per host.
    c.maxConnectionPerHost = std::max(0, ini.ReadInteger(section, "MaxConnectionPerHost", perHost));
    c.ip = ini.ReadString(section, "IP", "");
    c.allow = ini.ReadString(section, "Allow", "");
    c.paths = ini.ReadString(section, "Paths", "");
    c.requestTimeOut = ini.ReadInteger(section, "RequestTimeOut", 30000);
    // Zero and negative values fall back to the default, so the receive limit cannot be switched
    // off from the configuration.
    if (c.requestTimeOut <= 0) c.requestTimeOut = 30000;
    std::string text;
    // Every line gets its CR LF, the last one too; with no Request.1 the text stays empty.
    for (const auto& line : Numbered(ini, section)) text += line + "\r\n";
    c.templates = text;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<THTTPClientConfig> ReadClientConfigs(const std::string& configPath) {
  const platform::TIniFile ini(configPath);
  std::vector<THTTPClientConfig> out;
  for (const auto& [section, alias] : AliasSections(ini, kClientPrefix)) {
    THTTPClientConfig c;
    c.alias = alias;
    c.defaultURL = ini.ReadString(section, "DefaultURL", "http://127.0.0.1");
    c.defaultTimeout = ini.ReadInteger(section, "DefaultTimeout", 5000);
    c.defaultMethod = ini.ReadString(section, "DefaultMethod", "POST");
    c.accept = ini.ReadString(section, "Request.Accept", "");
    c.contentType = ini.ReadString(section, "Request.ContentType", "");
    c.responseCodeOK = ini.ReadInteger(section, "Response.ResponseCodeOK", -1);
    c.body = Numbered(ini, section);
    c.caFile = ini.ReadString(section, "SSLRootCertFile", "");
    const int32_t maxSize = ini.ReadInteger(section, "Response.MaxSize", 0);
    // A missing, zero or negative size keeps the structure's default of 4 MiB; the test also keeps
    // a negative number from becoming a huge size_t.
    if (maxSize > 0) c.maxResponse = static_cast<size_t>(maxSize);
    for (int n = 1;; ++n) {
      const std::string key = "Response.Condition." + std::to_string(n) + ".";
      const std::string value = ini.ReadString(section, key + "Value", "");
      // Value decides where the conditions end: if Response.Condition.2.Value is empty, condition
      // 3 is not looked at.
      if (value.empty()) break;
      const std::string name = std::to_string(n) + ".";
      // Rewrites the keys into the form the rule table uses: "Response.Condition.1.Value" becomes
      // the line "1.Value=...".
      c.rules.Lines().push_back(name + "Value=" + value);
      c.rules.Lines().push_back(name + "Result=" + ini.ReadString(section, key + "Result", ""));
      c.rules.Lines().push_back(name + "Break=" + ini.ReadString(section, key + "Break", "0"));
      c.rules.Lines().push_back(name + "else.Result=" + ini.ReadString(section, key + "else.Result", ""));
    }
    // Added even when empty, after the numbered conditions.
    c.rules.Lines().push_back("else.Result=" + ini.ReadString(section, "Response.Condition.else.Result", ""));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace fsrv

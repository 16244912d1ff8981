// The HTTP aliases of the configuration: one "HTTPServerAlias:<alias>"
// section per server, one "HTTPClientAlias:<alias>" per client. Sections are
// found by their prefix (case-sensitive); an alias repeated (case-blind)
// counts once, the first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/keyvalue.h"

namespace fsrv {

struct THTTPServerConfig {
  std::string alias;
  std::string ip;  // listening address; empty or 0.0.0.0: every IPv4 address
  int32_t port = 80;
  // Addresses and CIDR ranges that may connect; empty admits everyone.
  std::string allow;
  bool useSSL = false;
  std::string keyFile, certFile, rootCertFile, sslMethod = "ssl23", sslPassword;
  int32_t processTimeOut = 60000;
  std::string metod = "GET";
  int32_t maxConnection = 10;
  // Open connections one peer address may hold; 0 = no limit of its own.
  int32_t maxConnectionPerHost = 5;
  // Paths served (exact, or a prefix ending in '*'), comma separated; empty:
  // every path but kNotServed. Others are answered 404 unannounced.
  std::string paths;
  static constexpr const char* kNotServed[] = {"/favicon.ico", "/robots.txt"};
  // Time allowed to receive one request (and the idle time between
  // requests of a kept-alive connection), milliseconds.
  int32_t requestTimeOut = 30000;
  std::string templates;  // name=template lines, CR LF separated
};

struct THTTPClientConfig {
  std::string alias;
  std::string defaultURL = "http://127.0.0.1";
  int32_t defaultTimeout = 5000;
  std::string defaultMethod = "POST";
  std::string accept, contentType;
  int32_t responseCodeOK = -1;
  std::vector<std::string> body;  // Request.1 ...
  TKeyValueList rules;
  // Extra trusted roots for https (PEM); empty: the system's.
  std::string caFile;
  // Most bytes of a response body kept; a longer answer fails the send.
  static constexpr size_t kDefaultMaxResponse = 4u << 20;
  size_t maxResponse = kDefaultMaxResponse;
};

// Every server or client alias of the configuration file `configPath`.
std::vector<THTTPServerConfig> ReadServerConfigs(const std::string& configPath);
std::vector<THTTPClientConfig> ReadClientConfigs(const std::string& configPath);

}  // namespace fsrv

// The HTTP gateway's alias lists: client agents ("HTTPClientAlias:") that
// send requests for the kernels, server agents ("HTTPServerAlias:") that
// hold incoming requests until a kernel answers.
#pragma once
#include <string>

namespace fsrv {

class TFileManager;

class THTTPClientAgentList {
 public:
  THTTPClientAgentList(const std::string& configPath, TFileManager& files);
  ~THTTPClientAgentList();
  THTTPClientAgentList(const THTTPClientAgentList&) = delete;
  THTTPClientAgentList& operator=(const THTTPClientAgentList&) = delete;

 private:
  TFileManager& files_;
};

class THTTPServerAgentList {
 public:
  THTTPServerAgentList(const std::string& configPath, TFileManager& files);
  ~THTTPServerAgentList();
  THTTPServerAgentList(const THTTPServerAgentList&) = delete;
  THTTPServerAgentList& operator=(const THTTPServerAgentList&) = delete;

 private:
  TFileManager& files_;
};

}  // namespace fsrv

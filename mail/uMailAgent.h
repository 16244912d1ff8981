// TMailAgentList: the SMTP aliases ("MailAlias:" sections), built once at
// start-up and unchanged while the server runs.
#pragma once
#include <string>

namespace fsrv {

class TFileManager;

class TMailAgentList {
 public:
  TMailAgentList(const std::string& configPath, TFileManager& files);
  ~TMailAgentList();
  TMailAgentList(const TMailAgentList&) = delete;
  TMailAgentList& operator=(const TMailAgentList&) = delete;

 private:
  TFileManager& files_;
};

}  // namespace fsrv

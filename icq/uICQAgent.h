// TICQAgentList: the ICQ accounts ("ICQAlias:" sections) and the kernels'
// ICQ commands, run on the kernels' ICQ worker.
#pragma once
#include <string>

namespace fsrv {

class TFileManager;

class TICQAgentList {
 public:
  TICQAgentList(const std::string& configPath, TFileManager& files);
  ~TICQAgentList();
  TICQAgentList(const TICQAgentList&) = delete;
  TICQAgentList& operator=(const TICQAgentList&) = delete;

 private:
  TFileManager& files_;
};

}  // namespace fsrv

// TMailBoxList: the POP3 and IMAP4 mailboxes ("BoxAlias:" sections). All
// mailbox work runs on the kernels' mail worker.
#pragma once
#include <string>

namespace fsrv {

class TFileManager;
class TMailAgentList;

class TMailBoxList {
 public:
  TMailBoxList(const std::string& configPath, TFileManager& files);
  ~TMailBoxList();
  TMailBoxList(const TMailBoxList&) = delete;
  TMailBoxList& operator=(const TMailBoxList&) = delete;

 private:
  TFileManager& files_;
};

}  // namespace fsrv

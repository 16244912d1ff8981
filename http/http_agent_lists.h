// The HTTP gateway's alias lists: client agents ("HTTPClientAlias:") that
// send requests for the kernels, server agents ("HTTPServerAlias:") that
// hold incoming requests until a kernel answers.
//
// Both are built once at start-up from the configuration and never change.
// Their read operations may be called from any thread. Destroying the
// server list answers every held request as unanswered, stops the
// listeners and only then frees the holder.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "common/keyvalue.h"
#include "http/http_client_agent.h"
#include "http/http_msg_holder.h"
#include "http/http_server_agent.h"

namespace fsrv {

class TFileManager;

class THTTPClientAgentList {
 public:
  THTTPClientAgentList(const std::string& configPath, TFileManager& files);
  ~THTTPClientAgentList();
  THTTPClientAgentList(const THTTPClientAgentList&) = delete;
  THTTPClientAgentList& operator=(const THTTPClientAgentList&) = delete;

  // Aliases in list order joined with ",".
  std::string AliasNames() const;
  THTTPClientAgent* Find(const std::string& alias) const;
  // Queue a task for the alias (its answer comes later as a notification);
  // false when there is no such alias.
  bool QueueInformation(const TKeyValueList& command);
  bool QueueSend(const TKeyValueList& command);
  // The kernel link while it runs (the gateway attaches it), for the agents' answers.
  TAnnouncerSlot& Announcer() { return announcer_; }

 private:
  TFileManager& files_;
  TAnnouncerSlot announcer_;  // before the agents, which borrow it
  std::vector<std::unique_ptr<THTTPClientAgent>> agents_;
};

class THTTPServerAgentList {
 public:
  THTTPServerAgentList(const std::string& configPath, TFileManager& files);
  ~THTTPServerAgentList();
  THTTPServerAgentList(const THTTPServerAgentList&) = delete;
  THTTPServerAgentList& operator=(const THTTPServerAgentList&) = delete;

  std::string AliasNames() const;
  THTTPServerAgent* Find(const std::string& alias) const;
  THttpServerMSGHolder& Holder() { return holder_; }
  const std::vector<std::unique_ptr<THTTPServerAgent>>& Agents() const { return agents_; }
  // Answers every held request as unanswered and stops every listener.
  void Shutdown();

 private:
  THttpServerMSGHolder holder_;
  TFileManager& files_;
  std::vector<std::unique_ptr<THTTPServerAgent>> agents_;
};


}  // namespace fsrv

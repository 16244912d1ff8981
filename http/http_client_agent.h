// THTTPClientAgent: one "HTTPClientAlias:" section. A thread of its own
// takes the kernels' tasks from its queue one at a time, sends the request
// the task fills in, runs the response rules and tells every kernel the
// result. The HTTP handle and the XML document live on that thread only.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/keyvalue.h"
#include "common/task_handler.h"
#include "gateway/announcer_slot.h"
#include "http/http_config.h"
#include "http/http_rules.h"

namespace fsrv {

class TFileManager;

enum THTTPClientTaskKind : uint8_t { ctSend = 0, ctInformation = 1 };

// The request a send task makes: its URL and (for POST) its body.
struct THTTPClientRequest {
  bool get = false;
  std::string url;
  std::string text;  // the request text: the URL for GET, the filled body for POST
  std::string body;  // what is sent for POST (trimmed text)
  std::string contentType;
};
// Throws EFilledTooLarge when the filled request passes kMaxFilledBytes.
THTTPClientRequest BuildClientRequest(const THTTPClientConfig& config, const TKeyValueList& command);

class THTTPClientAgent {
 public:
  // Answers go to the kernels through `link` (the client list's), which outlives the agent.
  THTTPClientAgent(THTTPClientConfig config, TFileManager& files, const TAnnouncerSlot& link);
  // Stops the thread after the running task; tasks still queued are dropped.
  ~THTTPClientAgent();
  THTTPClientAgent(const THTTPClientAgent&) = delete;
  THTTPClientAgent& operator=(const THTTPClientAgent&) = delete;

  const std::string& Alias() const { return config_.alias; }
  void Queue(THTTPClientTaskKind kind, const TKeyValueList& command);
  size_t Pending() const { return worker_.Pending(); }

 private:
  struct TWorkerState;
  void Handle(TTask& task, bool& stop);
  void RunTask(THTTPClientTaskKind kind, const TKeyValueList& command);
  void Send(const TKeyValueList& command);
  void Log(const std::string& text) const;

  const THTTPClientConfig config_;
  const TResponseRules rules_;
  TFileManager& files_;
  const TAnnouncerSlot& link_;
  std::atomic<bool> stopping_{false};
  // The HTTP handle and the response document: the worker's only.
  std::unique_ptr<TWorkerState> state_;
  TTaskHandler worker_;
};

}  // namespace fsrv

// THTTPClientAgent: one "HTTPClientAlias:" section. A thread of its own
// takes the kernels' tasks from its queue one at a time, sends the request
// the task fills in, runs the response rules and tells every kernel the
// result. The HTTP handle and the XML document live on that thread only.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "common/keyvalue.h"
#include "http/http_rules.h"

namespace fsrv {

class TFileManager;

enum THTTPClientTaskKind : uint8_t { ctSend = 0, ctInformation = 1 };

struct THTTPClientTask {
  TKeyValueList command;  // a copy of the kernel command's list
  THTTPClientTaskKind kind = ctSend;
};

// FIFO with a lock held only to append or remove and a semaphore counting
// the queued tasks. Tasks left at destruction are freed.
class THTTPClientTaskHolder {
 public:
  void Push(std::unique_ptr<THTTPClientTask> task);
  // Null when nothing arrived within `timeoutMs`.
  std::unique_ptr<THTTPClientTask> Pop(int timeoutMs);
  size_t Count() const;

 private:
  mutable std::mutex lock_;
  std::deque<std::unique_ptr<THTTPClientTask>> tasks_;
  std::counting_semaphore<2147483647> count_{0};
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
  THTTPClientAgent(THTTPClientConfig config, TFileManager& files);
  // Stops the thread (within the running task plus 70 ms) and frees the queue.
  ~THTTPClientAgent();
  THTTPClientAgent(const THTTPClientAgent&) = delete;
  THTTPClientAgent& operator=(const THTTPClientAgent&) = delete;

  const std::string& Alias() const { return config_.alias; }
  void Queue(THTTPClientTaskKind kind, const TKeyValueList& command);
  size_t Pending() const { return tasks_.Count(); }

 private:
  void Run();
  void RunTask(THTTPClientTask& task, void* curl, TResponseDocument& doc);
  void Send(const TKeyValueList& command, void* curl, TResponseDocument& doc);
  void Log(const std::string& text) const;

  const THTTPClientConfig config_;
  const TResponseRules rules_;
  TFileManager& files_;
  THTTPClientTaskHolder tasks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace fsrv

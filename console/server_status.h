// TServerStatus: one snapshot of what the server is doing, taken on request
// for the operators' console (overview, /api/status), the metrics text and the
// service manager's status line. Counters are totals since the start; texts
// are UTF-8.
//
// TStatusSource takes the snapshot from the running managers; it reads
// atomics and takes each manager's own lock briefly, never a worker's queue.
// Threading: Snapshot may be called from any thread while the server runs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/counters.h"

namespace fsrv {

struct TKernelStatus {
  int32_t client = 0;
  std::string address;
  int32_t port = 0;
};

// One driver slot and its channels.
struct TDriverStatus {
  int segId = 0;
  std::string library;  // the [DLL] entry
  struct TChannel {
    int32_t resId = 0;
    bool playBusy = false;
    bool recordBusy = false;
    size_t waiting = 0;  // commands queued for the channel
  };
  std::vector<TChannel> channels;
};

struct TVoiceCounters {
  uint64_t playsStarted = 0, playsOk = 0, playsFailed = 0, playsStopped = 0;
  uint64_t recordsStarted = 0, recordsOk = 0, recordsFailed = 0, recordsStopped = 0;
  TLatencyHistogram::TSnapshot commandLatency;  // kernel command received -> answer sent
};

struct TMailAliasStatus {
  std::string alias;
  uint64_t sent = 0, failed = 0;
};

// Which of the servers sharing the store serves an alias.
struct TLeaseStatus {
  std::string holder;  // this server's name when it holds it; "" when unknown
  bool held = false;   // by this server
};

struct TMailboxStatus {
  std::string alias;
  std::string kind;       // "POP3" or "IMAP4"
  int64_t lastCheck = 0;  // Unix seconds; 0: never checked
  int32_t lastResult = 0;
  uint64_t checks = 0;
  uint64_t held = 0;  // mails held now
  TLeaseStatus lease;
};

struct THTTPAgentStatus {
  std::string alias;
  int32_t port = 0;
  size_t held = 0;  // requests waiting for a kernel now
  uint64_t accepted = 0, rejected = 0, timedOut = 0, dropped = 0;
};

struct TICQAgentStatus {
  std::string alias;
  std::string uin;
  bool online = false;
  TLeaseStatus lease;
};

struct TServerStatus {
  std::string version;
  int64_t startedAt = 0;  // Unix seconds
  std::vector<TKernelStatus> kernels;
  std::vector<TDriverStatus> drivers;
  TVoiceCounters voice;
  uint64_t adminBytesIn = 0, adminBytesOut = 0;
  std::vector<TMailAliasStatus> mailAliases;
  std::vector<TMailboxStatus> mailboxes;
  std::vector<THTTPAgentStatus> httpAgents;
  std::vector<TICQAgentStatus> icqAgents;
};

class TStatusSource {
 public:
  virtual ~TStatusSource() = default;
  virtual TServerStatus Snapshot() const = 0;
};

// The two texts a scraper may get: the Prometheus text format 0.0.4, for
// one that does not ask for more, and OpenMetrics 1.0.0 (ends "# EOF\n").
enum class TMetricsFormat { Prometheus, OpenMetrics };
std::string MetricsText(const TServerStatus& status, TMetricsFormat format);
// The format a request's Accept header asks for: OpenMetrics when it ranks
// it at least as high as plain text; the 0.0.4 text otherwise.
TMetricsFormat MetricsFormatFor(const std::string& accept);
const char* MetricsContentType(TMetricsFormat format);
// The short form for the service manager's STATUS= line.
std::string StatusLine(const TServerStatus& status);

}  // namespace fsrv

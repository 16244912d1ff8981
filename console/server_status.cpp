/*
 * Writes a TServerStatus snapshot as text in two forms: OpenMetricsText gives the full metrics,
 * StatusLine a one-line summary. Both read only the snapshot passed in, so they need no lock and
 * their figures come from the same copy. For the metrics, TMetricsText gathers the lines: Family
 * declares a metric, the Sample calls after it add its values, and Done closes the text.
 * OpenMetrics wants the samples of a family together, which is why several lists are walked once
 * per family.
 */
#include "console/server_status.h"

#include <cstdio>

namespace fsrv {

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string Label(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    // Without the escapes a quote in an alias would end the label value early, and a line feed
    // would break the sample in two.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Puts "fileserver_" before each name. Suffixes such as _total or _bucket come from the caller,
// because the declaration carries the bare name and the samples the full one.
class TMetricsText {
 public:
  // When `unit` is given, OpenMetrics expects the family name to end with it, as in admin_bytes
  // with "bytes".
  void Family(const char* name, const char* type, const char* help, const char* unit = nullptr) {
    out_ += "# TYPE fileserver_";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
    if (unit) {
      out_ += "# UNIT fileserver_";
      out_ += name;
      out_ += ' ';
      out_ += unit;
      out_ += '\n';
    }
    out_ += "# HELP fileserver_";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += '\n';
  }
  // `labels` is the inside of the braces, already escaped, or empty.
  void Sample(const std::string& name, const std::string& labels, double value) {
    out_ += "fileserver_";
    out_ += name;
    if (!labels.empty()) out_ += '{' + labels + '}';
    char buf[64];
    // Whole numbers are written with all their digits: "%.9g" would turn the Unix time 1700000001
    // into 1.7e+09 and lose the second.
    if (value == static_cast<double>(static_cast<uint64_t>(value)) && value < 1e15)
      std::snprintf(buf, sizeof buf, " %llu\n", static_cast<unsigned long long>(value));
    else
      std::snprintf(buf, sizeof buf, " %.9g\n", value);
    out_ += buf;
  }
  // Moves the gathered text out, so it is the last call on the object.
  std::string Done() { return std::move(out_) + "# EOF\n"; }

 private:
  std::string out_;
};

// One label pair with its value escaped, such as driver="3"; callers join several pairs with
// commas.
std::string L(const char* key, const std::string& value) { return std::string(key) + "=\"" + Label(value) + '"'; }

}  // namespace

std::string OpenMetricsText(const TServerStatus& s) {
  TMetricsText m;
  m.Family("start_time_seconds", "gauge", "When the server started (Unix time).", "seconds");
  m.Sample("start_time_seconds", "", static_cast<double>(s.startedAt));

  m.Family("kernels_connected", "gauge", "Kernels connected now.");
  m.Sample("kernels_connected", "", static_cast<double>(s.kernels.size()));

  m.Family("channels", "gauge", "Channels per driver slot and state.");
  for (const auto& d : s.drivers) {
    size_t busy = 0;
    // A channel that plays and records at once counts as one busy channel, so busy never exceeds
    // the number of channels and the free count below cannot wrap.
    for (const auto& c : d.channels) busy += (c.playBusy || c.recordBusy) ? 1 : 0;
    const std::string slot = L("driver", std::to_string(d.segId));
    m.Sample("channels", slot + ',' + L("state", "busy"), static_cast<double>(busy));
    m.Sample("channels", slot + ',' + L("state", "free"), static_cast<double>(d.channels.size() - busy));
  }

  const TVoiceCounters& v = s.voice;
  // Plays and recordings: started, and ended by outcome.
  const auto startedEnded = [&](const std::string& name, const char* started, const char* ended, uint64_t n,
                                uint64_t ok, uint64_t failed, uint64_t stopped) {
    // A counter family is declared without _total, while its samples carry it.
    m.Family((name + "_started").c_str(), "counter", started);
    m.Sample(name + "_started_total", "", static_cast<double>(n));
    m.Family((name + "_ended").c_str(), "counter", ended);
    m.Sample(name + "_ended_total", L("outcome", "ok"), static_cast<double>(ok));
    m.Sample(name + "_ended_total", L("outcome", "failed"), static_cast<double>(failed));
    m.Sample(name + "_ended_total", L("outcome", "stopped"), static_cast<double>(stopped));
  };
  startedEnded("plays", "Plays the drivers started.", "Plays ended, by outcome (stopped: given back before their end).",
               v.playsStarted, v.playsOk, v.playsFailed, v.playsStopped);
  startedEnded("records", "Recordings the drivers started.",
               "Recordings ended, by outcome (stopped: given back before their end).", v.recordsStarted, v.recordsOk,
               v.recordsFailed, v.recordsStopped);

  m.Family("command_latency_seconds", "histogram", "Kernel voice commands: received to handled.", "seconds");
  // Histogram buckets in this format are cumulative: counts of 3, 2 and 1 are written as 3, 5 and
  // 6.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < TLatencyHistogram::kBuckets; ++i) {
    cumulative += v.commandLatency.counts[i];
    char le[32];
    // Bounds are kept in microseconds and written in seconds, so 5000 becomes 0.005. A bucket past
    // the last bound takes everything slower and is labelled +Inf.
    if (i < TLatencyHistogram::kBoundsUs.size())
      std::snprintf(le, sizeof le, "%g", static_cast<double>(TLatencyHistogram::kBoundsUs[i]) / 1e6);
    else
      std::snprintf(le, sizeof le, "+Inf");
    m.Sample("command_latency_seconds_bucket", L("le", le), static_cast<double>(cumulative));
  }
  m.Sample("command_latency_seconds_sum", "", static_cast<double>(v.commandLatency.sumUs) / 1e6);
  // Taken from the same running sum as the buckets, so the count equals the last bucket, as the
  // format requires.
  m.Sample("command_latency_seconds_count", "", static_cast<double>(cumulative));

  m.Family("admin_bytes", "counter", "Bytes on the administrator's data connections.", "bytes");
  m.Sample("admin_bytes_total", L("direction", "in"), static_cast<double>(s.adminBytesIn));
  m.Sample("admin_bytes_total", L("direction", "out"), static_cast<double>(s.adminBytesOut));

  m.Family("mails", "counter", "Mails sent through each alias, by outcome.");
  for (const auto& a : s.mailAliases) {
    m.Sample("mails_total", L("alias", a.alias) + ',' + L("outcome", "sent"), static_cast<double>(a.sent));
    m.Sample("mails_total", L("alias", a.alias) + ',' + L("outcome", "failed"), static_cast<double>(a.failed));
  }
  m.Family("mailbox_checks", "counter", "Checks of each mailbox.");
  for (const auto& b : s.mailboxes)
    m.Sample("mailbox_checks_total", L("mailbox", b.alias), static_cast<double>(b.checks));
  m.Family("mailbox_held", "gauge", "Mails held for the kernels per mailbox.");
  // A second walk over the mailboxes, since these samples belong to another family than the checks
  // above.
  for (const auto& b : s.mailboxes) m.Sample("mailbox_held", L("mailbox", b.alias), static_cast<double>(b.held));

  m.Family("http_held", "gauge", "HTTP requests held for a kernel per agent.");
  for (const auto& h : s.httpAgents) m.Sample("http_held", L("agent", h.alias), static_cast<double>(h.held));
  m.Family("http_requests", "counter", "Held HTTP requests ended, per agent and outcome.");
  for (const auto& h : s.httpAgents) {
    // The shared start of the four label sets; the trailing comma lets the outcome follow
    // directly.
    const std::string a = L("agent", h.alias) + ',';
    m.Sample("http_requests_total", a + L("outcome", "accepted"), static_cast<double>(h.accepted));
    m.Sample("http_requests_total", a + L("outcome", "rejected"), static_cast<double>(h.rejected));
    m.Sample("http_requests_total", a + L("outcome", "timed_out"), static_cast<double>(h.timedOut));
    m.Sample("http_requests_total", a + L("outcome", "dropped"), static_cast<double>(h.dropped));
  }

  m.Family("icq_online", "gauge", "ICQ agents logged in (1) or not (0).");
  for (const auto& a : s.icqAgents) m.Sample("icq_online", L("agent", a.alias), a.online ? 1 : 0);

  // Mailboxes and ICQ numbers are each served by one of the servers sharing the store.
  const auto leases = [&](const auto& each) {
    // Calls `each` with the labels and lease of every mailbox, then of every ICQ agent. The kind
    // label keeps a mailbox and an agent with the same alias apart.
    for (const auto& b : s.mailboxes) each(L("kind", "mail") + ',' + L("alias", b.alias), b.lease);
    for (const auto& a : s.icqAgents) each(L("kind", "icq") + ',' + L("alias", a.alias), a.lease);
  };
  m.Family("alias_lease_held", "gauge", "Aliases this server serves (1) or leaves to another server (0).");
  leases([&](const std::string& labels, const TLeaseStatus& l) { m.Sample("alias_lease_held", labels, l.held ? 1 : 0); });
  // An info metric carries its content in labels: the value is always 1 and the name of the holder
  // is a label.
  m.Family("alias_lease_holder", "info", "The server that serves each alias, where known.");
  leases([&](const std::string& labels, const TLeaseStatus& l) {
    // An alias with an unknown holder gets no line here, but it still appears in alias_lease_held.
    if (!l.holder.empty()) m.Sample("alias_lease_holder_info", labels + ',' + L("holder", l.holder), 1);
  });
  return m.Done();
}

// Adds up the per-driver, per-mailbox and per-agent figures. Plays and recordings are totals since
// the start; the other numbers describe the moment of the snapshot.
std::string StatusLine(const TServerStatus& s) {
  size_t channels = 0, busy = 0;
  for (const auto& d : s.drivers)
    for (const auto& c : d.channels) {
      ++channels;
      // Counted as in OpenMetricsText, so both forms agree on the busy channels of one snapshot.
      busy += (c.playBusy || c.recordBusy) ? 1 : 0;
    }
  size_t mailsHeld = 0, httpHeld = 0, icqOnline = 0;
  for (const auto& b : s.mailboxes) mailsHeld += b.held;
  for (const auto& h : s.httpAgents) httpHeld += h.held;
  for (const auto& a : s.icqAgents) icqOnline += a.online ? 1 : 0;
  char buf[256];
  // The line holds fixed words and numbers only, no aliases, so nothing needs escaping; snprintf
  // would cut a longer text to fit the buffer.
  std::snprintf(buf, sizeof buf,
                "Running: %zu kernels, %zu/%zu channels busy, %llu plays, %llu recordings, %zu mails held, "
                "%zu HTTP requests held, ICQ %zu/%zu online",
                s.kernels.size(), busy, channels, static_cast<unsigned long long>(s.voice.playsStarted),
                static_cast<unsigned long long>(s.voice.recordsStarted), mailsHeld, httpHeld, icqOnline,
                s.icqAgents.size());
  return buf;
}

}  // namespace fsrv

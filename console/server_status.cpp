/*
 * Renders a TServerStatus as metrics text for a scraper or as one line for the service manager.
 * MetricsText walks the snapshot family by family, and TMetricsText writes each family's head and
 * samples in the chosen format, gathering them in one string that Done hands over.
 * MetricsFormatFor picks that format from the Accept header, and MetricsContentType gives the
 * matching type. The functions work only on their arguments and keep no state between calls.
 */
#include "console/server_status.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fsrv {

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string Label(const std::string& v) {
  // Without the escapes, a quote in an alias would end the label value early and a line feed would
  // split the sample in two.
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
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

// Builds the text in call order: Family must come before its samples, and those must follow
// together, since both formats want a family's lines in one group. Done comes last.
class TMetricsText {
 public:
  explicit TMetricsText(TMetricsFormat format) : open_(format == TMetricsFormat::OpenMetrics) {}

  // `name` is the family's name: a counter's samples add "_total". The older
  // format knows neither info nor units, and names a counter by its samples.
  void Family(const char* name, const char* type, const char* help, const char* unit = nullptr) {
    // The counter "plays_started" is headed fileserver_plays_started in OpenMetrics but
    // fileserver_plays_started_total in the older format. The samples carry the suffix in both, so
    // callers put "_total" or "_info" into the sample name themselves.
    std::string family = std::string("fileserver_") + name;
    std::string kind = type;
    if (!open_) {
      if (kind == "counter") family += "_total";
      if (kind == "info") {
        family += "_info";
        kind = "gauge";
      }
      Line("HELP", family, help);
      Line("TYPE", family, kind);
      return;
    }
    Line("TYPE", family, kind);
    if (unit) Line("UNIT", family, unit);
    Line("HELP", family, help);
  }
  // `labels` is the inside of the braces, already escaped, or empty.
  void Sample(const std::string& name, const std::string& labels, double value) {
    out_ += "fileserver_";
    out_ += name;
    if (!labels.empty()) out_ += '{' + labels + '}';
    char buf[64];
    // Whole numbers below 1e15 are printed in full, because nine significant digits would round
    // them: 1712345678 would become 1.71234568e+09. Fractions such as 0.0125 take the other
    // branch.
    if (value == static_cast<double>(static_cast<uint64_t>(value)) && value < 1e15)
      std::snprintf(buf, sizeof buf, " %llu\n", static_cast<unsigned long long>(value));
    else
      std::snprintf(buf, sizeof buf, " %.9g\n", value);
    out_ += buf;
  }
  // Moves the text out, so the object has nothing useful left afterwards. The "# EOF" line is
  // required at the end of OpenMetrics and is left out of the older format.
  std::string Done() { return open_ ? std::move(out_) + "# EOF\n" : std::move(out_); }

 private:
  void Line(const char* what, const std::string& family, const std::string& text) {
    out_ += "# ";
    out_ += what;
    out_ += ' ';
    out_ += family;
    out_ += ' ';
    out_ += text;
    out_ += '\n';
  }

  const bool open_;
  std::string out_;
};

// Makes one key="value" pair and escapes the value, so callers pass raw text and join the pairs
// with commas. Escaping a value beforehand would double its backslashes.
std::string L(const char* key, const std::string& value) { return std::string(key) + "=\"" + Label(value) + '"'; }

}  // namespace

std::string MetricsText(const TServerStatus& s, TMetricsFormat format) {
  TMetricsText m(format);
  m.Family("start_time_seconds", "gauge", "When the server started (Unix time).", "seconds");
  m.Sample("start_time_seconds", "", static_cast<double>(s.startedAt));

  m.Family("kernels_connected", "gauge", "Kernels connected now.");
  m.Sample("kernels_connected", "", static_cast<double>(s.kernels.size()));

  m.Family("channels", "gauge", "Channels per driver slot and state.");
  for (const auto& d : s.drivers) {
    size_t busy = 0;
    // A channel that plays and records at once counts as one busy channel, so busy and free add up
    // to the slot's channels: 8 channels with 3 in use give 3 and 5.
    for (const auto& c : d.channels) busy += (c.playBusy || c.recordBusy) ? 1 : 0;
    const std::string slot = L("driver", std::to_string(d.segId));
    m.Sample("channels", slot + ',' + L("state", "busy"), static_cast<double>(busy));
    m.Sample("channels", slot + ',' + L("state", "free"), static_cast<double>(d.channels.size() - busy));
  }

  const TVoiceCounters& v = s.voice;
  // Plays and recordings: started, and ended by outcome.
  const auto startedEnded = [&](const std::string& name, const char* started, const char* ended, uint64_t n,
                                uint64_t ok, uint64_t failed, uint64_t stopped) {
    // Writes two counter families from one base name: "plays" gives plays_started and plays_ended,
    // the latter with one sample per outcome. The pointers from c_str() last only for the call,
    // which is enough as Family copies the text.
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
  // The snapshot counts each bucket by itself, while the format wants each bucket to include all
  // the lower ones: counts 3, 2, 1 are written as 3, 5, 6.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < TLatencyHistogram::kBuckets; ++i) {
    cumulative += v.commandLatency.counts[i];
    char le[32];
    // Bounds are kept in microseconds and written in seconds, so 5000 becomes "0.005". An index
    // past the last bound is the overflow bucket, "+Inf".
    if (i < TLatencyHistogram::kBoundsUs.size())
      std::snprintf(le, sizeof le, "%g", static_cast<double>(TLatencyHistogram::kBoundsUs[i]) / 1e6);
    else
      std::snprintf(le, sizeof le, "+Inf");
    m.Sample("command_latency_seconds_bucket", L("le", le), static_cast<double>(cumulative));
  }
  m.Sample("command_latency_seconds_sum", "", static_cast<double>(v.commandLatency.sumUs) / 1e6);
  // Taken from the running total rather than a separate counter, so it equals the "+Inf" bucket,
  // as the format demands.
  m.Sample("command_latency_seconds_count", "", static_cast<double>(cumulative));

  m.Family("admin_bytes", "counter", "Bytes on the administrator's data connections.", "bytes");
  m.Sample("admin_bytes_total", L("direction", "in"), static_cast<double>(s.adminBytesIn));
  m.Sample("admin_bytes_total", L("direction", "out"), static_cast<double>(s.adminBytesOut));

  m.Family("mails", "counter", "Mails sent through each alias, by outcome.");
  for (const auto& a : s.mailAliases) {
    // The alias and the outcome together identify a sample; a family may not repeat the same set
    // of labels.
    m.Sample("mails_total", L("alias", a.alias) + ',' + L("outcome", "sent"), static_cast<double>(a.sent));
    m.Sample("mails_total", L("alias", a.alias) + ',' + L("outcome", "failed"), static_cast<double>(a.failed));
  }
  m.Family("mailbox_checks", "counter", "Checks of each mailbox.");
  for (const auto& b : s.mailboxes)
    m.Sample("mailbox_checks_total", L("mailbox", b.alias), static_cast<double>(b.checks));
  m.Family("mailbox_held", "gauge", "Mails held for the kernels per mailbox.");
  for (const auto& b : s.mailboxes) m.Sample("mailbox_held", L("mailbox", b.alias), static_cast<double>(b.held));

  m.Family("http_held", "gauge", "HTTP requests held for a kernel per agent.");
  for (const auto& h : s.httpAgents) m.Sample("http_held", L("agent", h.alias), static_cast<double>(h.held));
  m.Family("http_requests", "counter", "Held HTTP requests ended, per agent and outcome.");
  for (const auto& h : s.httpAgents) {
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
    // The kind label keeps a mailbox and an ICQ agent with the same alias apart. The walk is a
    // lambda because two families need it, and each must be written whole before the next begins.
    for (const auto& b : s.mailboxes) each(L("kind", "mail") + ',' + L("alias", b.alias), b.lease);
    for (const auto& a : s.icqAgents) each(L("kind", "icq") + ',' + L("alias", a.alias), a.lease);
  };
  m.Family("alias_lease_held", "gauge", "Aliases this server serves (1) or leaves to another server (0).");
  leases([&](const std::string& labels, const TLeaseStatus& l) { m.Sample("alias_lease_held", labels, l.held ? 1 : 0); });
  m.Family("alias_lease_holder", "info", "The server that serves each alias, where known.");
  leases([&](const std::string& labels, const TLeaseStatus& l) {
    // An unknown holder gets no sample rather than an empty label. The value is a constant 1; what
    // the sample tells is in its labels.
    if (!l.holder.empty()) m.Sample("alias_lease_holder_info", labels + ',' + L("holder", l.holder), 1);
  });
  return m.Done();
}

namespace {

// One media range of an Accept header: its type and its q (1 when absent).
struct TMediaRange {
  std::string type;
  double q = 1;
};

std::string Trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string out(v);
  // Lower case lets media types and the "q" parameter be compared without regard to case, as HTTP
  // asks.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<TMediaRange> MediaRanges(std::string_view accept) {
  std::vector<TMediaRange> out;
  while (!accept.empty()) {
    const size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    // After the last comma the rest is set to empty, which ends the loop.
    accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);
    TMediaRange r;
    size_t semi = range.find(';');
    r.type = Trimmed(range.substr(0, semi));
    while (semi != std::string_view::npos) {
      range = range.substr(semi + 1);
      semi = range.find(';');
      // An owned string, as strtod needs the terminating zero that a view into the header does not
      // have.
      const std::string param = Trimmed(range.substr(0, semi));
      if (param.rfind("q=", 0) == 0) {
        char* end = nullptr;
        const double q = std::strtod(param.c_str() + 2, &end);
        // When strtod reads no number, the end pointer has not moved and q stays at its default of
        // 1.
        if (end != param.c_str() + 2) r.q = q;
      }
    }
    // Empty parts, as in "a,,b", are skipped.
    if (!r.type.empty()) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

TMetricsFormat MetricsFormatFor(const std::string& accept) {
  double open = 0, text = 0;
  for (const TMediaRange& r : MediaRanges(accept)) {
    if (r.type == "application/openmetrics-text") open = std::max(open, r.q);
    else if (r.type == "text/plain" || r.type == "text/*" || r.type == "*/*") text = std::max(text, r.q);
  }
  // With OpenMetrics at 0.5 and text/plain at 0.9 the older text wins; at equal weights
  // OpenMetrics does. An empty header leaves both at 0, and the test for more than 0 then picks
  // the older text, as it does for OpenMetrics refused with q=0.
  return open > 0 && open >= text ? TMetricsFormat::OpenMetrics : TMetricsFormat::Prometheus;
}

const char* MetricsContentType(TMetricsFormat format) {
  return format == TMetricsFormat::OpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                               : "text/plain; version=0.0.4; charset=utf-8";
}

std::string StatusLine(const TServerStatus& s) {
  size_t channels = 0, busy = 0;
  // Counts as MetricsText does: a channel is busy once, whether it plays, records or both.
  for (const auto& d : s.drivers)
    for (const auto& c : d.channels) {
      ++channels;
      busy += (c.playBusy || c.recordBusy) ? 1 : 0;
    }
  size_t mailsHeld = 0, httpHeld = 0, icqOnline = 0;
  for (const auto& b : s.mailboxes) mailsHeld += b.held;
  for (const auto& h : s.httpAgents) httpHeld += h.held;
  for (const auto& a : s.icqAgents) icqOnline += a.online ? 1 : 0;
  char buf[256];
  // snprintf cuts the line at the buffer's size rather than writing past it.
  std::snprintf(buf, sizeof buf,
                "Running: %zu kernels, %zu/%zu channels busy, %llu plays, %llu recordings, %zu mails held, "
                "%zu HTTP requests held, ICQ %zu/%zu online",
                s.kernels.size(), busy, channels, static_cast<unsigned long long>(s.voice.playsStarted),
                static_cast<unsigned long long>(s.voice.recordsStarted), mailsHeld, httpHeld, icqOnline,
                s.icqAgents.size());
  return buf;
}

}  // namespace fsrv

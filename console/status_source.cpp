/*
 * Gathers a TServerStatus from the running managers on each call to Snapshot. Each Add function
 * reads one part and appends to the same snapshot, converting names to UTF-8 on the way. A part
 * that is not set is skipped and leaves its fields at their defaults, so readers see empty lists
 * and zeros. Nothing is cached but the version and the start time.
 */
#include "console/status_source.h"

#include <chrono>
#include <utility>

#include "admin/admin_manager.h"
#include "http/http_agent_lists.h"
#include "http/http_gateway.h"
#include "http/http_server_agent.h"
#include "icq/icq_agent.h"
#include "icq/icq_gateway.h"
#include "kernel/kernel_connection_manager.h"
#include "mail/mail_agent.h"
#include "mail/mail_box.h"
#include "mail/mail_gateway.h"
#include "platform/code_page.h"

namespace fsrv {

namespace {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Names come from the configuration in the server's code page; the status
// speaks UTF-8.
std::string Utf8(const std::string& text) { return platform::Win1251ToUtf8(text); }

void AddKernelSide(const TCpuManager& k, TServerStatus& s) {
  for (const auto& p : k.Kernels()) s.kernels.push_back({p.client, p.address, p.port});
  // The configured slots come first, so a slot without channels is still listed; the channels are
  // then sorted into these entries by segId.
  for (const auto& [slot, library] : k.DriverLibraries()) {
    TDriverStatus d;
    try {
      d.segId = std::stoi(slot);
    } catch (const std::exception&) {
      continue;  // not a slot number: the pool loaded nothing for it either
    }
    d.library = Utf8(library);
    s.drivers.push_back(std::move(d));
  }
  for (const TChannelState& c : k.Channels()) {
    // Looked up anew for each channel, because push_back may move the vector's elements and leave
    // an older pointer dangling.
    TDriverStatus* d = nullptr;
    for (auto& x : s.drivers)
      if (x.segId == c.segId) d = &x;
    if (!d) {
      // Channels of a slot missing from the libraries are kept, under a new entry whose library
      // stays empty.
      s.drivers.push_back({});
      d = &s.drivers.back();
      d->segId = c.segId;
    }
    d->channels.push_back({c.resId, c.playBusy, c.recordBusy, c.waiting});
  }
  const TVoiceStats& v = k.VoiceStats();
  // The counters are read one after another while the server runs, so they may be a moment apart
  // from each other.
  s.voice.playsStarted = v.playsStarted.Get();
  s.voice.playsOk = v.playsOk.Get();
  s.voice.playsFailed = v.playsFailed.Get();
  s.voice.playsStopped = v.playsStopped.Get();
  s.voice.recordsStarted = v.recordsStarted.Get();
  s.voice.recordsOk = v.recordsOk.Get();
  s.voice.recordsFailed = v.recordsFailed.Get();
  s.voice.recordsStopped = v.recordsStopped.Get();
  s.voice.commandLatency = v.commandLatency.Get();
}

void AddMail(const TMailGateway& g, TServerStatus& s) {
  const TMailLists& lists = g.Lists();
  if (lists.mail)
    for (size_t i = 0; i < lists.mail->Count(); ++i) {
      const TMailAgent& a = lists.mail->Agent(i);
      s.mailAliases.push_back({Utf8(a.AliasName()), a.Sent(), a.Failed()});
    }
  if (lists.boxes)
    for (const auto& box : lists.boxes->Boxes()) {
      // One call for all the figures, so checks, result and held mails come from the same reading.
      const TMailBox::TStats st = box->Stats();
      TMailboxStatus m;
      m.alias = Utf8(box->AliasName());
      // Any box that is not a TPOP3MailBox is reported as IMAP4; a further kind of mailbox would
      // need its own case here.
      m.kind = dynamic_cast<const TPOP3MailBox*>(box.get()) ? "POP3" : "IMAP4";
      m.lastCheck = st.lastCheckAt;
      m.lastResult = st.lastResult;
      m.checks = st.checks;
      m.held = st.held;
      m.lease = {Utf8(box->LeaseHolder()), box->LeaseHeld()};
      s.mailboxes.push_back(std::move(m));
    }
}

void AddHttp(const THTTPGateway& g, TServerStatus& s) {
  if (!g.Servers()) return;
  for (const auto& a : g.Servers()->Agents()) {
    const THTTPServerStats& st = a->Stats();
    THTTPAgentStatus h;
    h.alias = Utf8(a->Alias());
    h.port = a->Port();
    const int64_t held = st.held.load(std::memory_order_relaxed);
    // The signed count is held at zero or above, since -1 cast to size_t would show as an enormous
    // number of requests.
    h.held = held > 0 ? static_cast<size_t>(held) : 0;
    h.accepted = st.accepted.Get();
    h.rejected = st.rejected.Get();
    h.timedOut = st.timedOut.Get();
    h.dropped = st.dropped.Get();
    s.httpAgents.push_back(std::move(h));
  }
}

void AddIcq(const TICQGateway& g, TServerStatus& s) {
  TICQAgentList& list = g.Agents();
  for (size_t i = 0; i < list.Count(); ++i) {
    const TICQAgent& a = list.Agent(i);
    // The values follow the field order of TICQAgentStatus, with the inner braces filling its
    // lease; reordering that struct means changing this line too.
    s.icqAgents.push_back(
        {Utf8(a.Alias()), std::to_string(a.Config().uin), a.LoggedIn(), {Utf8(a.LeaseHolder()), a.LeaseHeld()}});
  }
}

}  // namespace

// The start time is when this object is made, so it should be created as the server starts.
TManagersStatusSource::TManagersStatusSource(std::string version, TParts parts)
    : version_(std::move(version)), startedAt_(UnixNow()), parts_(parts) {}

TServerStatus TManagersStatusSource::Snapshot() const {
  TServerStatus s;
  s.version = version_;
  s.startedAt = startedAt_;
  if (parts_.kernels) AddKernelSide(*parts_.kernels, s);
  if (parts_.admin) {
    s.adminBytesIn = parts_.admin->DataBytesIn();
    s.adminBytesOut = parts_.admin->DataBytesOut();
  }
  if (parts_.mail) AddMail(*parts_.mail, s);
  if (parts_.http) AddHttp(*parts_.http, s);
  if (parts_.icq) AddIcq(*parts_.icq, s);
  return s;
}

}  // namespace fsrv

/*
 * Builds the client and server agents from the configuration, looks them up by alias and passes
 * kernel commands on to client agents. Agents borrow the announcer or the holder of their list, so
 * teardown ends the agents before what they borrow.
 */
#include "http/http_agent_lists.h"

#include <algorithm>

#include "common/error.h"
#include "log/log.h"
#include "platform/ini.h"
#include "platform/text.h"

namespace fsrv {

namespace {

template <class Agent>
std::string AliasesOf(const std::vector<std::unique_ptr<Agent>>& agents) {
  std::string s;
  for (const auto& a : agents) {
    if (!s.empty()) s += ',';
    s += a->Alias();
  }
  return s;
}

template <class Agent>
Agent* FindAlias(const std::vector<std::unique_ptr<Agent>>& agents, const std::string& alias) {
  // The first match in list order wins.
  for (const auto& a : agents)
    if (platform::SameText(a->Alias(), alias)) return a.get();
  return nullptr;
}

}  // namespace


THTTPClientAgentList::THTTPClientAgentList(const std::string& configPath, TFileManager& files) : files_(files) {
  for (auto& c : ReadClientConfigs(configPath)) agents_.push_back(std::make_unique<THTTPClientAgent>(std::move(c), files_, announcer_));
}

// Ends the agents one by one in list order, while announcer_ still exists.
THTTPClientAgentList::~THTTPClientAgentList() {
  while (!agents_.empty()) agents_.erase(agents_.begin());
}

std::string THTTPClientAgentList::AliasNames() const { return AliasesOf(agents_); }

THTTPClientAgent* THTTPClientAgentList::Find(const std::string& alias) const { return FindAlias(agents_, alias); }

// True means only that the task is queued, not that it succeeded; an unknown alias queues nothing.
bool THTTPClientAgentList::QueueInformation(const TKeyValueList& command) {
  THTTPClientAgent* a = Find(command.Value("Alias"));
  if (!a) return false;
  a->Queue(ctInformation, command);
  return true;
}

bool THTTPClientAgentList::QueueSend(const TKeyValueList& command) {
  THTTPClientAgent* a = Find(command.Value("Alias"));
  if (!a) return false;
  a->Queue(ctSend, command);
  return true;
}

THTTPServerAgentList::THTTPServerAgentList(const std::string& configPath, TFileManager& files) : files_(files) {
  try {
    for (const auto& c : ReadServerConfigs(configPath))
      agents_.push_back(std::make_unique<THTTPServerAgent>(c, holder_, files_));
  } catch (...) {
    // A constructor that throws gets no destructor call, so the agents already built are stopped
    // here.
    Shutdown();
    throw;
  }
}

THTTPServerAgentList::~THTTPServerAgentList() {
  Shutdown();
  agents_.clear();
  holder_.Clear();
}


// Held requests are released before the listeners stop. The destructor calls this again after an
// explicit Shutdown, so both steps must bear repeating.
void THTTPServerAgentList::Shutdown() {
  holder_.ReleaseAll();
  for (auto& a : agents_) a->Stop();
}

std::string THTTPServerAgentList::AliasNames() const { return AliasesOf(agents_); }

THTTPServerAgent* THTTPServerAgentList::Find(const std::string& alias) const { return FindAlias(agents_, alias); }

}  // namespace fsrv

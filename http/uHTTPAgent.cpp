/*
 * Binds each alias list to its file manager by reference, so the manager must outlive both lists.
 */
#include "http/uHTTPAgent.h"

namespace fsrv {

THTTPClientAgentList::THTTPClientAgentList(const std::string&, TFileManager& files) : files_(files) {}
THTTPClientAgentList::~THTTPClientAgentList() = default;

THTTPServerAgentList::THTTPServerAgentList(const std::string&, TFileManager& files) : files_(files) {}
THTTPServerAgentList::~THTTPServerAgentList() = default;

}  // namespace fsrv

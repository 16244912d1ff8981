#include "icq/uICQAgent.h"

namespace fsrv {

TICQAgentList::TICQAgentList(const std::string&, TFileManager& files) : files_(files) {}
TICQAgentList::~TICQAgentList() = default;

}  // namespace fsrv

/*
 * Stores the file manager by reference, so it must outlive the list.
 */
#include "mail/uMailAgent.h"

namespace fsrv {

TMailAgentList::TMailAgentList(const std::string&, TFileManager& files) : files_(files) {}
TMailAgentList::~TMailAgentList() = default;

}  // namespace fsrv

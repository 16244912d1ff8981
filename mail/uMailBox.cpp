/*
 * Stores the file manager by reference, so it must outlive the list.
 */
#include "mail/uMailBox.h"

namespace fsrv {

TMailBoxList::TMailBoxList(const std::string&, TFileManager& files) : files_(files) {}
TMailBoxList::~TMailBoxList() = default;

}  // namespace fsrv

// The parts of POP3 and IMAP4 server answers the mailboxes read: message
// counts and deletion flags. Pure; numbers past 32 bits count as absent.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace fsrv {

// Which of messages 1..count carry \Deleted, from the "* SEARCH" lines of
// the answer to SEARCH DELETED.
std::vector<bool> ParseDeletedFlags(const std::string& answer, int32_t count);
// The count of the last "* n EXISTS" line; -1 when there is none.
int32_t ParseExists(const std::string& lines);
// The message count of the last "+OK n size" line; -1 when there is none.
int32_t ParseStat(const std::string& lines);

}  // namespace fsrv

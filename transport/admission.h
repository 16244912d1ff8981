// The admission settings of a listening point, read from its section of the
// configuration: Allow= (addresses and CIDR ranges; empty admits everyone)
// and MaxConnections= (0 = no limit).
#pragma once
#include <functional>
#include <string>

#include "transport/tpkt_server.h"

namespace fsrv {

namespace platform {
class TIniFile;
}

// Refusals are handed to `log` as "<point>ClientRefused: <address>:<port> ...",
// once per address a minute. Raises ETPKTServerError for an Allow= item that
// is no address or range.
TTPKTServer::Admission ReadAdmission(const platform::TIniFile& ini, const std::string& section,
                                     const std::string& point, int32_t defaultMaxConnections,
                                     std::function<void(const std::string&)> log);

}  // namespace fsrv

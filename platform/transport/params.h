// The parameter text of a listening point: "<ip>[,NOTPKT=YES]".
#pragma once
#include <optional>
#include <string>

namespace fsrv::tpkt {

struct PointParams {
  std::string ip;       // empty: every local address
  bool noTpkt = false;  // unframed stream
};

// Parses the text; options other than NOTPKT are ignored, case does not
// matter. Returns nothing when the address is not a valid IPv4 or IPv6
// literal (brackets around IPv6 allowed).
std::optional<PointParams> ParseParams(const std::string& text);

}  // namespace fsrv::tpkt

#include "console/server_status.h"

namespace fsrv {

std::string OpenMetricsText(const TServerStatus&) { return "# EOF\n"; }

std::string StatusLine(const TServerStatus& s) {
  return "kernels " + std::to_string(s.kernels.size());
}

}  // namespace fsrv

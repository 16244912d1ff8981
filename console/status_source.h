// TManagersStatusSource: the status snapshot taken from the running managers.
//
// Lifetime: borrows the managers, which outlive it (the shell destroys the
// console and this source before them). Any pointer may be null when that
// part does not run. Threading: Snapshot from any thread.
#pragma once
#include <cstdint>

#include "console/server_status.h"

namespace fsrv {

class TCpuManager;
class TAdminManager;
class TMailGateway;
class THTTPGateway;
class TICQGateway;

class TManagersStatusSource : public TStatusSource {
 public:
  struct TParts {
    TCpuManager* kernels = nullptr;
    TAdminManager* admin = nullptr;
    TMailGateway* mail = nullptr;
    THTTPGateway* http = nullptr;
    TICQGateway* icq = nullptr;
  };
  TManagersStatusSource(std::string version, TParts parts);
  TServerStatus Snapshot() const override;

 private:
  const std::string version_;
  const int64_t startedAt_;
  const TParts parts_;
};

}  // namespace fsrv

#include "console/status_source.h"

#include <chrono>
#include <utility>

namespace fsrv {

TManagersStatusSource::TManagersStatusSource(std::string version, TParts parts)
    : version_(std::move(version)),
      startedAt_(std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count()),
      parts_(parts) {}

TServerStatus TManagersStatusSource::Snapshot() const {
  TServerStatus s;
  s.version = version_;
  s.startedAt = startedAt_;
  return s;
}

}  // namespace fsrv

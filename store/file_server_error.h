// EFileServerError: what the store throws, with the system's text.
#pragma once
#include "common/error.h"

namespace fsrv {

class EFileServerError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace fsrv

// Every line of the administration subsystem goes to the tagged "Admin" log.
#pragma once
#include <string>

#include "log/log.h"

namespace fsrv::admin {

inline void Log(const std::string& text) { LogWriteTagged(text, "Admin"); }

}  // namespace fsrv::admin

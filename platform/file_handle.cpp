/*
 * Closes the descriptor after clearing the field, so it is closed once.
 */
#include "platform/file_handle.h"

#include <unistd.h>

namespace fsrv::platform {

bool TFileHandle::Close() {
  if (fd_ < 0) return true;
  return ::close(std::exchange(fd_, -1)) == 0;
}

}  // namespace fsrv::platform

/*
 * Runs g_mime_init exactly once; concurrent callers wait until it finishes.
 */
#include "mail/gmime_library.h"

#include <mutex>

namespace fsrv {

void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace fsrv

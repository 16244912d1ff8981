/*
 * Caps glibc's malloc arenas through mallopt, raising limits below one to one.
 */
#include "platform/malloc_arenas.h"

#include <malloc.h>

#include <cstdlib>

namespace fsrv::platform {

int BoundMallocArenas(int arenas) {
  if (const char* e = std::getenv("MALLOC_ARENA_MAX"); e && *e) return 0;
  if (arenas < 1) arenas = 1;
  // Zero also reports a refused mallopt.
  return mallopt(M_ARENA_MAX, arenas) == 1 ? arenas : 0;
}

}  // namespace fsrv::platform

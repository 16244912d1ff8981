#pragma once

namespace fsrv::platform {
// glibc gives a thread that finds the arenas busy an arena of its own, up to
// eight per core, and keeps them for the life of the process. Transfer and
// connection threads come and go, so memory freed in one arena is not reused
// by the next thread and the resident size creeps up. Caps the arenas of the
// whole process at `arenas`, unless the environment's MALLOC_ARENA_MAX already
// chose for it. Call once at start, before any thread is made. Returns the
// cap in force (0 when the environment's value was kept).
int BoundMallocArenas(int arenas);
}  // namespace fsrv::platform

/* The sync trace: a shared library that, linked into a test or preloaded
 * into the server (LD_PRELOAD, settings from FS_SYNC_TRACE=<file>,
 * FS_SYNC_ROOT=<folder>, FS_SYNC_KILL_BEFORE=<n>, FS_SYNC_KILL_AFTER=<n>),
 * records each call that writes, flushes or names a file below the root:
 *
 *   <n> create <path>                  open with O_CREAT, or an unnamed
 *                                      file's first name (linkat)
 *   <n> write <ino> <path>             write or pwrite to a regular file
 *   <n> sync <ino> <size> <mtime> <path>   fsync or fdatasync of a file
 *   <n> dsync <path>                   fsync of a folder
 *   <n> pub <ino> <size> <mtime> <from> <to>   rename, renameat2 or link
 *   <n> unlink <path>
 *
 * one line each, appended once the call returned, so a line read by another
 * thread or process names a call that has completed. Call <n> (from 1) may
 * kill the process with SIGKILL just before or just after it runs. Threads
 * may trace at once. */
#ifndef FS_TESTS_SYNC_TRACE_H
#define FS_TESTS_SYNC_TRACE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Starts tracing below `root` into `traceFile` (truncated); a kill number of
 * 0 kills nothing. Start and stop while no other thread makes a traced call
 * (the root's name is read without a lock). */
void fs_sync_trace_start(const char* root, const char* traceFile, long killBefore, long killAfter);
void fs_sync_trace_stop(void);
/* Calls traced since the start. */
long fs_sync_trace_count(void);

#ifdef __cplusplus
}
#endif

#endif

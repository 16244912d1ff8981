/*
 * Stands in for the libc calls that create, write, flush, rename, link or unlink files, and logs
 * those that touch names below one root folder. A wrapper gets the next definition through REAL,
 * tells from the path or descriptor whether the root covers it, takes a number from Begin and, on
 * success, passes a line to End. The counter, trace descriptor and kill numbers share one mutex,
 * which Begin releases before the real call runs. Until a start publishes the root, calls pass
 * through unlogged.
 */
#define _GNU_SOURCE
#include "sync_trace.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The shim's state: one tracer per process. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char root[PATH_MAX];
static size_t rootLength;
static int traceFd = -1;
static long calls, killBefore, killAfter;

/* The root is read without the lock (the start holds it while it opens the
 * trace, which is traced too); its length, published after the name, is
 * read and written atomically. */
static int Tracing(void) { return __atomic_load_n(&rootLength, __ATOMIC_ACQUIRE) != 0; }

static int Below(const char* path) {
  /* Acquire pairs with the release store in the start, so a nonzero length means the bytes of root
     are visible. A null path answers 0, which linkat relies on for folders it does not resolve. */
  const size_t n = __atomic_load_n(&rootLength, __ATOMIC_ACQUIRE);
  return path && n && strncmp(path, root, n) == 0;
}

static int FdPath(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  if (n <= 0) return 0;
  out[n] = 0;
  return Below(out);
}

/* Absolute paths as the callers of interest pass them; a relative one is
 * resolved against the working folder. */
static const char* Absolute(const char* path, char* buf, size_t size) {
  /* The result is either the caller's pointer or buf, so buf must outlive it. With /tmp as the
     working folder, a/b becomes /tmp/a/b. */
  if (!path || path[0] == '/') return path;
  if (!getcwd(buf, size)) return path;
  strncat(buf, "/", size - strlen(buf) - 1);
  strncat(buf, path, size - strlen(buf) - 1);
  return buf;
}

/* The number of a traced call; kills before it when told. */
static long Begin(void) {
  pthread_mutex_lock(&lock);
  const long n = ++calls;
  const long before = killBefore;
  pthread_mutex_unlock(&lock);
  if (n == before) kill(getpid(), SIGKILL);
  return n;
}

static void End(long n, const char* format, ...) {
  char line[3 * PATH_MAX];
  int at = snprintf(line, sizeof line, "%ld ", n);
  va_list ap;
  va_start(ap, format);
  at += vsnprintf(line + at, sizeof line - (size_t)at, format, ap);
  va_end(ap);
  /* vsnprintf returns the length it wanted, not what it stored. With a buffer of 12288 bytes,
     12287 or more is cut to 12286, so a shortened line still gets its newline. */
  if (at >= (int)sizeof line - 1) at = (int)sizeof line - 2;
  line[at++] = '\n';
  pthread_mutex_lock(&lock);
  /* The raw system call goes round this file's own write, which could trace the line itself and
     wait for the lock held here. */
  if (traceFd >= 0) (void)syscall(SYS_write, traceFd, line, (size_t)at);
  const long after = killAfter;
  pthread_mutex_unlock(&lock);
  /* Comes after the line is written, so the trace names the call that killed. Wrappers skip End
     for a failed call, whose number therefore kills nothing here. */
  if (n == after) kill(getpid(), SIGKILL);
}

void fs_sync_trace_start(const char* folder, const char* traceFile, long before, long after) {
  pthread_mutex_lock(&lock);
  if (traceFd >= 0) close(traceFd);
  /* Goes through the open below. While no root is published, Created stops at FdPath and does not
     reach Begin, which would wait for the lock held here. */
  traceFd = open(traceFile, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  snprintf(root, sizeof root, "%s", folder);
  __atomic_store_n(&rootLength, strlen(root), __ATOMIC_RELEASE);
  calls = 0;
  killBefore = before;
  killAfter = after;
  pthread_mutex_unlock(&lock);
}

void fs_sync_trace_stop(void) {
  pthread_mutex_lock(&lock);
  __atomic_store_n(&rootLength, 0, __ATOMIC_RELEASE);
  if (traceFd >= 0) close(traceFd);
  traceFd = -1;
  /* The counter is left alone, so the count can still be read after the stop. */
  killBefore = killAfter = 0;
  pthread_mutex_unlock(&lock);
}

long fs_sync_trace_count(void) {
  pthread_mutex_lock(&lock);
  const long n = calls;
  pthread_mutex_unlock(&lock);
  return n;
}

/* Runs when the library is loaded, before main. Without both names set tracing stays off; atol
   turns text that does not start with a number into 0, which kills nothing. */
__attribute__((constructor)) static void FromEnvironment(void) {
  const char* file = getenv("FS_SYNC_TRACE");
  const char* folder = getenv("FS_SYNC_ROOT");
  if (!file || !folder) return;
  const char* before = getenv("FS_SYNC_KILL_BEFORE");
  const char* after = getenv("FS_SYNC_KILL_AFTER");
  fs_sync_trace_start(folder, file, before ? atol(before) : 0, after ? atol(after) : 0);
}

/* real_<name>: the next definition of `name`, looked up at its first use;
 * threads may meet that first use together, so the pointer kept for later
 * calls is read and written atomically. */
#define REAL(name)                                                                 \
  static __typeof__(name)* next_##name;                                            \
  __typeof__(name)* real_##name = __atomic_load_n(&next_##name, __ATOMIC_ACQUIRE); \
  if (!real_##name) {                                                              \
    real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name);                      \
    __atomic_store_n(&next_##name, real_##name, __ATOMIC_RELEASE);                 \
  }

static void Sync(int fd, int (*real)(int), int* rc) {
  char path[PATH_MAX];
  struct stat st;
  /* Size and time are read before the flush, so data another thread writes meanwhile is not
     reported as flushed. A time of 12 s and 5 ns is logged as 12000000005. */
  if (!FdPath(fd, path, sizeof path) || fstat(fd, &st) != 0) {
    *rc = real(fd);
    return;
  }
  const long n = Begin();
  *rc = real(fd);
  /* A failed flush has used up its number but leaves no line, so the trace may skip numbers. */
  if (*rc != 0) return;
  if (S_ISDIR(st.st_mode))
    End(n, "dsync %s", path);
  else
    End(n, "sync %lu %lld %lld %s", (unsigned long)st.st_ino, (long long)st.st_size,
        (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, path);
}

int fsync(int fd) {
  REAL(fsync);
  int rc;
  Sync(fd, real_fsync, &rc);
  return rc;
}

int fdatasync(int fd) {
  REAL(fdatasync);
  int rc;
  Sync(fd, real_fdatasync, &rc);
  return rc;
}

static int Publish(const char* from, const char* to, int (*call)(const char*, const char*, void*), void* arg) {
  char a[PATH_MAX], b[PATH_MAX];
  from = Absolute(from, a, sizeof a);
  to = Absolute(to, b, sizeof b);
  struct stat st;
  /* The target alone decides on tracing; the source may lie elsewhere. lstat must come first,
     since a rename takes the old name away; if it fails, the real call still runs and reports its
     own error. */
  if (!Below(to) || lstat(from, &st) != 0) return call(from, to, arg);
  const long n = Begin();
  const int rc = call(from, to, arg);
  if (rc == 0)
    End(n, "pub %lu %lld %lld %s %s", (unsigned long)st.st_ino, (long long)st.st_size,
        (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, from, to);
  return rc;
}

static int CallRename(const char* from, const char* to, void* flags) {
  REAL(renameat2);
  return real_renameat2(AT_FDCWD, from, AT_FDCWD, to, *(unsigned*)flags);
}

static int CallLink(const char* from, const char* to, void* unused) {
  (void)unused;
  REAL(link);
  return real_link(from, to);
}

int rename(const char* from, const char* to) {
  /* With flags 0 renameat2 does what rename does, so both go through CallRename. */
  unsigned flags = 0;
  return Publish(from, to, CallRename, &flags);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (fromDir != AT_FDCWD || toDir != AT_FDCWD) {
    REAL(renameat2);
    return real_renameat2(fromDir, from, toDir, to, flags);
  }
  return Publish(from, to, CallRename, &flags);
}

int link(const char* from, const char* to) { return Publish(from, to, CallLink, NULL); }

/* An unnamed file (O_TMPFILE) given its first name through its descriptor:
 * traced as the create it stands for. */
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  REAL(linkat);
  char b[PATH_MAX];
  const char* p = toDir == AT_FDCWD ? Absolute(to, b, sizeof b) : NULL;
  /* 14 is the length of that prefix. A linkat between two ordinary names goes untraced. */
  const int byDescriptor = (flags & AT_EMPTY_PATH) || strncmp(from, "/proc/self/fd/", 14) == 0;
  if (!byDescriptor || !Below(p)) return real_linkat(fromDir, from, toDir, to, flags);
  const long n = Begin();
  const int rc = real_linkat(fromDir, from, toDir, to, flags);
  if (rc == 0) End(n, "create %s", p);
  return rc;
}

int unlink(const char* path) {
  REAL(unlink);
  char a[PATH_MAX];
  const char* p = Absolute(path, a, sizeof a);
  if (!Below(p)) return real_unlink(path);
  const long n = Begin();
  const int rc = real_unlink(path);
  if (rc == 0) End(n, "unlink %s", p);
  return rc;
}

static void Created(int fd, const char* path) {
  char p[PATH_MAX];
  (void)path;
  /* The number is taken after the open returned, so both kill points fall after the file exists.
     O_CREAT on a file already there is logged as a create too. */
  if (fd >= 0 && FdPath(fd, p, sizeof p)) End(Begin(), "create %s", p);
}

int open(const char* path, int flags, ...) {
  REAL(open);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  const int fd = real_open(path, flags, mode);
  /* A file opened with O_TMPFILE has no name yet; linkat logs it when it gets one. */
  if (flags & O_CREAT) Created(fd, path);
  return fd;
}

int open64(const char* path, int flags, ...) {
  REAL(open64);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  const int fd = real_open64(path, flags, mode);
  if (flags & O_CREAT) Created(fd, path);
  return fd;
}

static void Wrote(int fd, ssize_t rc) {
  char p[PATH_MAX];
  struct stat st;
  /* The order matters: a failed write stops at rc > 0, before another call can change errno. Pipes
     and sockets drop out as not regular, and a skipped write uses no number. */
  if (rc > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && FdPath(fd, p, sizeof p))
    End(Begin(), "write %lu %s", (unsigned long)st.st_ino, p);
}

ssize_t write(int fd, const void* data, size_t size) {
  REAL(write);
  const ssize_t rc = real_write(fd, data, size);
  if (Tracing()) Wrote(fd, rc);
  return rc;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  REAL(pwrite);
  const ssize_t rc = real_pwrite(fd, data, size, at);
  if (Tracing()) Wrote(fd, rc);
  return rc;
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t at) {
  REAL(pwrite64);
  const ssize_t rc = real_pwrite64(fd, data, size, at);
  if (Tracing()) Wrote(fd, rc);
  return rc;
}

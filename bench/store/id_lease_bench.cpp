// Identifiers allocated per second by one process and by two sharing one
// store, with a lease of 1 and of 64, and the writes of the counter file each
// process made: counted here, under the store's back, by wrapping pwrite, and
// checked to have been made under a write lock. Exits 1 when any process wrote
// the counter other than once per lease taken, or once without the lock.
//
//   id_lease_bench [seconds per run = 2]
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/file_manager.h"

namespace {

namespace fs = std::filesystem;

struct TWrites {
  std::atomic<uint64_t> all{0}, locked{0};
};
TWrites& Writes() {
  static TWrites w;
  return w;
}

bool IsCounter(int fd, std::string& path) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  path.assign(target, size_t(n));
  return path.size() >= 8 && path.compare(path.size() - 8, 8, "/fsf.bin") == 0;
}

// Whether some open file description holds a lock on the whole of `path`
// that a write lock would conflict with: asked through a description of our own.
bool Locked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

template <class Fn>
ssize_t Counted(const char* name, int fd, const void* buf, size_t n, off_t off) {
  static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
  std::string path;
  if (IsCounter(fd, path)) {
    Writes().all.fetch_add(1);
    if (Locked(path)) Writes().locked.fetch_add(1);
  }
  return real(fd, buf, n, off);
}

using TPwrite = ssize_t (*)(int, const void*, size_t, off_t);

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  return Counted<TPwrite>("pwrite", fd, buf, n, off);
}
extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  return Counted<TPwrite>("pwrite64", fd, buf, n, off);
}

namespace {

struct TResult {
  uint64_t ids = 0, leases = 0, writes = 0, locked = 0;
  double seconds = 0;
};

// One process allocating for `seconds` once `gate` closes.
TResult Allocate(const std::string& config, double seconds, int gate) {
  fsrv::TFileManager m(config);
  char c;
  (void)::read(gate, &c, 1);
  TResult r;
  std::string name;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  for (auto now = start; now < end; now = std::chrono::steady_clock::now())
    for (int i = 0; i < 64; ++i, ++r.ids) m.AllocateMessageId(name);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.leases = m.LeasesTaken();
  r.writes = Writes().all.load();
  r.locked = Writes().locked.load();
  return r;
}

std::vector<TResult> Run(uint32_t lease, int processes, double seconds) {
  char tmpl[] = "/tmp/fs_lease_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) std::exit(2);
  const fs::path base(tmpl);
  const std::string config = (base / "FileServer.ini").string();
  std::ofstream(config) << "[FILESERVER]\r\nRootDir=" << (base / "store").string()
                        << "\r\n[CLUSTER]\r\nIdLease=" << lease << "\r\n";
  int gate[2], results[2];
  if (::pipe(gate) != 0 || ::pipe(results) != 0) std::exit(2);
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      ::close(results[0]);
      int rc = 0;
      try {
        const TResult r = Allocate(config, seconds, gate[0]);
        rc = ::write(results[1], &r, sizeof r) == ssize_t(sizeof r) ? 0 : 2;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        rc = 2;
      }
      ::_exit(rc);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(results[1]);
  ::usleep(100000);  // all constructed and waiting
  ::close(gate[1]);
  std::vector<TResult> got;
  TResult r;
  while (::read(results[0], &r, sizeof r) == ssize_t(sizeof r)) got.push_back(r);
  ::close(results[0]);
  for (pid_t c : children) ::waitpid(c, nullptr, 0);
  std::error_code ec;
  fs::remove_all(base, ec);
  if (got.size() != size_t(processes)) std::exit(2);
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  bool ok = true;
  for (uint32_t lease : {1u, 64u}) {
    for (int processes : {1, 2}) {
      const std::vector<TResult> results = Run(lease, processes, seconds);
      double rate = 0;
      std::string each;
      for (const TResult& r : results) {
        rate += double(r.ids) / r.seconds;
        each += " [ids " + std::to_string(r.ids) + ", leases " + std::to_string(r.leases) + ", counter writes " +
                std::to_string(r.writes) + ", locked " + std::to_string(r.locked) + "]";
        if (r.writes != r.leases || r.locked != r.writes) ok = false;
      }
      std::printf("lease %2u, %d process%s: %12.1f ids/s;%s\n", lease, processes, processes > 1 ? "es" : "", rate,
                  each.c_str());
    }
  }
  if (!ok) std::printf("FAILED: a counter write other than one per lease under the lock\n");
  return ok ? 0 : 1;
}

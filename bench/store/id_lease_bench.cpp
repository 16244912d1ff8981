// Identifiers allocated per second by one process and by two sharing one
// store, with a lease of 1 and of 64, and the writes of the counter file each
// process made: counted here, under the store's back, by wrapping pwrite, and
// checked to have been made under a write lock. Exits 1 when any process wrote
// the counter other than once per lease taken, or once without the lock.
//
// Then what a recording's file costs: a new identifier, its file created
// exclusively, one second of A-law written into it.
//
//   id_lease_bench [seconds per run = 2] [ROOT_A ROOT_B]
//
// With two folders (two mounts of one shared file system, say) the store is
// shared (SharedStore=1) and process n keeps it below folder n, as two
// servers on two machines would.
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
#include <stdexcept>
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

std::vector<std::string> g_roots;  // the shared store's folders, one per process; empty: a local one

// One process allocating (or recording) for `seconds` once `gate` closes.
TResult Allocate(const std::string& config, double seconds, int gate, bool record) {
  fsrv::TFileManager m(config);
  char c;
  (void)::read(gate, &c, 1);
  TResult r;
  std::string name;
  const std::string second(8000, '\xD5');  // one second of A-law silence
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  for (auto now = start; now < end; now = std::chrono::steady_clock::now())
    for (int i = 0; i < (record ? 1 : 64); ++i, ++r.ids) {
      if (!record) {
        m.AllocateMessageId(name);
        continue;
      }
      m.AllocateNewFile(name);
      const int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, second.data(), second.size()) != ssize_t(second.size()) || ::close(fd) != 0)
        throw std::runtime_error("cannot write " + name);
    }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.leases = m.LeasesTaken();
  r.writes = Writes().all.load();
  r.locked = Writes().locked.load();
  return r;
}

std::vector<TResult> Run(uint32_t lease, int processes, double seconds, bool record = false) {
  char tmpl[] = "/tmp/fs_lease_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) std::exit(2);
  const fs::path base(tmpl);
  static int runs = 0;
  const std::string store = "store-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
  std::vector<std::string> configs;
  for (int p = 0; p < processes; ++p) {
    const std::string config = (base / ("FileServer" + std::to_string(p) + ".ini")).string();
    const fs::path root = g_roots.empty() ? base / store : fs::path(g_roots[size_t(p) % g_roots.size()]) / store;
    std::ofstream(config) << "[FILESERVER]\r\nRootDir=" << root.string() << "\r\n[CLUSTER]\r\nIdLease=" << lease
                          << "\r\nSharedStore=" << (g_roots.empty() ? 0 : 1) << "\r\n";
    configs.push_back(config);
  }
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
        const TResult r = Allocate(configs[size_t(p)], seconds, gate[0], record);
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
  if (!g_roots.empty()) fs::remove_all(fs::path(g_roots[0]) / store, ec);
  if (got.size() != size_t(processes)) std::exit(2);
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  for (int i = 2; i < argc; ++i) g_roots.push_back(argv[i]);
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
  const TResult rec = Run(64, 1, seconds, true).front();
  std::printf("recording, lease 64, 1 process: %12.1f recordings/s (a new file, 8000 bytes written)\n",
              double(rec.ids) / rec.seconds);
  if (!ok) std::printf("FAILED: a counter write other than one per lease under the lock\n");
  return ok ? 0 : 1;
}

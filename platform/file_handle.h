// Owners of files opened by hand: a POSIX descriptor (TFileHandle) and a C
// stream (StdFile). Each closes its file when it dies; Close() closes early
// and reports whether the close succeeded (a write error can first show
// there). Move-only; one owner, one thread at a time.
#pragma once
#include <cstdio>
#include <memory>
#include <utility>

namespace fsrv::platform {

class TFileHandle {
 public:
  TFileHandle() = default;
  explicit TFileHandle(int fd) : fd_(fd) {}
  TFileHandle(TFileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  TFileHandle& operator=(TFileHandle&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  ~TFileHandle() { Close(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // False when close() reported an error (errno tells which); true when
  // nothing was open.
  bool Close();

 private:
  int fd_ = -1;
};

struct TStdFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using StdFile = std::unique_ptr<std::FILE, TStdFileCloser>;

// Closes `f` and reports whether the stream's buffered bytes reached the file.
inline bool CloseStdFile(StdFile& f) { return !f || std::fclose(f.release()) == 0; }

}  // namespace fsrv::platform

#include "gateway/holding_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/error.h"
#include "common/keyvalue.h"
#include "store/file_manager.h"

namespace fsrv {

namespace {

constexpr char kTempPrefix[] = ".part-";
// Files a batch keeps open before their data is flushed early, well inside
// the process's descriptor limit.
constexpr size_t kMaxOpenFiles = 64;
// Threads that flush the files of a batch at once.
constexpr size_t kFlushThreads = 8;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// The folder's writers: threads that make the files Hold hands them, so that
// creating them overlaps the caller's next fetch. Several at most, started
// while every one is busy: an inode can take long to allocate (ext4 passes
// over every recently freed one), and unnamed files are allocated without
// the folder's lock, so a few at once go faster.
class THoldingFolder::TWriter {
 public:
  TWriter() = default;
  ~TWriter() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Throws when not even one writer can be started.
  void Add(TUnsynced& file, std::string bytes) {
    bool another = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      jobs_.push_back({&file, std::move(bytes), next_++});
      ++busy_;
      another = idle_ < jobs_.size() && threads_.size() < kWriters;
    }
    if (another) {
      try {
        threads_.emplace_back([this] { Run(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          std::lock_guard<std::mutex> g(lock_);
          jobs_.pop_back();
          --busy_;
          --next_;
          throw;
        }
        // Fewer writers: those running make the rest.
      }
    }
    wake_.notify_one();
  }
  // Whether a file failed since the last Await; does not wait.
  bool Failed() {
    std::lock_guard<std::mutex> g(lock_);
    return failed_ != nullptr;
  }
  // Once every file handed over is made: the failure of the first file (in
  // the order handed over) that failed since the last call, or null.
  std::exception_ptr Await() {
    std::unique_lock<std::mutex> g(lock_);
    done_.wait(g, [this] { return busy_ == 0; });
    return std::exchange(failed_, nullptr);
  }

 private:
  static constexpr size_t kWriters = 2;
  struct TJob {
    TUnsynced* file;
    std::string bytes;
    uint64_t order;
  };
  void Run() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      ++idle_;
      wake_.wait(g, [this] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping with nothing left
      TJob job = std::move(jobs_.front());
      jobs_.pop_front();
      const bool skip = failed_ && failedOrder_ < job.order;  // not held after a failed write
      g.unlock();
      std::exception_ptr failure;
      if (!skip) {
        try {
          job.file->file = StartNewFile(job.file->temp, job.bytes);
          job.file->made = true;
        } catch (...) {
          failure = std::current_exception();
        }
      }
      g.lock();
      if (failure && (!failed_ || job.order < failedOrder_)) {
        failed_ = failure;
        failedOrder_ = job.order;
      }
      if (--busy_ == 0) done_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_, done_;
  std::deque<TJob> jobs_;
  size_t busy_ = 0;  // handed over and not yet made
  size_t idle_ = 0;  // writers waiting for a job
  uint64_t next_ = 0;
  std::exception_ptr failed_;
  uint64_t failedOrder_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;  // touched by the holding thread only
};

// Threads that flush a batch's files, with the syncing thread or by
// themselves while it goes on; they wait for the next round in between.
// One round at a time.
class THoldingFolder::TFlushers {
 public:
  // Up to `helpers` threads; fewer when the system has no more to give.
  explicit TFlushers(size_t helpers) {
    try {
      for (size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { Run(); });
    } catch (const std::system_error&) {
      // Fewer helpers (or none): the syncing thread flushes the rest.
    }
  }
  // A round still running is finished by the helpers that took it up.
  ~TFlushers() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Runs `work` (which catches its own failures) on every helper and on
  // this thread; returns once all have finished it.
  void RunAll(std::function<void()> work) {
    Begin(std::move(work));
    (*work_)();
    Wait();
  }
  // Runs `work` on the helpers and returns at once (without helpers, runs
  // it here first); Wait waits for it.
  void Start(std::function<void()> work) {
    if (threads_.empty()) {
      work();
      return;
    }
    Begin(std::move(work));
  }
  void Wait() {
    std::unique_lock<std::mutex> g(lock_);
    done_.wait(g, [this] { return running_ == 0; });
    work_.reset();
  }

 private:
  void Begin(std::function<void()> work) {
    Wait();
    {
      std::lock_guard<std::mutex> g(lock_);
      work_ = std::make_shared<const std::function<void()>>(std::move(work));
      running_ = threads_.size();
      ++round_;
    }
    wake_.notify_all();
  }
  void Run() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      wake_.wait(g, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      const std::shared_ptr<const std::function<void()>> work = work_;
      g.unlock();
      (*work)();
      g.lock();
      if (--running_ == 0) done_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_, done_;
  std::shared_ptr<const std::function<void()>> work_;  // this round's
  size_t running_ = 0;  // helpers still on this round
  uint64_t round_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The files of one flush: each by itself, so the wait is for this folder's
// data and not for everything else on the disk; but a few at once, so the
// file system commits them together instead of waiting for the disk once
// per file. After a failure no further flush starts: a failed flush may not
// fail again, so the batch is lost as a whole.
struct THoldingFolder::TFlushRound {
  TFlushRound(std::string dir, std::vector<TUnsynced*> files) : dir(std::move(dir)), files(std::move(files)) {}
  // Run by every thread of the round at once.
  void Work() {
    for (size_t i; !failed.load() && (i = next++) < files.size();) {
      try {
        FlushFile(files[i]->file, dir + files[i]->name);
      } catch (...) {
        std::lock_guard<std::mutex> g(lock);
        if (!first) first = std::current_exception();
        failed = true;
      }
    }
  }
  // Once the round is over: closes its files (their data is on the disk,
  // or lost: a close error adds nothing) and hands back its failure.
  std::exception_ptr Finish() {
    for (auto* u : files) u->file.Close();
    return first;
  }

  const std::string dir;
  const std::vector<TUnsynced*> files;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex lock;
  std::exception_ptr first;
};

bool IsPlainName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;  // ".", ".." and hidden files
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c == ':' || c < ' ') return false;
  return true;
}

std::string DrawUidl(const std::function<bool(const std::string& uidl)>& claim) {
  // Two UIDLs drawn in one millisecond differ only by chance.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string uidl = NewUidl();
    if (claim(uidl)) return uidl;
  }
  throw Exception("Не удалось подобрать свободный UIDL");
}

THoldingFolder::THoldingFolder(std::string dir, std::error_code* failure, bool shared) : dir_(std::move(dir)) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) {
    if (!failure) throw std::filesystem::filesystem_error("create_directories", dir_, ec);
    *failure = ec;
    return;
  }
  const auto oldest = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10);
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = e.path().filename().string();
    if (name.compare(0, sizeof kTempPrefix - 1, kTempPrefix) != 0) continue;
    std::error_code tec;
    if (shared && !(std::filesystem::last_write_time(e.path(), tec) < oldest && !tec)) continue;
    std::filesystem::remove(e.path(), tec);
  }
}

std::vector<std::string> THoldingFolder::List() const {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir_.c_str()));
  if (!d) throw Exception(dir_ + ": " + std::strerror(errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (!IsPlainName(name)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      names.push_back(name);
  }
  return names;
}

bool THoldingFolder::Holds(const std::string& name) const {
  if (!IsPlainName(name)) return false;
  struct stat st{};
  return ::lstat((dir_ + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string THoldingFolder::Read(const std::string& name) const { return ReadWholeFile(dir_ + name); }

bool THoldingFolder::Remove(const std::string& name) const { return ::unlink((dir_ + name).c_str()) == 0; }

THoldingFolder::~THoldingFolder() = default;
THoldingFolder::THoldingFolder(THoldingFolder&&) noexcept = default;

std::string THoldingFolder::Hold(const std::string& message) {
  if (writer_ && writer_->Failed()) AwaitWriter();
  if (flushing_ && flushing_->failed.load()) AwaitFlush();
  if (lost_) std::rethrow_exception(lost_);  // the batch cannot become durable
  if (writeLost_) std::rethrow_exception(writeLost_);  // nothing after a failed write is held
  if (open_ >= kMaxOpenFiles) {
    StartFlush();
    if (lost_) std::rethrow_exception(lost_);
    if (writeLost_) std::rethrow_exception(writeLost_);
  }
  // The temporary, created exclusively by the writer, claims its UIDL among
  // the writers of the folder until Sync puts it in place; a name this batch
  // already took is not drawn again.
  std::string temp;
  std::string uidl = DrawUidl([&](const std::string& candidate) {
    struct stat st{};
    if (::lstat((dir_ + candidate).c_str(), &st) == 0) return false;
    temp = dir_ + kTempPrefix + candidate;
    if (::lstat(temp.c_str(), &st) == 0) return false;
    return std::none_of(unsynced_.begin(), unsynced_.end(), [&](const TUnsynced& u) { return u.name == candidate; });
  });
  if (!writer_) writer_ = std::make_unique<TWriter>();
  unsynced_.push_back({uidl, std::move(temp), {}});
  try {
    writer_->Add(unsynced_.back(), message);
  } catch (...) {
    unsynced_.pop_back();
    throw;
  }
  ++open_;
  return uidl;
}

void THoldingFolder::AwaitWriter() {
  if (!writer_) return;
  if (std::exception_ptr failed = writer_->Await(); failed && !writeLost_) writeLost_ = failed;
}

std::shared_ptr<THoldingFolder::TFlushRound> THoldingFolder::OpenFiles() {
  AwaitWriter();
  std::vector<TUnsynced*> files;
  for (auto& u : unsynced_)
    if (u.file) files.push_back(&u);
  open_ = 0;
  return std::make_shared<TFlushRound>(dir_, std::move(files));
}

THoldingFolder::TFlushers& THoldingFolder::Flushers() {
  if (!flushers_) flushers_ = std::make_unique<TFlushers>(kFlushThreads - 1);
  return *flushers_;
}

void THoldingFolder::AwaitFlush() {
  if (!flushing_) return;
  flushers_->Wait();
  if (std::exception_ptr failed = std::exchange(flushing_, nullptr)->Finish(); failed && !lost_) lost_ = failed;
}

void THoldingFolder::StartFlush() {
  // One round in the background at a time, which bounds the open files.
  AwaitFlush();
  std::shared_ptr<TFlushRound> round = OpenFiles();
  if (lost_ || round->files.empty()) {
    round->Finish();
    return;
  }
  flushing_ = round;
  Flushers().Start([round] { round->Work(); });
}

void THoldingFolder::FlushData() {
  AwaitFlush();
  std::shared_ptr<TFlushRound> round = OpenFiles();
  if (!lost_ && !round->files.empty()) {
    if (round->files.size() > 1) {
      Flushers().RunAll([&round] { round->Work(); });
    } else {
      round->Work();
    }
  }
  if (std::exception_ptr failed = round->Finish(); failed && !lost_) lost_ = failed;
}

void THoldingFolder::Sync(size_t* durable) {
  if (durable) *durable = 0;
  FlushData();
  const std::exception_ptr flushLost = std::exchange(lost_, nullptr);
  std::exception_ptr failure = flushLost ? flushLost : writeLost_;
  writeLost_ = nullptr;
  std::deque<TUnsynced> batch = std::exchange(unsynced_, {});
  // Only flushed data gets a name: after a failed flush none of the batch,
  // after a failed write the files made before it, in the order held.
  size_t publish = 0;
  if (!flushLost)
    while (publish < batch.size() && batch[publish].made) ++publish;
  for (size_t i = 0; i < batch.size(); ++i) {
    TUnsynced& u = batch[i];
    if (i < publish) {
      try {
        if (PublishFile(u.temp, dir_ + u.name, false, false)) continue;
        throw Exception(dir_ + u.name + ": " + std::strerror(EEXIST));
      } catch (...) {
        if (!failure) failure = std::current_exception();
        publish = i;
      }
    }
    if (u.made) ::unlink(u.temp.c_str());  // never another writer's file of the same name
  }
  if (publish > 0) SyncPath(dir_);
  if (durable) *durable = publish;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace fsrv

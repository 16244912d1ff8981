// The log object hierarchy behind LogWrite. Each object is safe for use from
// many threads: file writes run under the object's lock, the log server call
// outside it.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log_charset.h"
#include "platform/dynlib.h"
#include "platform/file_handle.h"

namespace fsrv {

// Local wall-clock time with milliseconds; replaceable for tests.
struct TLogTime {
  std::tm tm{};
  int ms = 0;
  double oleDate = 0.0;  // days since 1899-12-30, fraction = time of day
};
using LogClock = std::function<TLogTime()>;
TLogTime LocalNow();

// Expands a date-time format: text in double quotes is literal, YYYY, YY,
// MM, DD, HH, NN, SS and ZZZ are the fields of `t`; other characters stay.
std::string FormatDateTime(const std::string& fmt, const TLogTime& t);

// Whether lines of the calling thread may wait in a buffered log's memory:
// a count per thread that `on` raises and lowers.
void LogDeferThisThread(bool on);
bool LogDeferredOnThisThread();

// Longest line written to a file, prefix and CR LF included; a UTF-8 line is
// cut before the character that would cross it.
constexpr size_t kMaxLogLine = 8191;

class tCustomLog {
 public:
  virtual ~tCustomLog() = default;
  virtual bool Write(const std::string& text) = 0;

 protected:
  std::mutex lock_;
};

// Files stay open while their name holds. A line costs one write(), which
// leaves it in the page cache before the call returns. Buffered
// (SetBuffered), the lines of a thread that defers (LogDeferThisThread) gather
// per file in memory and go out in one write() per file: with the next line
// of a thread that does not defer, on Flush, once `maxDelay` has passed (an
// own flushing thread, asleep while nothing is logged), when 64 KiB gather,
// when the name changes and on destruction; each file keeps its lines' order. A
// name change (the next hour or day) closes the files; so does destruction.
class tFileLog : public tCustomLog {
 public:
  explicit tFileLog(LogClock clock = LocalNow) : clock_(std::move(clock)) {}
  ~tFileLog() override;
  bool Write(const std::string& text) override;
  // Call once, before the first line, from the thread that made the log.
  void SetBuffered(std::chrono::milliseconds maxDelay);
  // Writes every gathered line; any thread.
  void Flush();
  // The file for a line written now, its folders created; empty when they
  // cannot be.
  std::string GetFileName();
  virtual bool WriteTagged(const std::string& text, const std::string& tag);
  virtual bool WriteRaw(const std::string& text);
  virtual bool WriteRawTagged(const std::string& text, const std::string& tag);
  void SetFileName(const std::string& name) { fileName_ = name; }
  // The charset lines are written in (UTF-8 unless set); set before the
  // first line.
  void SetCharset(TLogCharset charset) { charset_ = charset; }

 protected:
  // The file name at `now`; creates nothing.
  virtual std::string FileNameAt(const TLogTime& now);
  // One clock reading serves the line's prefix and its file name, so a line
  // always lands in the file of the hour its prefix shows.
  bool WriteLine(const std::string& text, const std::string* tag, bool raw);
  LogClock clock_;
  std::string fileName_;
  TLogCharset charset_ = TLogCharset::Utf8;

 private:
  struct OpenFile {
    std::string path;
    platform::TFileHandle fd;
    std::string pending;  // buffered lines not yet written
  };
  // The open file for `path`, opened (folders first) when needed; null when
  // the file cannot be opened.
  OpenFile* FileFor(const std::string& base, const std::string& path, const TLogTime& now);
  // Under lock_: writes what the open files gather; false when a write fell
  // short. Returns once no write of an earlier Flush is still under way, so
  // the caller may close files after it.
  bool FlushLocked();
  void FlushLoop();
  // Taken under lock_ by every write to the files, and kept by Flush for
  // its writes after it let go of lock_: writes stay in order, and the lines
  // of other threads need not wait for them.
  std::mutex writeLock_;
  bool buffered_ = false;
  std::chrono::milliseconds maxDelay_{0};
  size_t pendingBytes_ = 0;
  std::atomic<bool> hasPending_{false};  // pendingBytes_ != 0, read without the lock
  bool flusherIdle_ = false;  // asleep until a line comes, not on a timer
  bool stop_ = false;
  std::condition_variable wake_;
  std::thread flusher_;
  // The untagged file and the tagged ones of the name `openBase_`.
  std::string openBase_;
  std::vector<OpenFile> open_;
  // The second (of the line's time) in which the open files were last
  // checked for removal.
  int64_t checkedAt_ = -1;
};

class tTimeSeparatedFileLog : public tFileLog {
 public:
  explicit tTimeSeparatedFileLog(std::string nameFormat, LogClock clock = LocalNow)
      : tFileLog(std::move(clock)), nameFormat_(std::move(nameFormat)) {}

 protected:
  std::string FileNameAt(const TLogTime& now) override;

 private:
  std::string nameFormat_;
};

class tUniLog : public tTimeSeparatedFileLog {
 public:
  // `setting` non-empty binds LogClient.so (plain name, then `libFolder`).
  tUniLog(std::string nameFormat, const std::string& setting, std::string processName,
          std::string moduleName, const std::string& libFolder, LogClock clock = LocalNow);
  ~tUniLog() override;
  bool Write(const std::string& text) override;
  bool WriteTagged(const std::string& text, const std::string& tag) override;
  bool WriteRaw(const std::string& text) override;
  bool WriteRawTagged(const std::string& text, const std::string& tag) override;
  bool ServerBound() const { return message_ != nullptr; }

 private:
  using InitFn = uint8_t (*)(const char*, int32_t);
  using FinFn = void (*)();
  using MsgFn = uint8_t (*)(double, const char*, const char*, const char*, const char*);
  // Hands the line to the log server; false when none is bound or it refused.
  bool Offer(bool raw, const std::string& tag, const std::string& text);

  platform::TDynLib lib_;
  InitFn init_ = nullptr;
  FinFn fin_ = nullptr;
  MsgFn message_ = nullptr;
  std::string processName_;
  std::string moduleName_;
};

// The file name format of the process log for a program folder and module.
std::string LogNameFormat(const std::string& folder, const std::string& moduleName);

}  // namespace fsrv

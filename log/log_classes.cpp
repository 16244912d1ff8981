#include "log/log_classes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/code_page.h"

namespace fsrv {

namespace {
bool MakeFolders(const std::string& file) {
  std::error_code ec;
  auto dir = std::filesystem::path(file).parent_path();
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  return !ec;
}
thread_local int t_deferrals = 0;
}  // namespace

void LogDeferThisThread(bool on) { t_deferrals += on ? 1 : -1; }
bool LogDeferredOnThisThread() { return t_deferrals > 0; }

TLogTime LocalNow() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  TLogTime t;
  time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &t.tm);
  t.ms = static_cast<int>(tv.tv_usec / 1000);
  // OLE date of the local time: timegm of the broken-down local time gives
  // local seconds since 1970-01-01, which is day 25569 in OLE terms.
  std::tm copy = t.tm;
  double local = static_cast<double>(::timegm(&copy)) + t.ms / 1000.0;
  t.oleDate = 25569.0 + local / 86400.0;
  return t;
}

std::string FormatDateTime(const std::string& fmt, const TLogTime& t) {
  std::string out;
  char buf[16];
  auto two = [&](int v) {
    std::snprintf(buf, sizeof buf, "%02d", v);
    out += buf;
  };
  for (size_t i = 0; i < fmt.size();) {
    char c = fmt[i];
    if (c == '"' || c == '\'') {
      size_t end = fmt.find(c, i + 1);
      if (end == std::string::npos) end = fmt.size();
      out.append(fmt, i + 1, end - i - 1);
      i = end + 1;
      continue;
    }
    auto at = [&](const char* tok) { return fmt.compare(i, std::strlen(tok), tok) == 0; };
    if (at("YYYY")) {
      std::snprintf(buf, sizeof buf, "%04d", t.tm.tm_year + 1900);
      out += buf;
      i += 4;
    } else if (at("YY")) {
      two((t.tm.tm_year + 1900) % 100);
      i += 2;
    } else if (at("MM")) {
      two(t.tm.tm_mon + 1);
      i += 2;
    } else if (at("DD")) {
      two(t.tm.tm_mday);
      i += 2;
    } else if (at("HH")) {
      two(t.tm.tm_hour);
      i += 2;
    } else if (at("NN")) {
      two(t.tm.tm_min);
      i += 2;
    } else if (at("SS")) {
      two(t.tm.tm_sec);
      i += 2;
    } else if (at("ZZZ")) {
      std::snprintf(buf, sizeof buf, "%03d", t.ms);
      out += buf;
      i += 3;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string LogNameFormat(const std::string& folder, const std::string& moduleName) {
  // Folder and module name are quoted so that letters such as MM or DD inside them are not
  // expanded. At hour 14 a module named srv gets a file called 14_srv.log in the day's folder.
  return "\"" + folder + "Logs/\"YYYY\"_\"MM\"_\"DD\"/\"HH\"_" + moduleName + ".log\"";
}

bool tFileLog::Write(const std::string& text) { return WriteLine(text, nullptr, false); }
bool tFileLog::WriteTagged(const std::string& text, const std::string& tag) {
  return WriteLine(text, &tag, false);
}
bool tFileLog::WriteRaw(const std::string& text) { return WriteLine(text, nullptr, true); }
bool tFileLog::WriteRawTagged(const std::string& text, const std::string& tag) {
  return WriteLine(text, &tag, true);
}

std::string tFileLog::FileNameAt(const TLogTime&) { return fileName_; }

std::string tFileLog::GetFileName() {
  std::lock_guard<std::mutex> g(lock_);
  std::string name = FileNameAt(clock_());
  return MakeFolders(name) ? name : std::string();
}

tFileLog::~tFileLog() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
    FlushLocked();
  }
  wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

void tFileLog::SetBuffered(std::chrono::milliseconds maxDelay) {
  std::lock_guard<std::mutex> g(lock_);
  if (buffered_) return;
  buffered_ = true;
  maxDelay_ = maxDelay;
  flusher_ = std::thread([this] { FlushLoop(); });
}

void tFileLog::Flush() {
  if (!hasPending_.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> g(lock_);
  if (pendingBytes_ == 0) return;
  // The files stay open: closing one takes lock_ and then waits for writeLock_.
  std::lock_guard<std::mutex> w(writeLock_);
  std::vector<std::pair<int, std::string>> out;
  for (auto& f : open_) {
    if (f.pending.empty()) continue;
    out.emplace_back(f.fd.Get(), std::move(f.pending));
    f.pending.clear();
  }
  pendingBytes_ = 0;
  hasPending_.store(false, std::memory_order_release);
  g.unlock();
  for (const auto& [fd, data] : out) (void)!::write(fd, data.data(), data.size());
}

bool tFileLog::FlushLocked() {
  std::lock_guard<std::mutex> w(writeLock_);
  if (pendingBytes_ == 0) return true;
  bool ok = true;
  for (auto& f : open_) {
    if (f.pending.empty()) continue;
    ok = ::write(f.fd.Get(), f.pending.data(), f.pending.size()) == static_cast<ssize_t>(f.pending.size()) && ok;
    f.pending.clear();
  }
  pendingBytes_ = 0;
  hasPending_.store(false, std::memory_order_release);
  return ok;
}

// Wakes every maxDelay_ while lines come; after a quiet second it sleeps
// until the next line, so an idle log costs no wake-ups.
void tFileLog::FlushLoop() {
  std::unique_lock<std::mutex> g(lock_);
  const int quietTicks = static_cast<int>(std::max<int64_t>(1, 1000 / std::max<int64_t>(1, maxDelay_.count())));
  int quiet = quietTicks;  // asleep until the first line
  while (!stop_) {
    if (quiet >= quietTicks) {
      flusherIdle_ = true;
      wake_.wait(g, [this] { return stop_ || pendingBytes_ != 0; });
      flusherIdle_ = false;
      quiet = 0;
      if (stop_) break;
    }
    // A line waits its delay, even one written before this thread first ran.
    wake_.wait_for(g, maxDelay_, [this] { return stop_; });
    if (pendingBytes_ == 0) {
      ++quiet;
      continue;
    }
    try {
      FlushLocked();
    } catch (...) {
    }
    quiet = 0;
  }
}

tFileLog::OpenFile* tFileLog::FileFor(const std::string& base, const std::string& path, const TLogTime& now) {
  if (base != openBase_) {
    FlushLocked();
    open_.clear();
    openBase_ = base;
  }
  // A file removed under us (its folder cleared by hand) is made anew, as a
  // fresh open per line would; looked for once a second, not per line.
  const int64_t second = ((((now.tm.tm_year * 13LL + now.tm.tm_mon) * 32 + now.tm.tm_mday) * 24 +
                           now.tm.tm_hour) * 60 + now.tm.tm_min) * 60 + now.tm.tm_sec;
  if (second != checkedAt_) {
    checkedAt_ = second;
    FlushLocked();
    std::erase_if(open_, [](const OpenFile& f) {
      struct stat st {};
      return ::fstat(f.fd.Get(), &st) != 0 || st.st_nlink == 0;
    });
  }
  for (auto& f : open_)
    if (f.path == path) return &f;
  if (!MakeFolders(path)) return nullptr;
  platform::TFileHandle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return nullptr;
  open_.push_back(OpenFile{path, std::move(fd), {}});
  return &open_.back();
}

bool tFileLog::WriteLine(const std::string& text, const std::string* tag, bool raw) {
  // Encoded before the lock: other threads' lines need not wait for it.
  const std::string encoded = LogEncoded(charset_, text);
  std::lock_guard<std::mutex> g(lock_);
  const TLogTime now = clock_();
  const std::string base = FileNameAt(now);
  if (base.empty()) return false;
  std::string name = base;
  if (tag) {
    auto slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
    name = dir + *tag + "_" + file;
  }
  std::string line;
  line.reserve(encoded.size() + 16);
  if (!raw) line = FormatDateTime("HH:NN:SS.ZZZ ", now);
  line += encoded;
  line += "\r\n";
  if (line.size() > kMaxLogLine)
    line.resize(charset_ == TLogCharset::Utf8 ? platform::Utf8Prefix(line, kMaxLogLine) : kMaxLogLine);
  OpenFile* f = FileFor(base, name, now);
  if (!f) return false;
  if (!buffered_) return ::write(f->fd.Get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  f->pending += line;
  pendingBytes_ += line.size();
  hasPending_.store(true, std::memory_order_release);
  if (!LogDeferredOnThisThread() || pendingBytes_ >= 64 * 1024) return FlushLocked();
  if (flusherIdle_) wake_.notify_one();
  return true;
}

std::string tTimeSeparatedFileLog::FileNameAt(const TLogTime& now) {
  fileName_ = FormatDateTime(nameFormat_, now);
  return fileName_;
}

tUniLog::tUniLog(std::string nameFormat, const std::string& setting, std::string processName,
                 std::string moduleName, const std::string& libFolder, LogClock clock)
    : tTimeSeparatedFileLog(std::move(nameFormat), std::move(clock)),
      processName_(std::move(processName)),
      moduleName_(std::move(moduleName)) {
  if (setting.empty()) return;
  if (!lib_.Load("LogClient.so") && !lib_.Load(libFolder + "LogClient.so")) return;
  init_ = lib_.Get<InitFn>("DLL_Initialize");
  fin_ = lib_.Get<FinFn>("DLL_Finalize");
  message_ = lib_.Get<MsgFn>("DLL_MessageToLogServer");
  // The three entry points are used together or not at all; with one absent the library is
  // unloaded and lines go to files.
  if (!init_ || !fin_ || !message_) {
    init_ = nullptr;
    fin_ = nullptr;
    message_ = nullptr;
    lib_.Unload();
    return;
  }
  init_(setting.c_str(), 500);  // the answer changes nothing: the library stays bound
}

tUniLog::~tUniLog() {
  if (fin_) {
    try {
      // The library's own shutdown has to run while its code is still loaded, so it precedes
      // Unload.
      fin_();
    } catch (...) {
    }
  }
  message_ = nullptr;
  lib_.Unload();
}

bool tUniLog::Offer(bool raw, const std::string& tag, const std::string& text) {
  if (!message_) return false;
  // Raw lines carry no time.
  const double time = raw ? 0.0 : clock_().oleDate;
  const std::string line = LogEncoded(charset_, text);
  return message_(time, processName_.c_str(), moduleName_.c_str(), tag.c_str(), line.c_str()) != 0;
}

bool tUniLog::Write(const std::string& text) {
  // A line the server accepts is not written to a file as well.
  if (Offer(false, "", text)) return true;
  return tTimeSeparatedFileLog::Write(text);
}
bool tUniLog::WriteTagged(const std::string& text, const std::string& tag) {
  if (Offer(false, tag, text)) return true;
  return tTimeSeparatedFileLog::WriteTagged(text, tag);
}
bool tUniLog::WriteRaw(const std::string& text) {
  if (Offer(true, "", text)) return true;
  return tTimeSeparatedFileLog::WriteRaw(text);
}
bool tUniLog::WriteRawTagged(const std::string& text, const std::string& tag) {
  if (Offer(true, tag, text)) return true;
  return tTimeSeparatedFileLog::WriteRawTagged(text, tag);
}

}  // namespace fsrv

// SimDriver.so: a driver library without a device. It "plays" files by
// waiting as long as their A-law bytes would last and "records" by writing
// A-law bytes at the line rate, with timing and failures taken from the .ini
// that sits beside the library under the same name.
//
// All state lives in one process-wide Driver object (the C interface has no
// context). Every export locks it; events are delivered by the driver's own
// scheduler thread with the lock released, so a callback may call back in.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fs_driver.h"
#include "platform/driver_text.h"
#include "platform/file_handle.h"
#include "platform/ini.h"
#include "platform/text.h"

// C linkage keeps the plain names that a symbol lookup asks for, and default visibility exports
// them even in a build that hides symbols.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace fsrv::sim {

namespace {

using Clock = std::chrono::steady_clock;
using platform::TIniFile;
using platform::StrToIntDef;
using platform::Trim;

// One A-law byte per sample, so a file of 16000 bytes lasts two seconds at speed 1.
constexpr int64_t kBytesPerSecond = 8000;
// Pause between two writes of a running recording; at speed 1 it makes 160 bytes fall due.
constexpr auto kTick = std::chrono::milliseconds(20);
constexpr uint8_t kSilence = 0xD5;  // A-law zero

// "throw" as an injected failure: the export raises instead of answering,
// as a faulty library would.
struct InjectedThrow : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using FilePtr = platform::StdFile;

struct Config {
  std::string text;                    // the whole .ini
  TIniFile ini = TIniFile::FromText("");
  std::vector<std::string> resourceLines;
  double speed = 1;                    // 0 = instant
  int32_t delayMin = 0, delayMax = 0;  // event delay range, ms
  bool doubleEvents = false;
  int32_t catchPlayStatus = 0, catchRecordStatus = 0;
  int32_t unknownResError = DRV_ER_RESOURCE_NOT_FOUND;
  int32_t playEndEvent = DRV_EV_PLAY_ENDED, playEndError = DRV_ER_NONE;
  int32_t recordEndError = DRV_ER_NONE;
  int64_t recordLimit = 0;  // bytes, 0 = none
  std::vector<uint8_t> recordSource;
};

// State of one ResID. The play and record sides are independent, so both can be caught and busy at
// once.
struct Resource {
  bool playCaught = false;
  bool recordCaught = false;
  // Holds the number of the current play; a scheduled end carrying another number is stale and is
  // ignored.
  uint64_t playToken = 0;    // non-zero while a play runs
  uint64_t recordToken = 0;  // non-zero while a recording runs
  FilePtr file;
  // Bytes already in the file; WriteDue compares it with what the elapsed time demands.
  int64_t written = 0;
  size_t sourcePos = 0;
  Clock::time_point recordStart;
};

// One entry of the scheduler's queue: either an event to deliver to the callback, or internal work
// (the end of a play, the next write of a recording) that may post such an event.
struct Action {
  enum Kind { Event, PlayEnd, RecordTick } kind = Event;
  int32_t event = 0, resId = 0, status = 0, error = 0;
  // Copy of the resource's token when the work was scheduled; plain events leave it 0 and are not
  // checked against it.
  uint64_t token = 0;
};

// [Resources] is read raw: lines are reported exactly as written, even ones
// that are not name=value.
std::vector<std::string> RawSectionLines(const std::string& text, const std::string& section) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';') continue;
    if (t[0] == '[') {
      auto close = t.find(']');
      // Evaluated at each header, so several sections of the same name all contribute their lines.
      inside = platform::SameText(Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1)), section);
      continue;
    }
    if (inside) lines.push_back(t);
  }
  return lines;
}

bool ParseInt(const std::string& s, int32_t& out) {
  // StrToIntDef cannot report failure, so the text is read with two different defaults: "7" gives
  // 7 twice, while "x" gives 0 and 1 and is refused.
  const int32_t a = StrToIntDef(Trim(s), 0), b = StrToIntDef(Trim(s), 1);
  if (a != b) return false;
  out = a;
  return true;
}

class Driver {
 public:
  Driver() {
    Dl_info info{};
    // The address of an own export leads to the path of this library. If the lookup fails,
    // iniPath_ stays empty and Initialize answers DRV_ER_NO_INI_FILE.
    if (::dladdr(reinterpret_cast<void*>(&::Initialize), &info) && info.dli_fname) {
      std::error_code ec;
      auto p = std::filesystem::absolute(info.dli_fname, ec);
      if (ec) p = info.dli_fname;
      p.replace_extension(".ini");
      iniPath_ = p.string();
    }
  }
  ~Driver() { Stop(); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  int32_t Initialize(DriverCallback cb, int32_t* error) {
    std::unique_lock lk(m_);
    if (initialized_) return Fail(error, DRV_ER_ALREADY_INITIALIZED);
    if (!cb) return Fail(error, DRV_ER_NO_CALLBACK);
    // The scheduler of the last session is still running this very call.
    if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) return Fail(error, DRV_ER_THREAD_CREATE);
    // The old thread must be gone before stop_ is reset below, or its loop would carry on beside
    // the new one. The lock is released while joining.
    JoinOldThread(lk);
    if (initialized_) return Fail(error, DRV_ER_ALREADY_INITIALIZED);  // another caller won while we joined
    Config cfg;
    if (!LoadConfig(cfg)) return Fail(error, DRV_ER_NO_INI_FILE);
    cfg_ = std::move(cfg);
    // Asked only now, because the [Fail] section comes from the settings just loaded. On an
    // injected failure the new settings stay, but no session starts.
    if (Injected("Initialize", nullptr, error)) return lastStatus_;
    callback_ = cb;
    resources_.clear();
    for (const auto& line : cfg_.resourceLines) {
      int32_t id;
      // Lines without a readable number get no resource, though GetResourceInfo still reports
      // them. A repeated ID keeps its first entry.
      if (ParseInt(line.substr(0, line.find('=')), id)) resources_.try_emplace(id);
    }
    stop_ = false;
    initialized_ = true;
    worker_ = std::thread([this] { Run(); });
    *error = DRV_ER_NONE;
    return DRV_ST_COMPLETED;
  }

  int32_t Finalize(int32_t* error) {
    std::unique_lock lk(m_);
    if (!initialized_) return Fail(error, DRV_ER_NOT_INITIALIZED);
    // An injected failure returns before anything changes, so the session goes on.
    if (Injected("Finalize", nullptr, error)) return lastStatus_;
    initialized_ = false;
    StopLocked();
    *error = DRV_ER_NONE;
    // Called from a callback, this is the scheduler thread itself, which cannot join itself; it
    // ends once the callback returns, and the next Initialize or the destructor joins it.
    // Otherwise the lock is released first, since the thread needs it to see stop_.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
      lk.unlock();
      worker_.join();
    }
    return DRV_ST_COMPLETED;
  }

  int32_t TerminateAllProcesses() {
    Locked lk(*this);
    if (!initialized_) return DRV_ST_ERROR;
    int32_t error = 0;
    if (Injected("TerminateAllProcesses", nullptr, &error)) return lastStatus_;
    ResetActivity();
    return DRV_ST_COMPLETED;
  }

  int32_t GetResourceInfo(char* buffer, int32_t* size, int32_t* error) {
    Locked lk(*this);
    if (!initialized_) return Fail(error, DRV_ER_NOT_INITIALIZED);
    if (Injected("GetResourceInfo", nullptr, error)) return lastStatus_;
    if (!size) return Fail(error, DRV_ER_UNSPECIFIED);
    const std::string text = platform::JoinResourceLines(cfg_.resourceLines);
    const auto needed = static_cast<int32_t>(text.size() + 1);
    if (!buffer || *size < needed) {
      *size = needed;
      return Fail(error, DRV_ER_MORE_MEMORY);
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = '\0';
    *size = static_cast<int32_t>(text.size());
    *error = DRV_ER_NONE;
    return DRV_ST_COMPLETED;
  }

  int32_t CatchPlayChannel(int32_t resId, int32_t* error) {
    return Catch("CatchPlayChannel", resId, error, &Resource::playCaught, DRV_EV_PLAY_CAUGHT, cfg_.catchPlayStatus);
  }

  int32_t CatchRecordChannel(int32_t resId, int32_t* error) {
    return Catch("CatchRecordChannel", resId, error, &Resource::recordCaught, DRV_EV_RECORD_CAUGHT,
                 cfg_.catchRecordStatus);
  }

  int32_t StartPlayMessageList(int32_t resId, const char* fileList, int32_t* error) {
    // The files are looked at before the lock is taken (the scheduler and the
    // other entry points need it; the files have nothing to do with it).
    std::vector<std::string> files;
    bool playable = fileList && platform::SplitFileList(fileList, files) && !files.empty();
    int64_t total = 0;
    for (const auto& f : files) {
      // A regular file it may read, and its length: a stat, not an open.
      struct stat st {};
      if (f.empty() || ::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !Readable(f, st)) {
        playable = false;
        break;
      }
      total += static_cast<int64_t>(st.st_size);
    }
    Locked lk(*this);
    Resource* r = nullptr;
    if (int32_t st; !Enter("StartPlayMessageList", resId, error, r, st)) return st;
    if (!r->playCaught) return Fail(error, DRV_ER_UNSPECIFIED);
    if (r->playToken) return Fail(error, DRV_ER_RESOURCE_BUSY);
    if (!playable) return Fail(error, DRV_ER_FILE_OPEN);
    r->playToken = ++tokens_;
    Action a{Action::PlayEnd, 0, resId, 0, 0, r->playToken};
    Schedule(Clock::now() + Duration(total), a);
    *error = DRV_ER_NONE;
    return DRV_ST_COMPLETED;
  }

  int32_t FreePlayChannel(int32_t resId, int32_t* error) {
    Locked lk(*this);
    Resource* r = nullptr;
    if (int32_t st; !Enter("FreePlayChannel", resId, error, r, st)) return st;
    r->playCaught = false;
    r->playToken = 0;
    PostEvent(DRV_EV_PLAY_FREED, resId, 0, 0);
    *error = DRV_ER_NONE;
    return DRV_ST_COMPLETED;
  }

  int32_t StartRecordFile(int32_t resId, const char* fileName, int32_t* error) {
    Locked lk(*this);
    Resource* r = nullptr;
    if (int32_t st; !Enter("StartRecordFile", resId, error, r, st)) return st;
    if (!r->recordCaught) return Fail(error, DRV_ER_UNSPECIFIED);
    if (r->recordToken) return Fail(error, DRV_ER_RESOURCE_BUSY);
    if (!fileName || !*fileName) return Fail(error, DRV_ER_FILE_OPEN);
    FilePtr f(std::fopen(fileName, "wb"));
    if (!f) return Fail(error, DRV_ER_FILE_OPEN);
    r->file = std::move(f);
    r->written = 0;
    r->sourcePos = 0;
    r->recordStart = Clock::now();
    r->recordToken = ++tokens_;
    Schedule(r->recordStart, Action{Action::RecordTick, 0, resId, 0, 0, r->recordToken});
    *error = DRV_ER_NONE;
    return DRV_ST_COMPLETED;
  }

  int32_t FreeRecordChannel(int32_t resId, int32_t* error) {
    Locked lk(*this);
    Resource* r = nullptr;
    if (int32_t st; !Enter("FreeRecordChannel", resId, error, r, st)) return st;
    r->recordCaught = false;
    r->recordToken = 0;
    r->file.reset();
    PostEvent(DRV_EV_RECORD_FREED, resId, 0, 0);
    *error = DRV_ER_NONE;
    return DRV_ST_COMPLETED;
  }

  // The exports the server never calls: they answer, and do nothing.
  int32_t Unused(const char* name, int32_t* error) {
    Locked lk(*this);
    if (!initialized_) return Fail(error, DRV_ER_NOT_INITIALIZED);
    if (Injected(name, nullptr, error)) return lastStatus_;
    return Fail(error, DRV_ER_UNSPECIFIED);
  }

 private:
  int32_t Fail(int32_t* error, int32_t code) {
    *error = code;
    return DRV_ST_ERROR;
  }

  // Injected failure for this call: [Fail] Name.ResID or Name = status,error.
  bool Injected(const std::string& name, const int32_t* resId, int32_t* error) {
    std::string v;
    // The entry for one resource wins over the general one: with "CatchPlayChannel.5=1,7" only
    // resource 5 answers DRV_ST_ERROR and DRV_ER_RESOURCE_BUSY. An empty value counts as no entry.
    if (resId) v = cfg_.ini.ReadString("Fail", name + "." + std::to_string(*resId), "");
    if (v.empty()) v = cfg_.ini.ReadString("Fail", name, "");
    if (v.empty()) return false;
    if (Trim(v) == "throw") throw InjectedThrow(name + ": injected failure");
    const auto comma = v.find(',');
    // Passed to the caller through a field, which is valid because the caller reads it under the
    // same lock.
    lastStatus_ = StrToIntDef(Trim(v.substr(0, comma)), DRV_ST_ERROR);
    *error = comma == std::string::npos ? DRV_ER_UNSPECIFIED : StrToIntDef(Trim(v.substr(comma + 1)), DRV_ER_UNSPECIFIED);
    return true;
  }

  // Common entry checks of the per-resource calls; false with `status` set
  // when the call ends here.
  bool Enter(const char* name, int32_t resId, int32_t* error, Resource*& r, int32_t& status) {
    status = DRV_ST_ERROR;
    if (!initialized_) {
      *error = DRV_ER_NOT_INITIALIZED;
      return false;
    }
    // Comes before the lookup, so a failure can also be injected for a ResID that is not
    // configured.
    if (Injected(name, &resId, error)) {
      status = lastStatus_;
      return false;
    }
    auto it = resources_.find(resId);
    if (it == resources_.end()) {
      *error = cfg_.unknownResError;
      return false;
    }
    // The pointer stays good while the lock is held: map nodes do not move, and resetting activity
    // overwrites the entries in place.
    r = &it->second;
    return true;
  }

  int32_t Catch(const char* name, int32_t resId, int32_t* error, bool Resource::*side, int32_t event,
                const int32_t& status) {
    Locked lk(*this);
    Resource* r = nullptr;
    if (int32_t st; !Enter(name, resId, error, r, st)) return st;
    if (r->*side) return Fail(error, DRV_ER_RESOURCE_BUSY);
    r->*side = true;
    PostEvent(event, resId, status, 0);
    *error = DRV_ER_NONE;
    return DRV_ST_COMPLETED;
  }

  // Our own file with its owner's read bit is readable (the owner's bits
  // decide for the owner, access control lists or not); anything else is
  // asked of the system.
  bool Readable(const std::string& f, const struct stat& st) const {
    if (st.st_uid == uid_ && (st.st_mode & S_IRUSR)) return true;
    return ::access(f.c_str(), R_OK) == 0;
  }

  Clock::duration Duration(int64_t bytes) const {
    if (cfg_.speed <= 0) return Clock::duration::zero();
    // At speed 2, 16000 bytes give 16000 * 1000 / (8000 * 2) = 1000 ms.
    const double ms = static_cast<double>(bytes) * 1000.0 / (kBytesPerSecond * cfg_.speed);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
  }

  void Schedule(Clock::time_point due, const Action& a) {
    queue_.emplace(due, a);
    wake_ = true;
  }

  // Even without a delay an event goes through the queue, so no export calls the callback itself.
  // Each copy draws its own delay, so with a range configured a later event can overtake an
  // earlier one.
  void PostEvent(int32_t event, int32_t resId, int32_t status, int32_t error) {
    const int copies = cfg_.doubleEvents ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      int32_t delay = cfg_.delayMin;
      if (cfg_.delayMax > cfg_.delayMin)
        delay = std::uniform_int_distribution<int32_t>(cfg_.delayMin, cfg_.delayMax)(rng_);
      Schedule(Clock::now() + std::chrono::milliseconds(delay), Action{Action::Event, event, resId, status, error, 0});
    }
  }

  bool LoadConfig(Config& c) {
    std::ifstream in(iniPath_, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    c.text = ss.str();
    c.ini = TIniFile::FromText(c.text);
    c.resourceLines = RawSectionLines(c.text, "Resources");
    const auto& ini = c.ini;
    const std::string speed = ini.ReadString("Driver", "Speed", "1");
    char* end = nullptr;
    c.speed = std::strtod(speed.c_str(), &end);
    if (end == speed.c_str() || c.speed < 0) c.speed = 1;
    const std::string delay = ini.ReadString("Driver", "EventDelay", "0");
    const auto dash = delay.find('-', 1);
    c.delayMin = std::max(0, StrToIntDef(Trim(delay.substr(0, dash)), 0));
    c.delayMax = dash == std::string::npos ? c.delayMin : std::max(c.delayMin, StrToIntDef(Trim(delay.substr(dash + 1)), 0));
    c.doubleEvents = ini.ReadBool("Driver", "DoubleEvents", false);
    c.catchPlayStatus = ini.ReadInteger("Driver", "CatchPlayStatus", 0);
    c.catchRecordStatus = ini.ReadInteger("Driver", "CatchRecordStatus", 0);
    c.unknownResError = ini.ReadInteger("Driver", "UnknownResourceError", DRV_ER_RESOURCE_NOT_FOUND);
    c.playEndEvent = ini.ReadInteger("Driver", "PlayEndEvent", DRV_EV_PLAY_ENDED);
    c.playEndError = ini.ReadInteger("Driver", "PlayEndError", DRV_ER_NONE);
    c.recordEndError = ini.ReadInteger("Driver", "RecordEndError", DRV_ER_NONE);
    const int64_t maxBytes = std::max(0, ini.ReadInteger("Driver", "RecordMaxBytes", 0));
    const int64_t maxSeconds = std::max(0, ini.ReadInteger("Driver", "RecordMaxSeconds", 0));
    c.recordLimit = maxBytes;
    if (maxSeconds > 0 && (c.recordLimit == 0 || maxSeconds * kBytesPerSecond < c.recordLimit))
      c.recordLimit = maxSeconds * kBytesPerSecond;
    std::string source = ini.ReadString("Driver", "RecordSource", "");
    if (!source.empty()) {
      std::filesystem::path p(source);
      if (p.is_relative()) p = std::filesystem::path(iniPath_).parent_path() / p;
      std::ifstream src(p, std::ios::binary);
      c.recordSource.assign(std::istreambuf_iterator<char>(src), std::istreambuf_iterator<char>());
    }
    return true;
  }

  // Drops every pending event and stops plays and recordings, silently.
  void ResetActivity() {
    queue_.clear();
    epoch_.fetch_add(1);
    for (auto& [id, r] : resources_) r = Resource{};
  }

  // Needs m_ held, and leaves joining the thread to the caller.
  void StopLocked() {
    ResetActivity();
    callback_ = nullptr;
    stop_ = true;
    cv_.notify_all();
  }

  void Stop() {
    std::unique_lock lk(m_);
    initialized_ = false;
    StopLocked();
    JoinOldThread(lk);
  }

  void JoinOldThread(std::unique_lock<std::mutex>& lk) {
    if (!worker_.joinable() || worker_.get_id() == std::this_thread::get_id()) return;
    // Moved out while the lock is held, so that only one caller joins it. The join must run
    // unlocked because the thread needs m_ to finish; state may have changed by the time the lock
    // is back, so callers check it again.
    std::thread t = std::move(worker_);
    lk.unlock();
    t.join();
    lk.lock();
  }

  // Writes what the recording owes by now; true when its limit is reached.
  bool WriteDue(Resource& r) {
    int64_t target;
    if (cfg_.speed <= 0) {
      // Without timing, one call writes everything: the configured limit, or one second's worth
      // when there is none.
      target = cfg_.recordLimit > 0 ? cfg_.recordLimit : kBytesPerSecond;
    } else {
      const double s = std::chrono::duration<double>(Clock::now() - r.recordStart).count();
      // Counted from the start of the recording rather than from the last tick, so late ticks do
      // not add up to drift. With 160 bytes written and 50 ms elapsed, the target is 400 and this
      // call adds 240.
      target = static_cast<int64_t>(s * kBytesPerSecond * cfg_.speed);
      if (cfg_.recordLimit > 0 && target > cfg_.recordLimit) target = cfg_.recordLimit;
    }
    std::vector<uint8_t> chunk(static_cast<size_t>(std::max<int64_t>(0, target - r.written)), kSilence);
    if (!cfg_.recordSource.empty()) {
      for (auto& b : chunk) {
        b = cfg_.recordSource[r.sourcePos];
        // The source repeats from its beginning when it is used up; the position carries over to
        // the next tick.
        r.sourcePos = (r.sourcePos + 1) % cfg_.recordSource.size();
      }
    }
    if (!chunk.empty()) {
      // Flushing each chunk makes a write error show up in this tick, where Handle can turn it
      // into the end event.
      if (std::fwrite(chunk.data(), 1, chunk.size(), r.file.get()) != chunk.size() || std::fflush(r.file.get()) != 0)
        throw std::runtime_error("write failed");
      r.written = target;
    }
    return cfg_.recordLimit > 0 && r.written >= cfg_.recordLimit;
  }

  // Under m_: a play's end or a recording's tick (Run delivers the events).
  void Handle(const Action& a) {
    auto it = resources_.find(a.resId);
    switch (a.kind) {
      case Action::Event: return;
      case Action::PlayEnd:
        if (it == resources_.end() || it->second.playToken != a.token) return;
        it->second.playToken = 0;
        PostEvent(cfg_.playEndEvent, a.resId, 0, cfg_.playEndError);
        return;
      case Action::RecordTick: {
        if (it == resources_.end() || it->second.recordToken != a.token) return;
        Resource& r = it->second;
        bool done;
        int32_t endError = cfg_.recordEndError;
        try {
          done = WriteDue(r);
        } catch (const std::exception&) {
          done = true;
          endError = DRV_ER_FILE_OPEN;
        }
        if (done) {
          r.recordToken = 0;
          r.file.reset();
          PostEvent(DRV_EV_RECORD_ENDED, a.resId, 0, endError);
        } else if (cfg_.speed > 0) {
          Schedule(Clock::now() + kTick, a);
        }
        return;
      }
    }
  }

  void Run() {
    std::unique_lock lk(m_);
    std::vector<Action> events;
    while (!stop_) {
      wake_ = false;  // this thread looks at the queue itself now
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      // Copied: the node may go while the lock is released.
      const Clock::time_point due = it->first;
      if (due > Clock::now()) {
        cv_.wait_until(lk, due);
        continue;
      }
      if (it->second.kind != Action::Event) {
        const Action a = it->second;
        queue_.erase(it);
        Handle(a);
        continue;
      }
      // The events due by now, up to the next action of another kind, go out
      // in one release of the lock, in their order; whatever a callback
      // schedules meanwhile is due later than all of them.
      const Clock::time_point now = Clock::now();
      events.clear();
      while (it != queue_.end() && it->first <= now && it->second.kind == Action::Event) {
        events.push_back(it->second);
        it = queue_.erase(it);
      }
      const DriverCallback cb = callback_;
      if (!cb) continue;
      const uint64_t epoch = epoch_.load();
      lk.unlock();
      for (const Action& a : events) {
        if (epoch_.load() != epoch) break;  // a reset dropped the rest with the queue
        try {
          cb(a.event, a.resId, a.status, a.error);
        } catch (...) {
          // A faulty callback must not take the scheduler down.
        }
      }
      lk.lock();
    }
  }

  // The lock of the entry points: what they scheduled wakes the scheduler
  // once the lock is released, so that it does not wake only to wait for it.
  class Locked {
   public:
    explicit Locked(Driver& d) : d_(d), lk_(d.m_) {}
    ~Locked() {
      const bool wake = std::exchange(d_.wake_, false);
      lk_.unlock();
      // One waiter, the scheduler: notify_all would wake each of the
      // condition's two groups with a call of its own.
      if (wake) d_.cv_.notify_one();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    Driver& d_;
    std::unique_lock<std::mutex> lk_;
  };

  const uid_t uid_ = ::getuid();  // the real user, whom access() asks for
  std::mutex m_;
  std::condition_variable cv_;  // the scheduler waits on it, nobody else
  bool wake_ = false;  // under m_: scheduled since the scheduler last looked
  std::string iniPath_;
  Config cfg_;
  bool initialized_ = false;
  bool stop_ = false;
  DriverCallback callback_ = nullptr;
  std::map<int32_t, Resource> resources_;
  std::multimap<Clock::time_point, Action> queue_;
  std::atomic<uint64_t> epoch_{0};  // counts the resets of the queue; read by the scheduler without m_
  uint64_t tokens_ = 0;
  int32_t lastStatus_ = DRV_ST_ERROR;
  std::mt19937 rng_{std::random_device{}()};
  std::thread worker_;
};

Driver& TheDriver() {
  static Driver d;
  return d;
}

// Created at load time, so a relative library path still names our folder.
const bool kCreatedAtLoad = (TheDriver(), true);

// Every export answers; nothing escapes into the caller.
template <class F>
int32_t Guarded(int32_t* error, F f) {
  // Stands in for a null Error, so the methods can write through the pointer without a test.
  int32_t spare = 0;
  if (!error) error = &spare;
  try {
    return f(error);
  } catch (const InjectedThrow&) {
    // The one kind of exception that is passed on; others become DRV_ST_UNEXPECTED below.
    throw;
  } catch (...) {
    *error = DRV_ER_UNSPECIFIED;
    return DRV_ST_UNEXPECTED;
  }
}

}  // namespace

}  // namespace fsrv::sim

using fsrv::sim::Guarded;
using fsrv::sim::TheDriver;

SIM_EXPORT int32_t Initialize(DriverCallback Callback, int32_t* Error) {
  return Guarded(Error, [&](int32_t* e) { return TheDriver().Initialize(Callback, e); });
}
SIM_EXPORT int32_t Finalize(int32_t* Error) {
  return Guarded(Error, [&](int32_t* e) { return TheDriver().Finalize(e); });
}
SIM_EXPORT int32_t TerminateAllProcesses(void) {
  // This export has no error word, so only the status reaches the caller.
  return Guarded(nullptr, [&](int32_t*) { return TheDriver().TerminateAllProcesses(); });
}
SIM_EXPORT int32_t GetResourceInfo(char* Buffer, int32_t* Size, int32_t* Error) {
  return Guarded(Error, [&](int32_t* e) { return TheDriver().GetResourceInfo(Buffer, Size, e); });
}
SIM_EXPORT int32_t CatchPlayChannel(int32_t ResID, int32_t* Error) {
  return Guarded(Error, [&](int32_t* e) { return TheDriver().CatchPlayChannel(ResID, e); });
}
// The mode is accepted and ignored.
SIM_EXPORT int32_t StartPlayMessageList(int32_t ResID, const char* FileList, int32_t, int32_t* Error) {
  return Guarded(Error, [&](int32_t* e) { return TheDriver().StartPlayMessageList(ResID, FileList, e); });
}
SIM_EXPORT int32_t FreePlayChannel(int32_t ResID, int32_t* Error) {
  return Guarded(Error, [&](int32_t* e) { return TheDriver().FreePlayChannel(ResID, e); });
}
SIM_EXPORT int32_t CatchRecordChannel(int32_t ResID, int32_t* Error) {
  return Guarded(Error, [&](int32_t* e) { return TheDriver().CatchRecordChannel(ResID, e); });
}
SIM_EXPORT int32_t StartRecordFile(int32_t ResID, const char* FileName, int32_t* Error) {
  return Guarded(Error, [&](int32_t* e) { return TheDriver().StartRecordFile(ResID, FileName, e); });
}
SIM_EXPORT int32_t FreeRecordChannel(int32_t ResID, int32_t* Error) {
  return Guarded(Error, [&](int32_t* e) { return TheDriver().FreeRecordChannel(ResID, e); });
}

// Each parameter list must name its error pointer Error, because the body refers to it. The
// function's own name is also its key in the [Fail] section; without an entry there, an
// initialized driver answers DRV_ST_ERROR with DRV_ER_UNSPECIFIED.
#define SIM_UNUSED(Name, Params)                                                              \
  SIM_EXPORT int32_t Name Params {                                                            \
    return Guarded(Error, [&](int32_t* e) { return TheDriver().Unused(#Name, e); });         \
  }
SIM_UNUSED(StopAllProcesses, (int32_t * Error))
SIM_UNUSED(StopRecordFile, (int32_t, int32_t* Error))
SIM_UNUSED(StartPlayMessage, (int32_t, const char*, int32_t* Error))
SIM_UNUSED(StopPlayMessage, (int32_t, int32_t* Error))
SIM_UNUSED(CatchChannel, (int32_t, int32_t* Error))
SIM_UNUSED(FreeChannel, (int32_t, int32_t* Error))
SIM_UNUSED(StartRecordBuffer, (int32_t, void*, int32_t, int32_t* Error))
SIM_UNUSED(StopRecordBuffer, (int32_t, int32_t* Error))
SIM_UNUSED(StartPlayBuffer, (int32_t, const void*, int32_t, int32_t* Error))
SIM_UNUSED(StopPlayBuffer, (int32_t, int32_t* Error))

#include "drivers/cpu461_pool.h"

#include <array>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "common/callback_table.h"
#include "drivers/MMI_CPU4_61.h"
#include "log/log.h"
#include "platform/dynlib.h"
#include "platform/text.h"

namespace fsrv {

namespace {

// Export indexes in lookup order; a library lacking one fails at that name.
enum Fn : int {
  // Numbering starts at 0 because these values index both kFnNames and each slot's pointer table.
  fnInitialize,
  fnFinalize,
  fnStopAllProcesses,
  fnTerminateAllProcesses,
  fnStartRecordFile,
  fnStopRecordFile,
  fnStartPlayMessage,
  fnStartPlayMessageList,
  fnStopPlayMessage,
  fnCatchChannel,
  fnFreeChannel,
  fnCatchRecordChannel,
  fnFreeRecordChannel,
  fnStartRecordBuffer,
  fnStopRecordBuffer,
  fnCatchPlayChannel,
  fnStartPlayBuffer,
  fnStopPlayBuffer,
  fnFreePlayChannel,
  fnGetResourceInfo,
  // Must stay last: it sizes both tables and ends the lookup loop in Load.
  fnCount
};

// Same order as Fn, entry by entry. Two names swapped here would still load, but calls would then
// go through a pointer cast to the wrong signature. A name left out leaves a null at the end of
// the array.
constexpr std::array<const char*, fnCount> kFnNames = {
    "Initialize",        "Finalize",           "StopAllProcesses",  "TerminateAllProcesses",
    "StartRecordFile",   "StopRecordFile",     "StartPlayMessage",  "StartPlayMessageList",
    "StopPlayMessage",   "CatchChannel",       "FreeChannel",       "CatchRecordChannel",
    "FreeRecordChannel", "StartRecordBuffer",  "StopRecordBuffer",  "CatchPlayChannel",
    "StartPlayBuffer",   "StopPlayBuffer",     "FreePlayChannel",   "GetResourceInfo"};

// A resource text larger than this is treated as a faulty size answer.
constexpr int32_t kMaxResourceText = 16 * 1024 * 1024;

}  // namespace

struct TCpu461Pool::Impl {
  struct Slot {
    platform::TDynLib lib;
    std::array<void*, fnCount> fn{};
    int entry = -1;  // index of the bound callback entry, -1 before first initialise
  };

  explicit Impl(TCpu461Pool& owner) : self(owner) {}
  ~Impl();

  // Fills the slots from the configured pairs and throws at the first library or export that
  // fails.
  void Load(const std::vector<std::pair<std::string, std::string>>& dll);
  void Log(const std::string& line);
  // Unload lines must not be lost when the owner has already cleared its handler.
  void LogOrProcessLog(const std::string& line);
  // True when the status is accepted; otherwise logs `op` with both codes and their texts.
  bool CheckStatus(const std::string& op, int32_t status, int32_t error);
  void Deliver(int32_t segId, int32_t event, int32_t resId, int32_t status, int32_t error);

  // Casts a stored export to its prototype. Neither the index nor the type is checked, so call it
  // only after IsLoaded and pair each Fn with its own mmi type.
  template <class F>
  F Get(int segId, Fn f) const {
    return reinterpret_cast<F>(slots[segId].fn[f]);
  }
  // The range test comes first, so a SegID of -1 or 8 gives false instead of indexing outside the
  // array.
  bool IsLoaded(int segId) const { return segId >= 0 && segId < kSlots && slots[segId].lib.Loaded(); }

  // The common shape of every operation that takes a ResID.
  template <class Call>
  int32_t ResOp(int segId, int32_t resId, const char* name, const char* checkName, Fn f, Call call);

  // The public object handed to the event handler. The pool can be neither copied nor moved, so
  // the reference holds for the whole life of Impl.
  TCpu461Pool& self;
  std::array<Slot, kSlots> slots;

  // Handlers: callbacks hold the shared side while calling, so clearing a
  // handler returns only after calls in flight have left it.
  std::shared_mutex eventLock;
  EventHandler onEvent;
  std::shared_mutex logLock;
  LogHandler onLog;
};

namespace {

// Context-free callback entries. Each is bound to one (pool, SegID) while
// that pool lives; several pools may exist at once.
using EntryTable = TCallbackTable<TCpu461Pool::Impl, 64>;

// Stands between library threads and C++ code: an exception leaving this noexcept function would
// end the process, so whatever the handler throws becomes a log line here.
void OnDriverEvent(TCpu461Pool::Impl& pool, int segId, int32_t event, int32_t resId, int32_t status,
                   int32_t error) noexcept {
  try {
    pool.Deliver(segId, event, resId, status, error);
  } catch (const std::exception& e) {
    LogWrite(std::string("Ошибка обработки события драйвера: ") + e.what());
  } catch (...) {
    LogWrite("Ошибка обработки события драйвера");
  }
}

}  // namespace

// Looks up each slot number among the names, so entries outside 0..7 are never read. Names are
// compared as trimmed text: " 3 " fills slot 3, "03" fills none. When a throw leaves the
// constructor, impl_ is already built, so ~Impl unloads the libraries loaded up to then.
void TCpu461Pool::Impl::Load(const std::vector<std::pair<std::string, std::string>>& dll) {
  for (int seg = 0; seg < kSlots; ++seg) {
    const std::string key = std::to_string(seg);
    std::string path;
    for (const auto& [name, value] : dll) {
      if (platform::Trim(name) == key) {
        // The first entry with this number wins, even when its value is blank; later duplicates
        // are ignored.
        path = value;
        break;
      }
    }
    // A blank value leaves the slot empty, which is not an error. Trimming serves this test only;
    // the path is loaded as written.
    if (platform::Trim(path).empty()) continue;
    Slot& s = slots[seg];
    // A bare file name means the current folder, not the loader's search path.
    const std::string loadPath = path.find('/') == std::string::npos ? "./" + path : path;
    // Cleared so that the number in the message cannot be left over from an earlier, unrelated
    // call.
    errno = 0;
    if (!s.lib.Load(loadPath)) {
      // Saved before the message is built, since the calls that build it may change errno.
      const int err = errno;
      throw Exception(Format("Ошибка загрузки DLL %s: %s(%d)", path.c_str(), s.lib.LastError().c_str(), err));
    }
    for (int f = 0; f < fnCount; ++f) {
      errno = 0;
      s.fn[f] = s.lib.Symbol(kFnNames[f]);
      if (!s.fn[f]) {
        const int err = errno;
        throw Exception(Format("В библиотеке%s отсутствует функция %s: %s(%d)", path.c_str(), kFnNames[f],
                               s.lib.LastError().c_str(), err));
      }
    }
  }
}

// Runs after the owner has finalised, and also when Load throws half way, so it must cope with
// slots that were never loaded or initialised.
TCpu461Pool::Impl::~Impl() {
  for (int seg = 0; seg < kSlots; ++seg) {
    Slot& s = slots[seg];
    if (!s.lib.Loaded()) continue;
    try {
      errno = 0;
      if (!s.lib.Unload()) {
        const int err = errno;
        LogOrProcessLog(Format("Ошибка выгрузки DLL_%d: %s(%d)", seg, s.lib.LastError().c_str(), err));
      }
    } catch (const std::exception& e) {
      LogOrProcessLog(Format("Ошибка выгрузки DLL_%d: %s", seg, e.what()));
    }
    // The addresses pointed into the library and mean nothing once it is unloaded.
    s.fn = {};
  }
  // After the libraries are gone; waits for events still being delivered.
  for (Slot& s : slots)
    if (s.entry >= 0) EntryTable::Release(s.entry);
}

// Drops the line when no handler is set. If the handler throws, the line goes to the process log
// instead. The shared lock is held during the call, so a log handler must not call SetLogHandler:
// it would wait for itself.
void TCpu461Pool::Impl::Log(const std::string& line) {
  // Driver operations never raise, not even through a faulty log handler.
  try {
    std::shared_lock lk(logLock);
    if (onLog) onLog(line);
  } catch (const std::exception& e) {
    LogWrite(line + " (" + e.what() + ")");
  } catch (...) {
    LogWrite(line);
  }
}

void TCpu461Pool::Impl::LogOrProcessLog(const std::string& line) {
  std::shared_lock lk(logLock);
  if (onLog)
    onLog(line);
  else
    LogWrite(line);
}

bool TCpu461Pool::Impl::CheckStatus(const std::string& op, int32_t status, int32_t error) {
  if (mmi::StatusAccepted(status)) return true;
  Log(Format("Ошибка %s: Status=%s(%d), Error=%s(%d)", op.c_str(), StatusText(status).c_str(), status,
             ErrorText(error).c_str(), error));
  return false;
}

// Shared locking lets several library threads deliver at once, so the handler must bear concurrent
// calls. Without a handler the event is dropped.
void TCpu461Pool::Impl::Deliver(int32_t segId, int32_t event, int32_t resId, int32_t status, int32_t error) {
  std::shared_lock lk(eventLock);
  if (onEvent) onEvent(self, segId, event, resId, status, error);
}

// Checks the slot, makes the call and logs a refused status, then returns the driver's error code
// rather than its status. `name` appears in the lines for calls that were not made, `checkName` in
// the line for a refused status. `call` fetches the typed pointer itself, and `f` must name the
// same export, as it is what the null check tests.
template <class Call>
int32_t TCpu461Pool::Impl::ResOp(int segId, int32_t resId, const char* name, const char* checkName, Fn f,
                                 Call call) {
  // A library that leaves the error unwritten is thus reported as not initialised, not as a
  // success.
  int32_t error = DRV_ER_NOT_INITIALIZED;
  if (!IsLoaded(segId)) {
    Log(Format("Ошибка %s(SegID: %d, ResID: %d): не загружена DLL", name, segId, resId));
    return DRV_ER_NOT_INITIALIZED;
  }
  // Load has already refused libraries lacking an export, so this only guards the call against a
  // null pointer.
  if (!slots[segId].fn[f]) {
    Log(Format("Ошибка %s(SegID: %d, ResID: %d): не найдена точка входа в процедуру", name, segId, resId));
    return DRV_ER_NOT_INITIALIZED;
  }
  const int32_t status = call(&error);
  CheckStatus(Format("%s(SegID: %d, ResID: %d)", checkName, segId, resId), status, error);
  return error;
}

TCpu461Pool::TCpu461Pool(const std::vector<std::pair<std::string, std::string>>& dll)
    : impl_(std::make_unique<Impl>(*this)) {
  impl_->Load(dll);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
TCpu461Pool::~TCpu461Pool() = default;

// An empty `h` clears the handler.
void TCpu461Pool::SetEventHandler(EventHandler h) {
  std::unique_lock lk(impl_->eventLock);
  impl_->onEvent = std::move(h);
}

void TCpu461Pool::SetLogHandler(LogHandler h) {
  std::unique_lock lk(impl_->logLock);
  impl_->onLog = std::move(h);
}

bool TCpu461Pool::Loaded(int segId) const { return impl_->IsLoaded(segId); }

// Binds a callback entry on first use, then passes it to the library. The entry is taken before
// the call because the library may raise events as soon as it has the address. It stays with the
// slot after a failure or CpuFinalize, so initialising again reuses it rather than using up
// another from the shared table.
bool TCpu461Pool::CpuInitialize(int segId) {
  if (!impl_->IsLoaded(segId)) return false;
  auto& slot = impl_->slots[segId];
  if (slot.entry < 0) {
    slot.entry = EntryTable::Take(impl_.get(), segId);
    if (slot.entry < 0) {
      impl_->Log(Format("Ошибка CpuInitialize(SegID: %d): нет свободной точки обратного вызова", segId));
      return false;
    }
  }
  auto init = impl_->Get<mmi::TInitialize>(segId, fnInitialize);
  if (!init) {
    impl_->Log(Format("Ошибка CpuInitialize(SegID: %d): не найдена точка входа в процедуру", segId));
    return false;
  }
  int32_t error = DRV_ER_NONE;
  // Picks the plain function that belongs to this slot's entry; through it OnDriverEvent learns
  // the pool and SegID.
  const int32_t status = init(EntryTable::Entries<&OnDriverEvent>()[static_cast<size_t>(slot.entry)], &error);
  return impl_->CheckStatus(Format("CpuInitialize(SegID: %d)", segId), status, error);
}

// Terminates running processes before finalising. For an empty slot the result is that of the
// terminate step, false; for a loaded one it is the status of Finalize alone.
bool TCpu461Pool::CpuFinalize(int segId) {
  const bool terminated = CpuTerminateAllProcesses(segId);
  if (!impl_->IsLoaded(segId)) return terminated;
  auto fin = impl_->Get<mmi::TFinalize>(segId, fnFinalize);
  if (!fin) {
    impl_->Log(Format("Ошибка CpuFinalize(SegID: %d): не найдена точка входа в процедуру", segId));
    return false;
  }
  int32_t error = DRV_ER_NONE;
  const int32_t status = fin(&error);
  return impl_->CheckStatus(Format("CpuFinalize(SegID: %d)", segId), status, error);
}

bool TCpu461Pool::CpuTerminateAllProcesses(int segId) {
  if (!impl_->IsLoaded(segId)) return false;
  auto term = impl_->Get<mmi::TTerminateAllProcesses>(segId, fnTerminateAllProcesses);
  if (!term) {
    impl_->Log(Format("Ошибка CpuTerminateAllProcesses(SegID: %d): не найдена точка входа в процедуру", segId));
    return false;
  }
  // This export reports neither status nor error, so true means only that the call was made.
  term();
  return true;
}

// `size` goes in as the buffer's capacity and comes back as the library's answer; ReadResourceText
// shows the sequence.
int32_t TCpu461Pool::CpuGetResourceInfo(int segId, char* buffer, int32_t* size) {
  int32_t error = DRV_ER_NOT_INITIALIZED;
  if (!impl_->IsLoaded(segId)) return DRV_ER_NOT_INITIALIZED;
  auto get = impl_->Get<mmi::TGetResourceInfo>(segId, fnGetResourceInfo);
  if (!get) {
    impl_->Log(Format("Ошибка CpuGetResourceInfo(SegID: %d): не найдена точка входа в процедуру", segId));
    return DRV_ER_NOT_INITIALIZED;
  }
  const int32_t status = get(buffer, size, &error);
  // Asking for more memory is the normal reply to the sizing call, so it is not logged as a
  // failure.
  if (error != DRV_ER_MORE_MEMORY)
    impl_->CheckStatus(Format("CpuGetResourceInfo(SegID: %d)", segId), status, error);
  return error;
}

int32_t TCpu461Pool::CpuCatchPlayChannel(int segId, int32_t resId) {
  return impl_->ResOp(segId, resId, "CpuCatchPlayChannel", "CpuCatchPlayChannel", fnCatchPlayChannel,
                      [&](int32_t* e) { return impl_->Get<mmi::TCatchPlayChannel>(segId, fnCatchPlayChannel)(resId, e); });
}

int32_t TCpu461Pool::CpuStartPlayMessageList(int segId, int32_t resId, const std::string& fileList, int32_t mode) {
  return impl_->ResOp(segId, resId, "CpuStartPlayMessageList", "CpuStartPlayMessageList", fnStartPlayMessageList,
                      [&](int32_t* e) {
                        // c_str() borrows the caller's string, which outlives this call but is not
                        // kept by the pool.
                        return impl_->Get<mmi::TStartPlayMessageList>(segId, fnStartPlayMessageList)(
                            resId, fileList.c_str(), mode, e);
                      });
}

int32_t TCpu461Pool::CpuFreePlayChannel(int segId, int32_t resId) {
  return impl_->ResOp(segId, resId, "CpuFreePlayChannel", "CpuFreePlayChannel", fnFreePlayChannel,
                      [&](int32_t* e) { return impl_->Get<mmi::TFreePlayChannel>(segId, fnFreePlayChannel)(resId, e); });
}

int32_t TCpu461Pool::CpuCatchRecordChannel(int segId, int32_t resId) {
  // The status line keeps the operation's historical name.
  return impl_->ResOp(segId, resId, "CpuCatchRecordChannel", "CpuCatchRecordChannele", fnCatchRecordChannel,
                      [&](int32_t* e) {
                        return impl_->Get<mmi::TCatchRecordChannel>(segId, fnCatchRecordChannel)(resId, e);
                      });
}

int32_t TCpu461Pool::CpuStartRecordFile(int segId, int32_t resId, const std::string& fileName) {
  return impl_->ResOp(segId, resId, "CpuStartRecordFile", "CpuStartRecordFile", fnStartRecordFile,
                      [&](int32_t* e) {
                        return impl_->Get<mmi::TStartRecordFile>(segId, fnStartRecordFile)(resId, fileName.c_str(), e);
                      });
}

int32_t TCpu461Pool::CpuFreeRecordChannel(int segId, int32_t resId) {
  return impl_->ResOp(segId, resId, "CpuFreeRecordChannel", "CpuFreeRecordChannel", fnFreeRecordChannel,
                      [&](int32_t* e) {
                        return impl_->Get<mmi::TFreeRecordChannel>(segId, fnFreeRecordChannel)(resId, e);
                      });
}

bool TCpu461Pool::InitializeAll() {
  bool ok = true;
  // The call stands before `&& ok`, so one failed slot does not keep the later ones from being
  // initialised. Empty slots are skipped and do not affect the result.
  for (int seg = 0; seg < kSlots; ++seg)
    if (Loaded(seg)) ok = CpuInitialize(seg) && ok;
  return ok;
}

bool TCpu461Pool::FinalizeAll() {
  bool ok = true;
  // Same operand order as in InitializeAll: every slot gets its turn after a failure.
  for (int seg = 0; seg < kSlots; ++seg) ok = CpuFinalize(seg) && ok;
  return ok;
}

// Asks for the size with a null buffer, then fetches the text. If the first call answers 500, a
// 500-byte buffer is passed; a second answer of 480 yields 480 characters, and one of 600 is cut
// to 500.
std::string TCpu461Pool::ReadResourceText(int segId) {
  if (!Loaded(segId)) return {};
  int32_t size = -1;
  if (CpuGetResourceInfo(segId, nullptr, &size) != DRV_ER_MORE_MEMORY) return {};
  // Checked before allocating: a negative size would become a huge size_t. Exactly 16777216 bytes
  // is still accepted.
  if (size <= 0 || size > kMaxResourceText) return {};
  std::vector<char> buffer(static_cast<size_t>(size));
  // A separate variable, because the library overwrites it and the true capacity is needed for the
  // clamp below.
  int32_t filled = size;
  if (CpuGetResourceInfo(segId, buffer.data(), &filled) != DRV_ER_NONE) return {};
  // Never trust the library's length beyond the buffer it was given.
  if (filled <= 0) return {};
  if (filled > size) filled = size;
  return std::string(buffer.data(), static_cast<size_t>(filled));
}

std::string TCpu461Pool::StatusText(int32_t status) {
  switch (status) {
    case DRV_ST_COMPLETED: return "Завершено успешно";
    case DRV_ST_ERROR: return "Ошибка";
    case DRV_ST_ASYNC_STARTED: return "Асинхронная операция начата успешно";
    case DRV_ST_UNEXPECTED: return "Непредвиденная ошибка";
    // Unknown codes keep their number in the text, so a log line still identifies them.
    default: return Format("Статус не определен \"%d\"", status);
  }
}

std::string TCpu461Pool::ErrorText(int32_t error) {
  switch (error) {
    case DRV_ER_NONE: return "Ошибка отсутствует";
    case DRV_ER_UNSPECIFIED: return "не специфицированная ошибка";
    case DRV_ER_NOT_INITIALIZED: return "система не инициализирована";
    case DRV_ER_ALREADY_INITIALIZED: return "инициализация произведена ранее";
    case DRV_ER_NO_CALLBACK: return "не определена процедура обратного вызова";
    // Two distinct codes share one text; the number CheckStatus prints beside it tells them apart.
    case DRV_ER_RESOURCE_NOT_FOUND_5:
    case DRV_ER_RESOURCE_NOT_FOUND: return "ресурс не найден";
    case DRV_ER_RESOURCE_BUSY: return "ресурс занят";
    case DRV_ER_NOT_MAPPED: return "ресурс не отображён на конкретное устройство";
    case DRV_ER_DEVICE_ACCESS: return "не удалось получить доступ к устройству, на которое ссылается идентификатор ресурса";
    case DRV_ER_FILE_OPEN: return "не удалось открыть указанный файл";
    case DRV_ER_THREAD_CREATE: return "не удалось создать нить для выполнения запроса";
    case DRV_ER_THREAD_START: return "не удалось стартовать нить для выполнения запроса";
    case DRV_ER_EVENT_CREATE: return "не удалось создать событие для остановки процесса";
    case DRV_ER_ABORTED: return "операция прервана";
    case DRV_ER_MORE_MEMORY: return "недостаточно памяти для размещения списка";
    case DRV_ER_NO_INI_FILE: return "отсутствует файл инициализации (файл '.ini')";
    default: return Format("ошибка не определена \"%d\"", error);
  }
}

}  // namespace fsrv

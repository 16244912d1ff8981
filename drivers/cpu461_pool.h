// TCpu461Pool: up to eight driver libraries (slots 0..7, "SegID"), loaded
// from the [DLL] section, with one guarded and logged call per operation.
//
// Construction loads every named library and checks its twenty exports; it
// throws Exception with the exact failure text. Destruction unloads them (the
// owner finalises first). The pool takes no lock for slot operations: the
// owner calls InitializeAll/FinalizeAll under its connection lock and the
// other operations from one thread at a time. The event handler is called on the
// libraries' own threads; setting or clearing handlers is safe while
// callbacks are in flight: it returns once calls in flight have left the old
// handler, so the handler must not set handlers itself, nor wait for a lock
// its owner holds while doing so.
//
// Each initialised slot gets one of a fixed set of context-free callback
// entries, bound to (pool, SegID) until the pool dies; several pools may
// live at once. A library calling back after its pool has gone is ignored.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace fsrv {

class TCpu461Pool {
 public:
  static constexpr int kSlots = 8;
  using EventHandler = std::function<void(TCpu461Pool& pool, int32_t segId, int32_t event,
                                          int32_t resId, int32_t status, int32_t error)>;
  using LogHandler = std::function<void(const std::string& line)>;

  // `dll` are the [DLL] entries as name=value pairs (name = slot number).
  explicit TCpu461Pool(const std::vector<std::pair<std::string, std::string>>& dll);
  ~TCpu461Pool();
  TCpu461Pool(const TCpu461Pool&) = delete;
  TCpu461Pool& operator=(const TCpu461Pool&) = delete;

  void SetEventHandler(EventHandler h);
  void SetLogHandler(LogHandler h);

  bool Loaded(int segId) const;

  bool CpuInitialize(int segId);
  bool CpuFinalize(int segId);
  bool CpuTerminateAllProcesses(int segId);
  int32_t CpuGetResourceInfo(int segId, char* buffer, int32_t* size);
  int32_t CpuCatchPlayChannel(int segId, int32_t resId);
  int32_t CpuStartPlayMessageList(int segId, int32_t resId, const std::string& fileList, int32_t mode);
  int32_t CpuFreePlayChannel(int segId, int32_t resId);
  int32_t CpuCatchRecordChannel(int segId, int32_t resId);
  int32_t CpuStartRecordFile(int segId, int32_t resId, const std::string& fileName);
  int32_t CpuFreeRecordChannel(int segId, int32_t resId);

  bool InitializeAll();
  bool FinalizeAll();

  // The two-call resource list procedure; "" for an empty slot or any failure.
  std::string ReadResourceText(int segId);

  static std::string StatusText(int32_t status);
  static std::string ErrorText(int32_t error);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fsrv

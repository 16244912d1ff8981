// The driver library interface on the C++ side: the types of the twenty
// exports. Prototypes, status words, events and error codes are in the public
// fs_driver.h. Header only; no state.
#pragma once
#include <cstdint>

#include "fs_driver.h"

namespace fsrv::mmi {

using TDriverCallback = DriverCallback;

using TInitialize = int32_t (*)(DriverCallback Callback, int32_t* Error);
using TFinalize = int32_t (*)(int32_t* Error);
using TStopAllProcesses = int32_t (*)(int32_t* Error);
using TTerminateAllProcesses = int32_t (*)();
using TStartRecordFile = int32_t (*)(int32_t ResID, const char* FileName, int32_t* Error);
using TStopRecordFile = int32_t (*)(int32_t ResID, int32_t* Error);
using TStartPlayBuffer = int32_t (*)(int32_t ResID, const void* Buffer, int32_t Size, int32_t* Error);
using TStopPlayBuffer = int32_t (*)(int32_t ResID, int32_t* Error);
using TStartPlayMessage = int32_t (*)(int32_t ResID, const char* FileName, int32_t* Error);
using TStartPlayMessageList = int32_t (*)(int32_t ResID, const char* FileList, int32_t Mode,
                                          int32_t* Error);
using TStopPlayMessage = int32_t (*)(int32_t ResID, int32_t* Error);
using TStartRecordBuffer = int32_t (*)(int32_t ResID, void* Buffer, int32_t Size, int32_t* Error);
using TStopRecordBuffer = int32_t (*)(int32_t ResID, int32_t* Error);
using TCatchChannel = int32_t (*)(int32_t ResID, int32_t* Error);
using TFreeChannel = int32_t (*)(int32_t ResID, int32_t* Error);
using TCatchRecordChannel = int32_t (*)(int32_t ResID, int32_t* Error);
using TFreeRecordChannel = int32_t (*)(int32_t ResID, int32_t* Error);
using TCatchPlayChannel = int32_t (*)(int32_t ResID, int32_t* Error);
using TFreePlayChannel = int32_t (*)(int32_t ResID, int32_t* Error);
using TGetResourceInfo = int32_t (*)(char* Buffer, int32_t* Size, int32_t* Error);

// Decides success from the status alone: both a finished operation and one merely started count as
// accepted, and every other value, including codes unknown here, is a refusal. With
// DRV_ST_ASYNC_STARTED the outcome is still open, so true means the library took the request, not
// that the work is done. The Error value an export writes beside its status is not looked at.
// TCpu461Pool's CheckStatus relies on this to choose between silence and a log line, so a status
// added here also stops being logged as a failure.
inline bool StatusAccepted(int32_t status) {
  return status == DRV_ST_COMPLETED || status == DRV_ST_ASYNC_STARTED;
}

}  // namespace fsrv::mmi

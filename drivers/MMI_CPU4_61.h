// The driver library interface on the C++ side: the types of the twenty
// exports (prototypes in fs_driver.h), the event numbers, status words and
// error codes. Header only; no state.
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

// Status words returned by every export; 0 and 2 mean accepted.
enum : int32_t {
  stCompleted = 0,
  stError = 1,
  stAsyncStarted = 2,
  stUnexpected = 3,
};

inline bool StatusAccepted(int32_t status) { return status == stCompleted || status == stAsyncStarted; }

// Events passed to the callback.
enum : int32_t {
  evRecordEnded = 1,
  evIgnored = 2,
  evPlayEnded = 3,
  evPlayStopped = 4,
  evRecordCaught = 5,
  evRecordFreed = 6,
  evPlayCaught = 7,
  evPlayFreed = 8,
  evPlayEnded2 = 15,
  evPlayStopped2 = 16,
};

// Error codes written to the Error word.
enum : int32_t {
  erNone = 0,
  erUnspecified = 1,
  erNotInitialized = 2,
  erAlreadyInitialized = 3,
  erNoCallback = 4,
  erResourceNotFound5 = 5,
  erResourceNotFound = 6,
  erResourceBusy = 7,
  erNotMapped = 8,
  erDeviceAccess = 9,
  erFileOpen = 10,
  erThreadCreate = 11,
  erThreadStart = 12,
  erEventCreate = 13,
  erAborted = 14,
  erMoreMemory = 15,
  erNoIniFile = 16,
};

}  // namespace fsrv::mmi

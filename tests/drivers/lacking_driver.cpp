// A driver library with every export but StopPlayBuffer.
#include <cstdint>

#include "fs_driver.h"

extern "C" {
// C linkage keeps each name unmangled, so the exports can be looked up by their plain names. This
// stub and Finalize clear the error and return 0, writing through the pointer unchecked, so the
// caller must pass a valid one.
int32_t Initialize(DriverCallback, int32_t* e) { *e = 0; return 0; }
int32_t Finalize(int32_t* e) { *e = 0; return 0; }
int32_t TerminateAllProcesses(void) { return 0; }
// From here down each stub fails alike: it returns 1 and stores 1 as the error. The name buffer
// and the count stay untouched, so a caller must not read them after this result.
int32_t GetResourceInfo(char*, int32_t*, int32_t* e) { *e = 1; return 1; }
int32_t CatchPlayChannel(int32_t, int32_t* e) { *e = 1; return 1; }
int32_t StartPlayMessageList(int32_t, const char*, int32_t, int32_t* e) { *e = 1; return 1; }
int32_t FreePlayChannel(int32_t, int32_t* e) { *e = 1; return 1; }
int32_t CatchRecordChannel(int32_t, int32_t* e) { *e = 1; return 1; }
int32_t StartRecordFile(int32_t, const char*, int32_t* e) { *e = 1; return 1; }
int32_t FreeRecordChannel(int32_t, int32_t* e) { *e = 1; return 1; }
int32_t StopAllProcesses(int32_t* e) { *e = 1; return 1; }
int32_t StopRecordFile(int32_t, int32_t* e) { *e = 1; return 1; }
int32_t StartPlayMessage(int32_t, const char*, int32_t* e) { *e = 1; return 1; }
int32_t StopPlayMessage(int32_t, int32_t* e) { *e = 1; return 1; }
int32_t CatchChannel(int32_t, int32_t* e) { *e = 1; return 1; }
int32_t FreeChannel(int32_t, int32_t* e) { *e = 1; return 1; }
int32_t StartRecordBuffer(int32_t, void*, int32_t, int32_t* e) { *e = 1; return 1; }
int32_t StopRecordBuffer(int32_t, int32_t* e) { *e = 1; return 1; }
// Do not add StopPlayBuffer beside this one: its absence is what sets this library apart.
int32_t StartPlayBuffer(int32_t, const void*, int32_t, int32_t* e) { *e = 1; return 1; }
}

/* The driver library interface. Every export returns a status:
   0 completed, 1 error, 2 asynchronous operation started, 3 unexpected error.
   Error receives the library's error code (0..16); the server presets it to 2
   except for Initialize and Finalize.
   The callback may be called from any thread of the library, never after
   Finalize has returned; the server only copies its values.
   GetResourceInfo is called twice: with Buffer NULL and *Size -1 it answers
   Error 15 and the bytes needed in *Size; with such a buffer it fills it with
   CR LF separated "ResID=Type" lines, Error 0 and the text length in *Size.
   The library reads its own settings from the .ini of its own name. */
#ifndef FS_DRIVER_H
#define FS_DRIVER_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

typedef void (*DriverCallback)(int32_t Event, int32_t ResID, int32_t Status, int32_t Error);

int32_t Initialize(DriverCallback Callback, int32_t *Error);
int32_t Finalize(int32_t *Error);
int32_t TerminateAllProcesses(void);
int32_t GetResourceInfo(char *Buffer, int32_t *Size, int32_t *Error);
int32_t CatchPlayChannel(int32_t ResID, int32_t *Error);
int32_t StartPlayMessageList(int32_t ResID, const char *FileList, int32_t Mode, int32_t *Error);
int32_t FreePlayChannel(int32_t ResID, int32_t *Error);
int32_t CatchRecordChannel(int32_t ResID, int32_t *Error);
int32_t StartRecordFile(int32_t ResID, const char *FileName, int32_t *Error);
int32_t FreeRecordChannel(int32_t ResID, int32_t *Error);
/* Exported, never called by the server. */
int32_t StopAllProcesses(int32_t *Error);
int32_t StopRecordFile(int32_t ResID, int32_t *Error);
int32_t StartPlayMessage(int32_t ResID, const char *FileName, int32_t *Error);
int32_t StopPlayMessage(int32_t ResID, int32_t *Error);
int32_t CatchChannel(int32_t ResID, int32_t *Error);
int32_t FreeChannel(int32_t ResID, int32_t *Error);
int32_t StartRecordBuffer(int32_t ResID, void *Buffer, int32_t Size, int32_t *Error);
int32_t StopRecordBuffer(int32_t ResID, int32_t *Error);
int32_t StartPlayBuffer(int32_t ResID, const void *Buffer, int32_t Size, int32_t *Error);
int32_t StopPlayBuffer(int32_t ResID, int32_t *Error);

#ifdef __cplusplus
}
#endif
#endif

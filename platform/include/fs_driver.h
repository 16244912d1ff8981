/* The driver library interface. Every export returns a status word
   (DRV_ST_*); DRV_ST_COMPLETED and DRV_ST_ASYNC_STARTED mean accepted.
   Error receives the library's error code (DRV_ER_*); the server presets it
   to DRV_ER_NOT_INITIALIZED except for Initialize and Finalize.
   The callback may be called from any thread of the library, never after
   Finalize has returned; the server only copies its values. Its Event is one
   of DRV_EV_*.
   GetResourceInfo is called twice: with Buffer NULL and *Size -1 it answers
   DRV_ER_MORE_MEMORY and the bytes needed in *Size; with such a buffer it
   fills it with CR LF separated "ResID=Type" lines, DRV_ER_NONE and the text
   length in *Size.
   The library reads its own settings from the .ini of its own name. */
#ifndef FS_DRIVER_H
#define FS_DRIVER_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* Status words returned by every export. */
enum {
  DRV_ST_COMPLETED = 0,
  DRV_ST_ERROR = 1,
  DRV_ST_ASYNC_STARTED = 2,
  DRV_ST_UNEXPECTED = 3
};

/* Events passed to the callback. */
enum {
  DRV_EV_RECORD_ENDED = 1,    /* Error DRV_ER_NONE = success */
  DRV_EV_IGNORED = 2,
  DRV_EV_PLAY_ENDED = 3,      /* Error DRV_ER_NONE = success */
  DRV_EV_PLAY_STOPPED = 4,    /* the server frees the play channel */
  DRV_EV_RECORD_CAUGHT = 5,   /* Status 0 = success */
  DRV_EV_RECORD_FREED = 6,
  DRV_EV_PLAY_CAUGHT = 7,     /* Status 0 = success */
  DRV_EV_PLAY_FREED = 8,
  DRV_EV_PLAY_ENDED_2 = 15,   /* as DRV_EV_PLAY_ENDED */
  DRV_EV_PLAY_STOPPED_2 = 16  /* as DRV_EV_PLAY_STOPPED */
};

/* Error codes written to the Error word. */
enum {
  DRV_ER_NONE = 0,
  DRV_ER_UNSPECIFIED = 1,
  DRV_ER_NOT_INITIALIZED = 2,
  DRV_ER_ALREADY_INITIALIZED = 3,
  DRV_ER_NO_CALLBACK = 4,
  DRV_ER_RESOURCE_NOT_FOUND_5 = 5,
  DRV_ER_RESOURCE_NOT_FOUND = 6,
  DRV_ER_RESOURCE_BUSY = 7,
  DRV_ER_NOT_MAPPED = 8,
  DRV_ER_DEVICE_ACCESS = 9,
  DRV_ER_FILE_OPEN = 10,
  DRV_ER_THREAD_CREATE = 11,
  DRV_ER_THREAD_START = 12,
  DRV_ER_EVENT_CREATE = 13,
  DRV_ER_ABORTED = 14,
  DRV_ER_MORE_MEMORY = 15,
  DRV_ER_NO_INI_FILE = 16
};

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

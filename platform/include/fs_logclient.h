/* The log server library interface: LogClient.so. Booleans are one byte. */
#ifndef FS_LOGCLIENT_H
#define FS_LOGCLIENT_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

uint8_t DLL_Initialize(const char *Setting, int32_t Value);
void DLL_Finalize(void);
uint8_t DLL_MessageToLogServer(double Time, const char *ProcessName, const char *ModuleName,
                               const char *Tag, const char *Text);

#ifdef __cplusplus
}
#endif
#endif

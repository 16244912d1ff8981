/* The transport library interface: srv_ZELO_TPKT_Transport.so.
   Every function returns -1 on failure with the reason in errno. */
#ifndef FS_TRANSPORT_H
#define FS_TRANSPORT_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

typedef void (*TPKTDataEvent)(int32_t Client, const void *Data, int32_t Length); /* OnSent, OnReceive */
typedef void (*TPKTPeerEvent)(int32_t Client, const char *Address, int32_t Port); /* OnConnect, OnDisconnect */

int32_t StartTPKTServer(const char *Params, int32_t Port, TPKTDataEvent OnSent,
                        TPKTDataEvent OnReceive, TPKTPeerEvent OnConnect, TPKTPeerEvent OnDisconnect);
int32_t StopTPKTServer(int32_t Handle);
int32_t SendToClient(int32_t Handle, int32_t Client, const void *Data, int32_t Length);
int32_t SendToAll(int32_t Handle, const void *Data, int32_t Length);
int32_t DisconnectClient(int32_t Handle, int32_t Client);

#ifdef __cplusplus
}
#endif
#endif

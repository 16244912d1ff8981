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
/* Optional: Count records to every client, in order, as SendToAll would send
   them one by one (one OnSent each), written together where the socket
   takes them. Each client gets all of them or none; -1 when a client could
   not take them (the others got them). A library without it is sent to
   record by record. */
int32_t SendManyToAll(int32_t Handle, const void *const *Data, const int32_t *Lengths, int32_t Count);
/* Enabled 0 stops reading from a client (no OnReceive for it until reading is
   enabled again; the peer is held back by TCP), non-zero resumes. The last
   call wins, whichever thread makes it. */
int32_t SetClientReading(int32_t Handle, int32_t Client, int32_t Enabled);

#ifdef __cplusplus
}
#endif
#endif

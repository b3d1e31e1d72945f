/* qdrm: reliable datagram messaging between the nodes of a cluster.
 *
 * One UDP socket carries two services between the group services daemons of
 * different nodes:
 *  - unreliable datagrams (PRM_OPT_DATAGRAM): sent at once, unnumbered,
 *    never acknowledged or retransmitted;
 *  - sequenced messages: per destination node a queue and a send window of
 *    one message, 16-bit sequence numbers, acknowledgements, a
 *    synchronisation handshake that aligns the numbers of two nodes, and
 *    retransmission every interval up to a transmission limit
 *    (PRM_OPT_UNACKED messages are numbered but not acknowledged).
 * Every outcome of a send is reported through the one result callback.
 *
 * Node numbers are 0 to PRM_MAX_NODE.  The own node number and the address
 * of every other node come from the topology client (see qdrm_seams.h).
 * All nodes use the same UDP port; each binds it on its own address.
 *
 * Threads: the library holds no lock and starts no thread.  One thread makes
 * every call that changes state (sends, PrmRecv with a buffer, PrmRetry,
 * PrmPurge, PrmGiveUp, PrmTryAgain); the callback runs on that thread, from
 * inside the call that finished the message, and must not call the library.
 * A second thread may call PrmRecv with a null buffer to wait on the socket:
 * that touches nothing else.  The caller's thread needs the trace front
 * end's 64 KB of stack.
 *
 * Results: PrmInit returns 0 or an error code; most others return 0 or -1
 * with the reason in PrmErrno (the PRM_E_* codes, 1 for an invalid argument,
 * or a Windows Sockets error number).  PrmRecv has results of its own.
 *
 * Received datagrams are checked before the protocol sees them: one shorter
 * than the header, one whose length field disagrees with the bytes
 * received, and one that does not come from an address (and the port)
 * configured for the node it names as its sender are dropped (PrmRecv -1,
 * PrmErrno PRM_E_BAD_MESSAGE) and counted (PrmGetDropCounts).
 *
 * Every datagram ends in a 32-byte trailer after its data (qdkey.h): the
 * sender's epoch and counter and a MAC under the cluster key.  A datagram
 * whose MAC fails, or whose counter the receiver has taken already or whose
 * epoch is older than the sender's latest, is dropped in the same way,
 * counted, and noted in the node's log (qdlg) at most once a minute per
 * sender.  PrmInit fails (PRM_E_INIT_DATA, the reason traced) when the node
 * has no usable cluster key.  Sizes given to the library are those of
 * header and data: the trailer is the library's own.
 */
#ifndef QDRM_H
#define QDRM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PRM_MAX_NODE 1024
#define PRM_NODES (PRM_MAX_NODE + 1)
#define PRM_HEADER_SIZE 56
#define PRM_UNLIMITED 2147483647 /* transmission limit: for ever; wait: for ever */

/* Option word of PrmSendTo and PrmMcastTo; 0 is an ordinary reliable send. */
#define PRM_OPT_DATAGRAM 0xC0000000ul   /* unreliable, at once, unnumbered */
#define PRM_OPT_UNACKED 0x80000000ul    /* numbered, not acknowledged */
#define PRM_OPT_URGENT 0x40000000ul     /* queued ahead of non-urgent messages */
#define PRM_OPT_NEED_ROUTE 0x20000000ul /* fail (error 5) when no route */

/* Message types and data flags of the header. */
#define PRM_TYPE_DATA 1
#define PRM_TYPE_ACK 2
#define PRM_TYPE_SYNC_REQUEST 4
#define PRM_TYPE_SYNC_REPLY 8
#define PRM_FLAG_UNSEQUENCED 0x80
#define PRM_FLAG_UNACKED 0x40

/* Error codes (PrmErrno, PrmStrerror). */
#define PRM_E_INVALID_ARGUMENT 1
#define PRM_E_NO_MEMORY_ENGINE 2
#define PRM_E_UNKNOWN 1000
#define PRM_E_QUEUE_FULL 1001
#define PRM_E_QUEUE_EMPTY 1002
#define PRM_E_LOCAL_NODE 1003
#define PRM_E_NO_ROUTE 1004
#define PRM_E_BAD_MESSAGE 1005
#define PRM_E_SHORT_ICMP 1006
#define PRM_E_NO_SUCH_MESSAGE 1007
#define PRM_E_NO_SUCH_SERVICE 1008
#define PRM_E_SELF 1009
#define PRM_E_INIT_DATA 1010
#define PRM_E_UDP_SOCKET 1011
#define PRM_E_ICMP_SOCKET 1012
#define PRM_E_NO_MEMORY 1013
#define PRM_E_ENQUEUE 1014
#define PRM_E_NODE_RANGE 1015
#define PRM_E_HANDLE 1016
#define PRM_E_WINDOW_EMPTY 1017
#define PRM_E_SEQUENCE 1018
#define PRM_E_TIME 1019
#define PRM_E_STATE 1020
#define PRM_E_INTERNAL 1099

/* Results of PrmRecv besides 0 (delivered) and -1 (bad datagram). */
#define PRM_RECV_DELIVERED 0
#define PRM_RECV_BAD (-1)
#define PRM_RECV_CONSUMED (-2)
#define PRM_RECV_TIMEOUT 3
#define PRM_RECV_TOO_LARGE 1021
#define PRM_RECV_SOCKET 1022
#define PRM_RECV_READY 1023

/* Errors of a failed send in PrmResult.error. */
#define PRM_RESULT_LIMIT 3
#define PRM_RESULT_NO_ROUTE 5

/* The 56-byte datagram header, little-endian on the wire as in memory. */
typedef struct PrmMsgHeader {
  int16_t src;     /* 0: sender node */
  int16_t dst;     /* 2: destination node */
  uint16_t zero;   /* 4: always 0 */
  uint16_t resync; /* 6: data: where the receiver may restart */
  uint16_t seq;    /* 8: sequence number */
  uint16_t ack;    /* 10: acknowledgement number */
  uint8_t reserved1[12];
  int32_t applHandle; /* 24: data: the sender's handle */
  uint8_t reserved2[16];
  uint8_t type;  /* 44: PRM_TYPE_* */
  uint8_t flags; /* 45: PRM_FLAG_* (data only) */
  uint8_t reserved3[2];
  int32_t length; /* 48: bytes of data after the header */
  uint8_t reserved4[4];
} PrmMsgHeader;

/* The report of a finished or failed send. */
typedef struct PrmResult {
  int32_t node;       /* destination; -1 for a finished multicast datagram */
  int32_t applHandle; /* the handle given with the send */
  int32_t rc;         /* 0 success, -1 failure */
  int32_t error;      /* 0, PRM_RESULT_LIMIT or PRM_RESULT_NO_ROUTE */
  int32_t useCnt;     /* destinations still unfinished; 0: done everywhere */
} PrmResult;

typedef void (*PrmCallback)(PrmResult result);

/* Received datagrams dropped by the checks above, since PrmInit. */
typedef struct PrmDropCounts {
  uint32_t shortDatagram; /* fewer bytes than the header */
  uint32_t badLength;     /* length field disagrees with the bytes received */
  uint32_t wrongSource;   /* not from an address of the node named as sender */
  uint32_t badHeader;     /* sender out of range, not for us, unknown type */
  uint32_t badMac;        /* failed the cluster key's MAC */
  uint32_t replayed;      /* a counter already taken, or an older epoch */
} PrmDropCounts;

/* Code of the last failure; 0 after PrmInit; not cleared by successes. */
extern int PrmErrno;

/* (Re)initialises: forgets every message and node state (without reports),
 * gets the own node number (PRM_E_LOCAL_NODE), resolves `service` (a decimal
 * number 1025..32767 is the port, anything else a "udp" service name:
 * PRM_E_NO_SUCH_SERVICE), opens and binds the socket (PRM_E_UDP_SOCKET) and
 * stores it in *socketOut.  1 for a null service or callback; PRM_E_INIT_DATA
 * when the node's cluster key cannot be loaded.  A failed
 * socket start-up returns its Windows Sockets error.  Interval and limit
 * are kept.  0 on success. */
int PrmInit(const char* service, PrmCallback callback, int* socketOut);

/* Ends the use of Windows Sockets; keeps the socket and messages.  0. */
int PrmTerm(void);

/* Retransmission interval in seconds (>= 1) and transmission limit (>= 1,
 * PRM_UNLIMITED for ever).  1 with PrmErrno 1 for an interval below 1
 * (nothing changed) or a limit below 1 (the interval is then stored). */
int PrmSet(int interval, int limit, int spare1, int spare2);

/* Sends `length` bytes to `node`.  -1 when the message does not fit into one
 * datagram (PrmErrno unchanged); -1 with PRM_E_SELF, PRM_E_NODE_RANGE,
 * PRM_E_NO_MEMORY, PRM_E_ENQUEUE, PRM_E_INVALID_ARGUMENT (negative length,
 * null data, not initialised).  0 once sent or queued; the outcome comes
 * through the callback. */
int PrmSendTo(int node, const char* data, int length, int applHandle, unsigned long options);

/* Sends one message to each of `count` nodes (one record shared by all).
 * Refused with -1 as PrmSendTo, the oversize check included; a refused
 * destination withdraws the message from every queue.  Multicast datagrams
 * and unacknowledged messages are reported once, with node -1, when the
 * last destination is done.  count 0: 0, nothing sent. */
int PrmMcastTo(const int* nodes, int count, const char* data, int length, int applHandle,
               unsigned long options);

/* Waits up to timeoutSeconds (PRM_UNLIMITED: for ever) for a datagram on
 * `socket` (which must be PrmInit's, else -1 with PrmErrno unchanged), reads
 * it into buffer and runs the protocol.  0: a data message is delivered
 * (header then data in buffer); PRM_RECV_CONSUMED: nothing to deliver;
 * -1: bad datagram (PRM_E_BAD_MESSAGE, PRM_E_SEQUENCE or a protocol
 * failure); PRM_RECV_TIMEOUT; PRM_RECV_TOO_LARGE: the datagram was longer
 * than size (it is consumed); PRM_RECV_SOCKET: PrmErrno holds the Windows
 * Sockets error; PRM_RECV_READY: readable and buffer is null, nothing read. */
int PrmRecv(int socket, char* buffer, int size, int timeoutSeconds);

/* Runs every retransmission that is due.  0, or -1 when a step failed. */
int PrmRetry(void);

/* Cancels the message with this handle everywhere, without callback.
 * -1 with PRM_E_NO_SUCH_MESSAGE when there is none. */
int PrmPurge(int applHandle);

/* Abandons the message in node key.node's window (it must have
 * key.applHandle), with the node's whole queue when all is 1; no callback.
 * -1 with PRM_E_NODE_RANGE, PRM_E_WINDOW_EMPTY or PRM_E_HANDLE. */
int PrmGiveUp(PrmResult key, int all);

/* Restarts the retransmission of the message in node key.node's window at
 * once, counting transmissions from 0 again.  The failures of PrmGiveUp, and
 * PRM_E_INTERNAL when the send fails. */
int PrmTryAgain(PrmResult key);

/* Unfinished sends: per node the message in the window plus the queue. */
int PrmWaiting(void);

/* The text of a code: below 1000 the C library's, 1000..1020 and 1099 the
 * library's, anything else "Unknown PRM error". */
const char* PrmStrerror(int code);

/* Why the last PrmInit failed, in words for the daemon's start-up error (the
 * missing cluster key's path; the port that could not be bound and, when it
 * is in use, its holder); "" after a successful one.  Valid until the next
 * PrmInit. */
const char* PrmInitFailure(void);

/* The drop counters since PrmInit; a null pointer does nothing. */
void PrmGetDropCounts(PrmDropCounts* counts);

#ifdef __cplusplus
}
#endif

#endif /* QDRM_H */

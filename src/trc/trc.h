/* qdtrc: the trace client.
 *
 * One shared trace buffer per trace key (QDTRCKEY) per node: every process
 * of the node attaches to it and appends hook records under one named mutex.
 * Components test a bit of trcevents before building a record; the words
 * trcevents, trcflags and trcmask are shared by every process of the node
 * that loads this library, so turning an event class on anywhere turns it on
 * everywhere at once.
 *
 * Kernel objects of one key (all in the node's namespace):
 *   key ".sem"    the buffer mutex (recursive; a dead holder abandons it);
 *   key ".mem"    the mapping: trcHeader, then the record area;
 *   key ".words"  the shared words, mapped when the library loads;
 *   key ".MERVOXTRCSEMTRACE." pid   the event the keeper of that pid waits on.
 * The key is read from QDTRCKEY when the library loads (the shared words)
 * and on every trcGetKey call (everything else); a process must not change
 * QDTRCKEY once it traces.
 *
 * Callers:
 *   - Record writers (trcwriterec, trcWrite) may be called from any thread
 *     at any time; they never fail visibly and allocate nothing.
 *   - Control operations (trcOn, trcChg, trcOff, trcClear, trcDump) and
 *     trcAttach/trcDetach may be called from any thread; they serialise with
 *     the writers of the process.  They return 0 (trcAttach: the header), or
 *     -1 (null) with trcErrno set.  trcErrno is one word per process.
 *   - The low-level operations (trcSem*, trcShm*, trcFile*) are the building
 *     blocks of the above; trcSemP/trcSemV take and release the buffer mutex
 *     directly and must not be mixed with writers on other threads.
 *
 * Error numbers in trcErrno: TRC_EEXIST 16 the buffer or object exists,
 * TRC_ENOENT 23 not found or closed, TRC_EINVAL 36 invalid request,
 * TRC_ENOKEEPER 38 the keeper process did not start, TRC_ESHORT 45 short
 * write while dumping, -n any other Windows error n.
 */
#ifndef TRC_H
#define TRC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The words shared by all processes of the node.  Reading one is one load
 * through trc_shared (which points at a zero page until the shared segment is
 * mapped, so tracing is off until then). */
struct trc_shared_words {
  volatile uint32_t events;
  volatile uint32_t flags;
  volatile uint8_t mask[32];
};
extern struct trc_shared_words* trc_shared;
#define trcevents (trc_shared->events)
#define trcflags (trc_shared->flags)
#define trcmask (trc_shared->mask)

/* ---- Layout of the buffer ---------------------------------------------- */

#define TRC_HEADER_SIZE 3008   /* bytes of trcHeader */
#define TRC_SIZE_EXTRA 3012    /* header plus one word, added when sizing */
#define TRC_SEGMENT 65536      /* no record crosses a segment boundary */
#define TRC_RECORD_OVERHEAD 20 /* T = data length + 20 */
#define TRC_RECORD_HEAD 16     /* pid, tid, 0, tick at the start of data */
#define TRC_EMPTY_RECORD 8     /* the first record after on or clear */
#define TRC_COMPONENT_SLOTS 256
#define TRC_SLOT_FREE "......."
#define TRC_STAGING_REQUEST 32784 /* mapping request of a file-mode buffer */
#define TRC_MAP_MIN 3145728       /* mapping sizes are at least 3 MB */
#define TRC_MAP_MAX 12582912      /* and the wanted size at most 12 MB */
#define TRC_KEY_MAX 100           /* longest object name */
/* Largest data length of one record: T + 8 must stay inside one segment. */
#define TRC_MAX_DATA_LIMIT (TRC_SEGMENT - 8 - 1 - TRC_RECORD_OVERHEAD)

/* Header flags. */
#define TRC_FLAG_MEMORY 0x01
#define TRC_FLAG_FILE 0x02
#define TRC_FLAG_NATIVE 0x04
#define TRC_FLAG_STOP_WHEN_FULL 0x10
#define TRC_FLAG_NATIVE2 0x20
#define TRC_FLAG_EXIT_TRAP 0x40
#define TRC_FLAG_SPARE 0x80

/* trcErrno values. */
#define TRC_EEXIST 16
#define TRC_ENOENT 23
#define TRC_EINVAL 36
#define TRC_ENOKEEPER 38
#define TRC_ESHORT 45

/* The buffer header, at offset 0 of the mapping and of a trace file.  All
 * words little-endian, texts NUL-terminated in their fields (a component
 * name of 8 characters fills its slot). */
struct trcHeader {
  char magic[8];                           /*    0 "@TRACE@" */
  uint32_t size_extra;                     /*    8 3012 */
  char version[8];                         /*   12 "1.00" */
  char system[8];                          /*   20 "NT" */
  char system_version[8];                  /*   28 "4.0" */
  char processor[8];                       /*   36 "80x86" */
  char components[TRC_COMPONENT_SLOTS][8]; /* 44 */
  uint32_t reserved1;                      /* 2092 */
  uint32_t reserved2;                      /* 2096 */
  uint32_t closed;                         /* 2100 1 once trace is off */
  uint32_t generation;                     /* 2104 bumped on every selection change */
  uint32_t stopped;                        /* 2108 a stop-when-full buffer filled */
  int32_t pid_filter;                      /* 2112 -1 any */
  int32_t tid_filter;                      /* 2116 -1 any */
  int32_t cpid_filter;                     /* 2120 -1 any */
  uint32_t value_filter;                   /* 2124 0 any */
  int32_t spare_filter;                    /* 2128 */
  int32_t countdown;                       /* 2132 */
  int32_t max_data;                        /* 2136 data bytes per record, head included */
  uint32_t flags;                          /* 2140 */
  uint32_t mask_levels;                    /* 2144 */
  uint32_t reserved3;                      /* 2148 */
  uint8_t masks[6][32];                    /* 2152 selection masks */
  uint8_t exit_masks[6][32];               /* 2344 exit-trap masks */
  uint8_t reserved4[192];                  /* 2536 */
  uint32_t length;                         /* 2728 record area L, a multiple of 65536 */
  uint32_t write_offset;                   /* 2732 the zero word after the newest record */
  char file_name[256];                     /* 2736 absolute trace file name or empty */
  uint32_t map_size;                       /* 2992 */
  uint32_t wanted_size;                    /* 2996 */
  uint32_t reserved5;                      /* 3000 */
  int32_t keeper_pid;                      /* 3004 -1 until the keeper waits */
};

/* Offsets of the words of a record (trcRecord) in the record area. */
#define TRC_REC_LENGTH 0
#define TRC_REC_HOOK 4
#define TRC_REC_ID 8
#define TRC_REC_VALUE 12
#define TRC_REC_DATA 16

/* ---- Per-process data --------------------------------------------------- */

extern struct trcHeader* trcPtr;    /* the attached header, null when not */
extern unsigned char* trcBufferPtr; /* the record area, trcPtr + 3008 */
extern int trcErrno;

/* ---- Writers ------------------------------------------------------------ */

/* Writes one record: three words, then up to three pieces as (int length,
 * const void* pointer) pairs, ended by a 0 length.  The record's data starts
 * with the 16-byte record head (process id, thread id, 0, tick count).
 * Attaches on first use; writes nothing while no buffer can be attached. */
void trcwriterec(uint32_t hook, uint32_t id, uint32_t value, ...);

/* The record writer under trcwriterec.  The variable part holds pieces as
 * (negative int length, const void* pointer) pairs and ends with an int
 * N >= 0; when N > 0, N bytes of data follow as ceil(N/4) unsigned int
 * arguments (little-endian, the last one padded) and are stored before the
 * pieces.  Returns 0. */
int trcWrite(uint32_t hook, uint32_t id, uint32_t value, ...);

/* Native writer: returns the hook word and does nothing else. */
uint32_t trcWriteNative(uint32_t hook, uint32_t id, uint32_t value, int len, const void* ptr);

/* First-use attach of a writer: records the process id, attaches (slot 2,
 * named by the library's build level) and takes the native and exit-trap
 * switches from the header.  0, or -1 with trcErrno. */
int trcinit(void);

/* Attaches the process to the buffer of the current key, or returns the
 * current header when already attached.  When name is not null, up to 8 of
 * its characters go into component slot (slot mod 256).  Null with trcErrno
 * on failure (23 when the buffer is closed). */
struct trcHeader* trcAttach(int key, int slot, const char* name);

/* Detaches: closes the trace file, unmaps the buffer, releases and closes the
 * mutex.  Returns 0. */
int trcDetach(void);

/* Sets the caller id tested by the caller-id filter; returns it. */
int trcSetCpid(int id);

/* The object name key + suffix in a buffer of the calling thread, valid until
 * its next call.  The key is QDTRCKEY, or "QDTRCKEY" when unset.  When the
 * name would exceed 100 characters, the key (first cut to 100) is cut to
 * (key length - suffix length - 1) characters. */
const char* trcGetKey(const char* suffix);

/* Build level from a source id "path, component, release, build": an id that
 * starts with '%' is returned as it is; else the fourth field (skipping one
 * character after the third comma, then blanks, up to the next comma);
 * "......." with fewer than three commas.  Static 256-byte buffer. */
const char* trcGetBldLvl(const char* source_id);

/* Maps a Windows error onto trcErrno: 0 returns 0 and leaves it; 2, 123 and
 * 187 give 23; 183 gives 16; any other n gives -n.  Returns -1 unless 0. */
int trcSetErrno(uint32_t error);

/* ---- Control ------------------------------------------------------------ */

/* Turns trace on for the current key (see the header's flags), creating the
 * mutex, the mapping, the optional trace file and the header, and starting
 * the keeper qdtrcd from the installation's bin directory.  Returns once the
 * keeper waits (writers of the calling process wait meanwhile; the wait
 * ends early when the keeper process dies).  Fails with 36 for a length under 65536, 16 when trace
 * is on already, 38 when the keeper did not start, else the mapped Windows error; a failing call
 * removes what it created. */
int trcOn(int key, const uint8_t masks[6][32], int32_t pid_filter, int32_t tid_filter,
          int32_t cpid_filter, uint32_t value_filter, int32_t spare, int32_t countdown,
          int32_t max_data, uint32_t flags, const uint8_t exit_masks[6][32], const char* file_name,
          uint32_t length);

/* Changes the selection of the buffer the process is attached to (23 when it
 * is not); of the flags only 0x40 (arm the exit trap) is looked at. */
int trcChg(int key, const uint8_t masks[6][32], int32_t pid_filter, int32_t tid_filter,
           int32_t cpid_filter, uint32_t value_filter, int32_t spare, int32_t countdown,
           int32_t max_data, uint32_t flags, const uint8_t exit_masks[6][32]);

/* Turns trace off: closes the buffer and wakes its keeper.  23 when no
 * buffer is on. */
int trcOff(int key);

/* Empties the record area (36 for a native buffer).  The stopped flag stays. */
int trcClear(int key);

/* Writes the header and the memory buffer to an open file descriptor (36 when
 * the buffer is not in memory, 45 on a write of 0 bytes).  The process stays
 * attached. */
int trcDump(int key, int fd);

/* ---- Low-level operations ----------------------------------------------- */

int trcSemCreate(void); /* create key.sem, not owned */
int trcSemAttach(void); /* open key.sem (kept when open already) */
int trcSemP(void);      /* take it without time limit; abandoned counts as taken */
int trcSemV(void);      /* release it */
int trcSemDetach(void); /* no effect; 0 */
int trcSemRemove(void); /* close this process's handle; 0 */

/* Creates (or opens) key.mem of size bytes plus the header, at least 3 MB,
 * maps it and sets trcPtr and trcBufferPtr.  0 or -1. */
int trcShmCreate(int key, uint32_t size);
int trcShmAttach(int key); /* open and map key.mem; 0 when mapped already */
int trcShmDetach(void);    /* unmap, close, clear the pointers; 0 */
int trcShmRemove(void);    /* as trcShmDetach */

/* Files over POSIX descriptors; failures return -1 through trcSetErrno.
 * Mode: 0x1 write only, else 0x2 read and write, else read only; 0x100
 * create or truncate, else open or create; 0x8000000 write-through. */
int trcFileAttach(const char* name, uint32_t mode);
int trcFileRead(int fd, void* buf, int len);
int trcFileWrite(int fd, const void* buf, int len);
/* whence 0 from the start, 2 from the end, else from the current position. */
long trcFileSeek(int fd, long offset, int whence);
int trcFileFlush(int fd);
int trcFileDetach(int fd);
/* Absolute form of name in a static 256-byte buffer; null (trcErrno -206)
 * when it does not fit. */
const char* trcFileAbsName(const char* name);
/* Writes the 3008-byte header at offset 0 and flushes; fd -1 means the
 * process's own trace file. */
int trcWriteHeader(int fd);

#ifdef __cplusplus
}
#endif

#endif /* TRC_H */

// qdtrc internals: the attachment state of this process, the process lock
// that guards it, and helpers shared by the library's sources (the platform
// calls that tests replace are in trc_os.h).
//
// Every function here expects the process lock (trc_lock()) to be held by
// the caller unless it says otherwise.  The lock is recursive and is always
// taken before the buffer mutex, never after it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qdwin/kobj.h"
#include "trc.h"

namespace trc {

// Attachment state of this process (never shared between processes).
struct attachment {
  qdwin::handle sem = nullptr;  // the buffer mutex
  qdwin::handle shm = nullptr;  // the mapping
  size_t map_size = 0;          // bytes of the mapping
  int file = -1;                // trace file (file mode)
  int key = 0;                  // key word, kept for re-attaching
  uint32_t flags = 0;
  uint32_t length = 0;
  uint32_t generation = 0;
  uint32_t segment_mask = 0;
  uint32_t pid = 0;
  int32_t cpid = 0;
  bool native = false;   // flags & 0x4 at first use
  bool native2 = false;  // flags & 0x20 at first use
  bool exit_trap = false;
  bool exit_trap_fired = false;  // the trap ends the process once
  int32_t spare = 0;
  uint8_t exit_masks[4][32] = {};
};

// The one attachment of this process (constant-initialised, so usable from
// the library's constructor on).
extern attachment g_attachment;
inline attachment& state() { return g_attachment; }
std::recursive_mutex& trc_lock();

// Event word for a selection mask 1 (the fixed code table).
uint32_t event_word(const uint8_t mask1[32]);
// 1 + index of the last mask that is not all ones; 0 when all are.
uint32_t mask_levels(const uint8_t masks[6][32]);
// The maximum data bytes clamped so that no record crosses a segment or the
// record area (and, for a file-mode buffer, the staging area).
int32_t clamp_max_data(int32_t max_data, uint32_t flags, uint32_t length, size_t map_size);
// Fills a buffer with the empty first record {8, 8} and the zero word.
void empty_records(unsigned char out[12]);

// Stores to the shared words (plain words read without a lock).
void set_shared_flags(uint32_t v);
void set_shared_events(uint32_t v);
void set_shared_mask(const uint8_t mask[32]);

// Attach / detach with the process lock held (trcAttach and trcDetach take
// it themselves).  attach_locked does not take the writer's switches.
trcHeader* attach_locked(int key, int slot, const char* name);
void detach_locked();
// Copies the native and exit-trap switches from the attached header.
void take_switches();

// trcShmCreate's work: *wanted gets the wanted size that sizes the buffer.
int shm_create(uint32_t size, uint32_t* wanted);

// Takes / releases the buffer mutex; take returns false when it failed.
bool sem_take();
void sem_release();

// Bumps the generation and sets the closed flag (mutex held).
void close_header(trcHeader* h);

// Atomic access to the keeper field, stored without the mutex.
int32_t load_keeper_pid(const trcHeader* h);
void store_keeper_pid(trcHeader* h, int32_t pid);

// The name of the keeper's event for a keeper process id.
std::string keeper_event_name(int32_t pid);

// Writes all of buf at the file offset; false on failure (errno set).
bool file_write_at(int fd, long offset, const void* buf, size_t len);

}  // namespace trc

// The record writers and the attachment of a process to the trace buffer.
//
// A record is placed at the write offset C of the circular record area; a
// record that would bring C + T + 8 into the next 64 KB segment is preceded
// by a filler that ends exactly at that segment's boundary, so readers can
// walk the area forward by leading and backward by trailing lengths.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qdwin/errors.h"
#include "qdwin/process.h"
#include "trc_internal.h"

using trc::attachment;
using trc::state;

namespace {

// The trace library's own source id; its build level names slot 2.
constexpr char kSourceId[] = "trcapi.cpp, qdtrc, 1.00, qdtrc100";
constexpr char kTrapText[] = "Trace called exit to crash the program.";
static_assert(sizeof kTrapText == 40);

constexpr int kMaxPieces = 16;

struct piece {
  const void* ptr;
  uint32_t len;
};

// Inline data of trcWrite: bytes that sit in the argument list as words.
struct inline_data {
  va_list* ap = nullptr;
  uint32_t len = 0;
};

inline void put32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }

inline bool mask_bit(const uint8_t mask[32], uint32_t v) { return (mask[v >> 3] >> (v & 7)) & 1; }

// Copies n bytes of inline data out of the argument list.
void copy_inline(inline_data& in, unsigned char* dst, uint32_t n) {
  // Each argument word gives up to 4 bytes, so n = 6 reads two words and keeps 2 bytes of the
  // second. When a record is cut, the remaining words stay unread, which works because trcWrite
  // reads nothing after them.
  uint32_t done = 0;
  while (done < n) {
    unsigned w = va_arg(*in.ap, unsigned);
    uint32_t k = n - done < 4 ? n - done : 4;
    std::memcpy(dst + done, &w, k);
    done += k;
  }
}

bool trap_selects(const attachment& a, uint32_t hook) {
  return mask_bit(a.exit_masks[0], hook >> 24) && mask_bit(a.exit_masks[1], (hook >> 16) & 0xFF) &&
         mask_bit(a.exit_masks[2], (hook >> 8) & 0xFF) && mask_bit(a.exit_masks[3], hook & 0xFF);
}

// Steps 3 to 12 of writing: with the process lock held.  Returns true when
// the buffer was found open (the exit trap may then fire).
bool place_record(uint32_t hook, uint32_t id, uint32_t value, uint32_t tid, inline_data& in,
                  const piece* pieces, int npieces) {
  attachment& a = state();
  // Each pass takes the mutex and compares generations, since the buffer may have changed after
  // this process attached. At most nine re-attachments are tried; after that the record is
  // dropped.
  for (int reattached = 0;; ++reattached) {
    if (!trc::sem_take()) return false;
    trcHeader* h = trcPtr;
    if (!h) {
      trc::sem_release();
      return false;
    }
    if (h->closed) {
      trc::detach_locked();
      return false;
    }
    if (h->generation == a.generation) break;
    int key = a.key;
    trc::detach_locked();
    if (reattached > 8 || !trc::attach_locked(key, 0, nullptr)) return false;
    trc::take_switches();
    if (a.native || a.native2) {
      trcWriteNative(hook, id, value, 0, nullptr);
      return true;
    }
  }

  trcHeader* h = trcPtr;
  // Selection masks.
  if (!mask_bit(h->masks[0], hook >> 24) || !mask_bit(h->masks[1], (hook >> 16) & 0xFF) ||
      !mask_bit(h->masks[2], id >> 24) || !mask_bit(h->masks[3], (id >> 16) & 0xFF) ||
      !mask_bit(h->masks[4], (id >> 8) & 0xFF) || !mask_bit(h->masks[5], id & 0xFF)) {
    // True although nothing is written: the buffer is open, so a deselected record can still fire
    // the exit trap. The same goes for the other early exits below.
    trc::sem_release();
    return true;
  }
  // Filters.
  bool drop = (h->value_filter != 0 && h->value_filter != value) ||
              (h->cpid_filter != -1 && h->cpid_filter != a.cpid) ||
              (h->pid_filter != -1 &&
               (static_cast<uint32_t>(h->pid_filter) != a.pid ||
                (h->tid_filter != -1 && static_cast<uint32_t>(h->tid_filter) != tid))) ||
              h->stopped;
  // A value filter of 0, or -1 in one of the other filters, lets everything through. The thread
  // filter counts only when a process filter is set and matches.
  if (drop) {
    trc::sem_release();
    return true;
  }
  // Countdown: after so many records of events 0 to 3 only events 1 to 3
  // stay selected.
  uint32_t event = (hook >> 16) & 0xFF;
  // The masks were tested above, so the record that brings the countdown to 0 is itself still
  // written. A countdown of 0 is off and is not decremented.
  if (event <= 3 && h->countdown > 0 && --h->countdown == 0) {
    std::memset(h->masks[1], 0, 32);
    h->masks[1][0] = 0x0E;
    if (h->mask_levels < 2) h->mask_levels = 2;
    trc::set_shared_flags(0x1F);
    trc::set_shared_mask(h->masks[1]);
  }

  const bool memory = a.flags & TRC_FLAG_MEMORY;
  const bool file = (a.flags & TRC_FLAG_FILE) && a.file >= 0;
  const uint32_t L = a.length;
  const size_t room = a.map_size > TRC_HEADER_SIZE ? a.map_size - TRC_HEADER_SIZE : 0;
  uint32_t C = h->write_offset;
  // A header that does not describe a usable area takes no records.
  if (L < TRC_SEGMENT || L % TRC_SEGMENT != 0 || C + 4 > L || (memory && L > room) ||
      (!memory && room < TRC_SEGMENT)) {
    trc::sem_release();
    return true;
  }

  // Size.
  uint64_t total = in.len;
  for (int i = 0; i < npieces; ++i) total += pieces[i].len;
  uint32_t D = static_cast<uint32_t>(total);
  uint32_t max = static_cast<uint32_t>(trc::clamp_max_data(h->max_data, a.flags, L, a.map_size));
  if (total > max) D = max;
  const uint32_t T = D + TRC_RECORD_OVERHEAD;

  unsigned char* area = trcBufferPtr;
  // In file mode the mapping holds only a staging area: each record is built at its start and then
  // written to the file at offset C.
  unsigned char* P = memory ? area + C : area;
  // Segment check.
  if ((C + T + 8) / TRC_SEGMENT > C / TRC_SEGMENT) {
    // With 65536-byte segments, C = 65000 and T = 600 reach 65608, so F = 536 fills up to 65536
    // and the record starts there, or at 0 if that is the end of the area. A placed record leaves
    // more than 8 bytes before the boundary, so the filler's two length words do not overlap.
    uint32_t F = TRC_SEGMENT - C % TRC_SEGMENT;
    if ((a.flags & TRC_FLAG_STOP_WHEN_FULL) && C + F >= L) {
      h->stopped = 1;
      if (file) trcWriteHeader(-1);
      trc::sem_release();
      return true;
    }
    put32(P, F);
    put32(P + F - 4, F);
    if (file) trc::file_write_at(a.file, TRC_HEADER_SIZE + C, P, F);
    C += F;
    if (C >= L) C = 0;
    if (memory) P = area + C;
  }

  // The record.
  put32(P + TRC_REC_LENGTH, T);
  put32(P + TRC_REC_HOOK, hook);
  put32(P + TRC_REC_ID, id);
  put32(P + TRC_REC_VALUE, value);
  unsigned char* dst = P + TRC_REC_DATA;
  // Inline data goes first, then the pieces in order, and a cut falls on the last bytes: D = 20
  // with 8 inline bytes and pieces of 16 and 10 keeps 8, 12 and 0.
  uint32_t left = D;
  uint32_t n = in.len < left ? in.len : left;
  if (n) copy_inline(in, dst, n);
  dst += n;
  left -= n;
  for (int i = 0; i < npieces && left > 0; ++i) {
    n = pieces[i].len < left ? pieces[i].len : left;
    std::memcpy(dst, pieces[i].ptr, n);
    dst += n;
    left -= n;
  }
  put32(P + T - 4, T);
  // A zero length follows the newest record, and the next record overwrites it because
  // write_offset moves only by T. The 8 spare bytes in the segment check keep this word inside the
  // segment.
  put32(P + T, 0);
  if (file) {
    trc::file_write_at(a.file, TRC_HEADER_SIZE + C, P, T + 4);
    trcFileFlush(a.file);
  }
  h->write_offset = C + T;
  trc::sem_release();
  return true;
}

[[noreturn]] void fire_trap(uint32_t hook, uint32_t id, uint32_t value) {
  // The trap is already disarmed, so this record cannot fire it again. _exit skips the stdio flush
  // of a normal exit, hence the fflush.
  trcwriterec(hook, id, value, static_cast<int>(sizeof kTrapText), kTrapText, 0);
  std::fflush(nullptr);
  ::_exit(100);
}

// head: the record head of trcwriterec, whose process id is filled in here.
void write_record(uint32_t hook, uint32_t id, uint32_t value, uint32_t tid, uint32_t* head,
                  inline_data& in, const piece* pieces, int npieces) {
  bool trap = false;
  {
    std::lock_guard<std::recursive_mutex> lock(trc::trc_lock());
    attachment& a = state();
    // The lock is recursive, so trcinit can take it again here. If attaching fails, the record is
    // dropped without a report.
    if (!trcPtr && trcinit() != 0) return;
    if (head) head[0] = a.pid;
    bool open;
    if (a.native || a.native2) {
      trcWriteNative(hook, id, value, 0, nullptr);
      open = true;
    } else {
      open = place_record(hook, id, value, tid, in, pieces, npieces);
    }
    if (open && a.exit_trap && !a.exit_trap_fired && trap_selects(a, hook)) {
      // Both flags change under the lock, so one thread alone fires the trap; exit_trap_fired also
      // stops take_switches from arming it again. The firing itself waits until this scope has
      // released the lock.
      a.exit_trap = false;
      a.exit_trap_fired = true;
      trap = true;
    }
  }
  if (trap) fire_trap(hook, id, value);
}

}  // namespace

extern "C" void trcwriterec(uint32_t hook, uint32_t id, uint32_t value, ...) {
  uint32_t tid = qdwin::current_thread_id();
  uint32_t head[4] = {0, tid, 0, qdwin::tick_count()};
  piece pieces[4];
  pieces[0] = {head, sizeof head};
  int n = 1;
  va_list ap;
  va_start(ap, value);
  for (int i = 0; i < 3; ++i) {
    int len = va_arg(ap, int);
    if (len <= 0) break;
    const void* p = va_arg(ap, const void*);
    pieces[n++] = {p, static_cast<uint32_t>(len)};
  }
  va_end(ap);
  inline_data none;
  write_record(hook, id, value, tid, head, none, pieces, n);
}

extern "C" int trcWrite(uint32_t hook, uint32_t id, uint32_t value, ...) {
  piece pieces[kMaxPieces];
  int n = 0;
  va_list ap;
  va_start(ap, value);
  int len;
  // A negative length announces a pointer to that many bytes; the first length of 0 or more ends
  // the list and counts the inline bytes that follow. So -8, p, 4, w records the word w and then
  // the 8 bytes at p.
  while ((len = va_arg(ap, int)) < 0) {
    const void* p = va_arg(ap, const void*);
    if (n < kMaxPieces) pieces[n++] = {p, static_cast<uint32_t>(-static_cast<int64_t>(len))};
  }
  inline_data in;
  in.ap = &ap;
  in.len = static_cast<uint32_t>(len);
  write_record(hook, id, value, qdwin::current_thread_id(), nullptr, in, pieces, n);
  va_end(ap);
  return 0;
}

extern "C" uint32_t trcWriteNative(uint32_t hook, uint32_t, uint32_t, int, const void*) {
  return hook;
}

extern "C" int trcinit(void) {
  std::lock_guard<std::recursive_mutex> lock(trc::trc_lock());
  attachment& a = state();
  a.pid = qdwin::current_process_id();
  if (trcPtr) return 0;
  if (!trc::attach_locked(0, 2, trcGetBldLvl(kSourceId))) return -1;
  trc::take_switches();
  return 0;
}

extern "C" trcHeader* trcAttach(int key, int slot, const char* name) {
  std::lock_guard<std::recursive_mutex> lock(trc::trc_lock());
  return trc::attach_locked(key, slot, name);
}

extern "C" int trcDetach(void) {
  std::lock_guard<std::recursive_mutex> lock(trc::trc_lock());
  trc::detach_locked();
  return 0;
}

extern "C" int trcSetCpid(int id) {
  std::lock_guard<std::recursive_mutex> lock(trc::trc_lock());
  state().cpid = id;
  return id;
}

namespace trc {

trcHeader* attach_locked(int key, int slot, const char* name) {
  attachment& a = state();
  // An existing attachment is returned whatever the key, and the name is not recorded then.
  if (trcPtr) return trcPtr;
  if (trcSemAttach() != 0) return nullptr;
  // err is passed by value, so errors set by the cleanup calls do not replace the first one. held
  // tells whether the mutex was taken and has to be released before trcSemRemove.
  auto fail = [](int err, bool held) -> trcHeader* {
    trcShmDetach();
    if (held) sem_release();
    trcSemRemove();
    trcErrno = err;
    return nullptr;
  };
  if (!sem_take()) return fail(trcErrno, false);
  if (trcShmAttach(key) != 0) return fail(trcErrno, true);
  trcHeader* h = trcPtr;
  if (std::memcmp(h->magic, "@TRACE@", 8) != 0) {
    trcSetErrno(qdwin::ERROR_INVALID_DATA);
    return fail(trcErrno, true);
  }
  if (h->closed) return fail(TRC_ENOENT, true);
  if ((h->flags & TRC_FLAG_MEMORY) && uint64_t{h->length} + TRC_HEADER_SIZE > a.map_size) {
    trcSetErrno(qdwin::ERROR_INVALID_DATA);
    return fail(trcErrno, true);
  }
  if (h->flags & TRC_FLAG_FILE) {
    char fname[sizeof h->file_name];
    std::memcpy(fname, h->file_name, sizeof fname);
    fname[sizeof fname - 1] = '\0';
    int fd = trcFileAttach(fname, 0x1);
    if (fd < 0) return fail(trcErrno, true);
    a.file = fd;
  }
  a.key = key;
  a.flags = h->flags;
  a.length = h->length;
  a.generation = h->generation;
  // For lengths of a segment or more the mask clears the low 16 bits, turning 0x12345 into
  // 0x10000.
  a.segment_mask = h->length >= TRC_SEGMENT ? ~uint32_t{0xFFFF} : h->length;
  a.pid = qdwin::current_process_id();
  if (name) {
    // The double remainder keeps a negative slot in range: -1 becomes the last slot.
    int s = ((slot % TRC_COMPONENT_SLOTS) + TRC_COMPONENT_SLOTS) % TRC_COMPONENT_SLOTS;
    std::strncpy(h->components[s], name, 8);
    if (a.file >= 0) trcWriteHeader(-1);
  }
  sem_release();
  return h;
}

// Releases the buffer mutex as well as the mapping, so place_record, which calls it with the mutex
// held, must not release it again. The release has to come before trcSemRemove.
void detach_locked() {
  attachment& a = state();
  if (a.file >= 0) {
    trcFileDetach(a.file);
    a.file = -1;
  }
  trcShmDetach();
  sem_release();
  trcSemRemove();
}

void take_switches() {
  attachment& a = state();
  const trcHeader* h = trcPtr;
  if (!h) return;
  a.native = h->flags & TRC_FLAG_NATIVE;
  a.native2 = h->flags & TRC_FLAG_NATIVE2;
  a.exit_trap = (h->flags & TRC_FLAG_EXIT_TRAP) && !a.exit_trap_fired;
  a.spare = h->spare_filter;
  std::memcpy(a.exit_masks, h->exit_masks, sizeof a.exit_masks);
}

}  // namespace trc

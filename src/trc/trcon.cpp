// Turning trace on (creating the buffer and starting its keeper) and
// changing the selection of a buffer that is on.
#include <unistd.h>

#include <cstring>
#include <string>

#include "qdwin/errors.h"
#include "qdwin/node.h"
#include "qdwin/process.h"
#include "trc_internal.h"
#include "trc_os.h"

using trc::attachment;
using trc::state;

namespace {

// trcOn builds a buffer in a fixed order: mutex, mapping, file, header, empty record, keeper, and
// last the shared event words worked out from masks[1]. It holds the buffer mutex until header and
// first record are in place, then releases it and waits for the keeper to store its process id.
// Failures once the mapping exists go through undo, which must be told whether the mutex is held.
// trcChg rewrites the selection of a buffer that is already attached.
const uint8_t (*all_ones())[32] {
  static uint8_t ones[6][32];
  static bool init = [] {
    std::memset(ones, 0xFF, sizeof ones);
    return true;
  }();
  (void)init;
  return ones;
}

// Fills the rest of the field with zero bytes. text may have at most 8 characters, and one of
// exactly 8 leaves no terminator.
void put_text(char (&field)[8], const char* text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text, std::strlen(text));
}

// The selection words that trcOn and trcChg both store.
void store_selection(trcHeader* h, const uint8_t masks[6][32], uint32_t levels, int32_t pid_filter,
                     int32_t tid_filter, int32_t cpid_filter, uint32_t value_filter, int32_t spare,
                     int32_t countdown) {
  std::memcpy(h->masks, masks, sizeof h->masks);
  h->mask_levels = levels;
  h->pid_filter = pid_filter;
  h->tid_filter = tid_filter;
  h->cpid_filter = cpid_filter;
  h->value_filter = value_filter;
  h->spare_filter = spare;
  h->countdown = countdown;
}

// Undoes a trcOn that got as far as the mapping: the buffer is closed for
// anybody who attached meanwhile, and this process lets go of everything.
int undo(int err, bool holding) {
  attachment& a = state();
  if (trcPtr) {
    // When the mutex cannot be taken the header is closed all the same, and the release below is
    // skipped.
    if (!holding) holding = trc::sem_take();
    trc::close_header(trcPtr);
  }
  trcShmRemove();
  if (holding) trc::sem_release();
  trcSemRemove();
  if (a.file >= 0) {
    trcFileDetach(a.file);
    a.file = -1;
  }
  // err was passed by value, so whatever the cleanup calls put in trcErrno is replaced by the
  // first cause.
  trcErrno = err;
  return -1;
}

}  // namespace

extern "C" int trcOn(int key, const uint8_t masks[6][32], int32_t pid_filter, int32_t tid_filter,
                     int32_t cpid_filter, uint32_t value_filter, int32_t spare, int32_t countdown,
                     int32_t max_data, uint32_t flags, const uint8_t exit_masks[6][32],
                     const char* file_name, uint32_t length) {
  std::lock_guard<std::recursive_mutex> lock(trc::trc_lock());
  attachment& a = state();
  if (!masks) masks = all_ones();
  std::string name = file_name ? file_name : "";
  if (flags & (TRC_FLAG_NATIVE | TRC_FLAG_NATIVE2)) {
    length = 0;
    name.clear();
  } else {
    if (length < TRC_SEGMENT) {
      trcErrno = TRC_EINVAL;
      return -1;
    }
    // Whole segments only: a request for two and a half becomes two.
    length -= length % TRC_SEGMENT;
  }
  const uint32_t levels = trc::mask_levels(masks);

  if (trc::attach_locked(key, 0, nullptr)) {
    trcErrno = TRC_EEXIST;  // on already; the process stays attached
    return -1;
  }

  if (trcSemCreate() != 0) return -1;
  if (!trc::sem_take()) {
    int err = trcErrno;
    trcSemRemove();
    trcErrno = err;
    return -1;
  }
  uint32_t size = (flags & TRC_FLAG_NATIVE)   ? 0
                  : (flags & TRC_FLAG_MEMORY) ? length
                                              : TRC_STAGING_REQUEST;
  uint32_t wanted = 0;
  if (trc::shm_create(size, &wanted) != 0) {
    int err = trcErrno;
    trc::sem_release();
    trcSemRemove();
    trcErrno = err;
    return -1;
  }
  trcHeader* h = trcPtr;

  std::string abs_name;
  if (!name.empty()) {
    const char* p = trcFileAbsName(name.c_str());
    if (!p) return undo(trcErrno, true);
    abs_name = p;
  }
  if (flags & TRC_FLAG_FILE) {
    int fd = trcFileAttach(abs_name.c_str(), 0x8000301);
    if (fd < 0) return undo(trcErrno, true);
    // Stored at once so that undo detaches the file on a later failure.
    a.file = fd;
  }

  // The header.
  uint32_t generation = h->generation;
  std::memset(h->magic, 0, sizeof h->magic);
  std::memcpy(h->magic, "@TRACE@", 7);
  h->size_extra = TRC_SIZE_EXTRA;
  put_text(h->version, "1.00");
  put_text(h->system, "NT");
  put_text(h->system_version, "4.0");
  put_text(h->processor, "80x86");
  for (auto& slot : h->components) put_text(slot, TRC_SLOT_FREE);
  h->reserved1 = 0;
  h->reserved2 = 0;
  h->closed = 0;
  // A mapping that already existed still has its old count. Going on from it, 6 becoming 7, keeps
  // this buffer from repeating the number of the one before.
  h->generation = generation + 1;
  h->stopped = 0;
  h->flags = flags;
  store_selection(h, masks, levels, pid_filter, tid_filter, cpid_filter, value_filter, spare,
                  countdown);
  if ((flags & TRC_FLAG_EXIT_TRAP) && exit_masks)
    std::memcpy(h->exit_masks, exit_masks, sizeof h->exit_masks);

  if (flags & TRC_FLAG_MEMORY) {
    // shm_create lowers wanted when an existing mapping is smaller than asked for, so the length
    // is cut to fit and rounded down to segments again. If less than one segment is left, the call
    // fails.
    uint32_t cap = wanted > TRC_SIZE_EXTRA ? wanted - TRC_SIZE_EXTRA : 0;
    if (length > cap) length = cap;
    length -= length % TRC_SEGMENT;
    if (length < TRC_SEGMENT || uint64_t{length} + TRC_HEADER_SIZE > a.map_size)
      return undo(TRC_EINVAL, true);
  }
  h->length = length;
  h->max_data = trc::clamp_max_data(max_data, flags, length, a.map_size);
  h->write_offset = TRC_EMPTY_RECORD;
  std::memset(h->file_name, 0, sizeof h->file_name);
  std::memcpy(h->file_name, abs_name.data(), abs_name.size());
  // Must come before the spawn: -1 is what the wait loop below takes as no keeper yet.
  trc::store_keeper_pid(h, -1);
  trc::set_shared_mask(masks[1]);

  a.key = key;
  a.flags = flags;
  a.length = length;
  a.generation = h->generation;
  // With whole segments the mask clears the low 16 bits, 0x12345 becoming 0x10000; a native buffer
  // has length 0 and so mask 0.
  a.segment_mask = length >= TRC_SEGMENT ? ~uint32_t{0xFFFF} : length;
  a.pid = qdwin::current_process_id();

  unsigned char empty[12];
  trc::empty_records(empty);
  if (a.file >= 0) {
    if (trcWriteHeader(a.file) != 0) return undo(trcErrno, true);
  }
  if (flags & TRC_FLAG_MEMORY) std::memcpy(trcBufferPtr, empty, sizeof empty);
  if (a.file >= 0) {
    if (!trc::file_write_at(a.file, TRC_HEADER_SIZE, empty, sizeof empty) ||
        trcFileFlush(a.file) != 0) {
      trcSetErrno(qdwin::set_last_error_from_errno());
      return undo(trcErrno, true);
    }
  }
  trc::sem_release();

  // The keeper holds the buffer from now on; it stores its process id once
  // it waits on its event.
  uint32_t keeper = trc::trc_os().spawn(qdwin::program_path("qdtrcd"), {"qdtrcd"});
  if (keeper == 0) {
    trcSetErrno(qdwin::get_last_error());
    return undo(trcErrno, false);
  }
  const trc::trc_os_calls& s = trc::trc_os();
  for (unsigned waited = 0;; waited += s.poll_interval_ms) {
    if (trc::load_keeper_pid(h) != -1) break;
    // The id is loaded again after the liveness test, since a keeper may store it between the
    // first load and its exit; only one that ended without storing it fails here early.
    if (waited >= s.poll_limit_ms || (!s.process_alive(keeper) && trc::load_keeper_pid(h) == -1))
      return undo(TRC_ENOKEEPER, false);
    ::usleep(s.poll_interval_ms * 1000);
  }
  // The file's header was written while the keeper id was still -1, so it is written again.
  // Failing to take the mutex only skips this; trace is on either way.
  if (a.file >= 0 && trc::sem_take()) {
    trcWriteHeader(-1);
    trc::sem_release();
  }
  trc::take_switches();  // this process writes as an attached writer too
  uint32_t events = trc::event_word(masks[1]);
  // Set only after the keeper has answered, because undo does not clear these words.
  trc::set_shared_flags(events);
  trc::set_shared_events(events);
  return 0;
}

// Works only on a buffer this process already has: with trcPtr null it fails with TRC_ENOENT
// rather than attaching. Of the flags argument only TRC_FLAG_EXIT_TRAP is looked at, and it can be
// switched on here but not off.
extern "C" int trcChg(int key, const uint8_t masks[6][32], int32_t pid_filter, int32_t tid_filter,
                      int32_t cpid_filter, uint32_t value_filter, int32_t spare, int32_t countdown,
                      int32_t max_data, uint32_t flags, const uint8_t exit_masks[6][32]) {
  std::lock_guard<std::recursive_mutex> lock(trc::trc_lock());
  (void)key;
  if (!masks) masks = all_ones();
  const uint32_t levels = trc::mask_levels(masks);
  if (!trcPtr) {
    trcErrno = TRC_ENOENT;
    return -1;
  }
  if (!trc::sem_take()) return -1;
  trcHeader* h = trcPtr;
  if (h->closed) {
    trc::detach_locked();
    trcErrno = TRC_ENOENT;
    return -1;
  }
  h->generation++;
  store_selection(h, masks, levels, pid_filter, tid_filter, cpid_filter, value_filter, spare,
                  countdown);
  h->max_data = trc::clamp_max_data(max_data, h->flags, h->length, state().map_size);
  trc::set_shared_mask(masks[1]);
  trc::set_shared_flags(trc::event_word(masks[1]));
  if ((flags & TRC_FLAG_EXIT_TRAP) && exit_masks) {
    std::memcpy(h->exit_masks, exit_masks, sizeof h->exit_masks);
    h->flags |= TRC_FLAG_EXIT_TRAP;
  }
  if (state().file >= 0) trcWriteHeader(-1);
  trc::sem_release();
  return 0;
}

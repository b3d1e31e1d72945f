// Operating-system side of the trace client: error mapping, object names,
// the buffer mutex and the mapping, and the small helpers around them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qdwin/errors.h"
#include "qdwin/kobj.h"
#include "trc_internal.h"

using trc::state;

// Failed system calls end in trcSetErrno, which maps known codes to TRC_ values, stores others
// negated (5 becomes -5) and leaves trcErrno alone for 0. Mutex, mapping and keeper event are
// named through trcGetKey, so processes meet on the same objects when their QDTRCKEY agrees. The
// handles sit in state(), while trcPtr and trcBufferPtr point into the mapping and are set and
// cleared together. The last functions work out event bits, mask levels and data limits.
extern "C" int trcSetErrno(uint32_t error) {
  switch (error) {
    case 0: return 0;
    case 2:
    case 123:
    case 187: trcErrno = TRC_ENOENT; break;
    case 183: trcErrno = TRC_EEXIST; break;
    default: trcErrno = -static_cast<int>(error); break;
  }
  return -1;
}

// The name lives in a per-thread buffer until the next call on that thread. A pair that is too
// long shortens the key: were the limit 100, a key of 100 with a suffix of 10 would keep 89,
// giving 99 in all.
extern "C" const char* trcGetKey(const char* suffix) {
  thread_local char name[TRC_KEY_MAX + 1];
  const char* key = std::getenv("QDTRCKEY");
  if (!key) key = "QDTRCKEY";
  if (!suffix) suffix = "";
  size_t klen = std::min(std::strlen(key), static_cast<size_t>(TRC_KEY_MAX));
  size_t slen = std::min(std::strlen(suffix), static_cast<size_t>(TRC_KEY_MAX));
  if (klen + slen > TRC_KEY_MAX) {
    long cut = static_cast<long>(klen) - static_cast<long>(slen) - 1;
    klen = cut > 0 ? static_cast<size_t>(cut) : 0;
    // A suffix that alone overflows leaves no room for the key at all.
    if (klen + slen > TRC_KEY_MAX) klen = 0;
  }
  std::memcpy(name, key, klen);
  std::memcpy(name + klen, suffix, slen);
  name[klen + slen] = '\0';
  return name;
}

// Takes the text between the third and fourth comma, without its first character and the blanks
// after it: "a,b,c,# 1.2,x" gives 1.2. Fewer than three commas give TRC_SLOT_FREE. Unless
// source_id starts with %, the result sits in one static buffer that the next call overwrites.
extern "C" const char* trcGetBldLvl(const char* source_id) {
  static char level[256];
  if (!source_id) source_id = "";
  if (source_id[0] == '%') return source_id;
  const char* p = source_id;
  for (int commas = 0; commas < 3; ++commas) {
    p = std::strchr(p, ',');
    if (!p) {
      std::strcpy(level, TRC_SLOT_FREE);
      return level;
    }
    ++p;
  }
  if (*p) ++p;  // the one character after the third comma
  while (*p == ' ' || *p == '\t') ++p;
  size_t n = std::strcspn(p, ",");
  n = std::min(n, sizeof level - 1);
  std::memcpy(level, p, n);
  level[n] = '\0';
  return level;
}

// ---- the buffer mutex ------------------------------------------------------

extern "C" int trcSemCreate(void) {
  std::lock_guard<std::recursive_mutex> lock(trc::trc_lock());
  trc::attachment& a = state();
  qdwin::handle h = qdwin::create_mutex(trcGetKey(".sem"), false);
  if (!h) return trcSetErrno(qdwin::get_last_error());
  // The old handle goes only after the new one is there, so a failed create leaves it in use.
  if (a.sem) qdwin::close_handle(a.sem);
  a.sem = h;
  return 0;
}

extern "C" int trcSemAttach(void) {
  std::lock_guard<std::recursive_mutex> lock(trc::trc_lock());
  trc::attachment& a = state();
  if (a.sem) return 0;
  qdwin::handle h = qdwin::open_mutex(trcGetKey(".sem"));
  if (!h) return trcSetErrno(qdwin::get_last_error());
  a.sem = h;
  return 0;
}

extern "C" int trcSemP(void) { return trc::sem_take() ? 0 : -1; }

extern "C" int trcSemV(void) {
  trc::attachment& a = state();
  if (!a.sem || !qdwin::release_mutex(a.sem)) return trcSetErrno(qdwin::get_last_error());
  return 0;
}

extern "C" int trcSemDetach(void) { return 0; }

extern "C" int trcSemRemove(void) {
  std::lock_guard<std::recursive_mutex> lock(trc::trc_lock());
  trc::attachment& a = state();
  if (a.sem) {
    qdwin::close_handle(a.sem);
    a.sem = nullptr;
  }
  return 0;
}

// ---- the mapping -------------------------------------------------------------

namespace {

uint32_t round_up(uint64_t v, uint64_t unit) {
  return static_cast<uint32_t>((v + unit - 1) / unit * unit);
}

// Maps the whole of h and publishes it as this process's buffer.
bool map_into_state(qdwin::handle h) {
  void* view = qdwin::map_view(h);
  // On failure nothing was stored and the caller still has to close h; on success the handle
  // belongs to the state.
  if (!view) return false;
  trc::attachment& a = state();
  a.shm = h;
  a.map_size = qdwin::mapping_size(h);
  trcPtr = static_cast<trcHeader*>(view);
  trcBufferPtr = static_cast<unsigned char*>(view) + TRC_HEADER_SIZE;
  return true;
}

}  // namespace

extern "C" int trcShmCreate(int key, uint32_t size) {
  (void)key;
  uint32_t wanted = 0;
  return trc::shm_create(size, &wanted);
}

extern "C" int trcShmAttach(int key) {
  std::lock_guard<std::recursive_mutex> lock(trc::trc_lock());
  (void)key;
  if (state().shm) return 0;
  qdwin::handle h = qdwin::open_file_mapping(trcGetKey(".mem"));
  if (!h) return trcSetErrno(qdwin::get_last_error());
  if (qdwin::mapping_size(h) < TRC_HEADER_SIZE + 12 || !map_into_state(h)) {
    // A mapping too small for the header and the 12 bytes of empty_records has no system error of
    // its own. The error is read before close_handle so that it is the one from mapping the view.
    uint32_t err = qdwin::mapping_size(h) < TRC_HEADER_SIZE + 12 ? qdwin::ERROR_INVALID_DATA
                                                                 : qdwin::get_last_error();
    qdwin::close_handle(h);
    return trcSetErrno(err);
  }
  return 0;
}

// May be called with nothing mapped, as each pointer is tested. A null trcPtr is how trcClear,
// trcChg and undo see that the process has no buffer.
extern "C" int trcShmDetach(void) {
  std::lock_guard<std::recursive_mutex> lock(trc::trc_lock());
  trc::attachment& a = state();
  if (trcPtr) qdwin::unmap_view(trcPtr);
  if (a.shm) qdwin::close_handle(a.shm);
  a.shm = nullptr;
  a.map_size = 0;
  trcPtr = nullptr;
  trcBufferPtr = nullptr;
  return 0;
}

extern "C" int trcShmRemove(void) { return trcShmDetach(); }

namespace trc {

int shm_create(uint32_t size, uint32_t* wanted_out) {
  std::lock_guard<std::recursive_mutex> lock(trc_lock());
  if (state().shm) trcShmDetach();
  // wanted is the asked size plus TRC_SIZE_EXTRA in whole 4096-byte units, a sum of 5000 becoming
  // 8192, and at most TRC_MAP_MAX. The mapping asked for is raised to TRC_MAP_MIN if that is
  // larger.
  uint32_t wanted =
      std::min<uint32_t>(round_up(uint64_t{size} + TRC_SIZE_EXTRA, 4096), TRC_MAP_MAX);
  uint32_t map_size = std::max<uint32_t>(wanted, TRC_MAP_MIN);
  bool existed = false;
  qdwin::handle h = qdwin::create_file_mapping(trcGetKey(".mem"), map_size, &existed);
  if (!h) return trcSetErrno(qdwin::get_last_error());
  size_t actual = qdwin::mapping_size(h);
  if (actual < TRC_HEADER_SIZE + 12 || !map_into_state(h)) {
    uint32_t err =
        actual < TRC_HEADER_SIZE + 12 ? qdwin::ERROR_INVALID_DATA : qdwin::get_last_error();
    qdwin::close_handle(h);
    return trcSetErrno(err);
  }
  trcHeader* hdr = trcPtr;
  if (!existed) {
    hdr->map_size = map_size;
    hdr->wanted_size = wanted;
  } else {
    // A mapping that exists keeps its size: the buffer must fit what there
    // is, whatever the stored words say.
    uint32_t have = static_cast<uint32_t>(std::min<size_t>(actual, UINT32_MAX));
    // Where 65536 bytes are wanted and the mapping holds 32768, both map_size and wanted drop to
    // 32768. The stored size counts only if it is non-zero and smaller than the real one.
    if (hdr->map_size != 0 && hdr->map_size < have) have = hdr->map_size;
    map_size = std::min(map_size, have);
    wanted = std::min(wanted, map_size);
    hdr->map_size = map_size;
    if (hdr->wanted_size < wanted) hdr->wanted_size = wanted;
  }
  *wanted_out = wanted;
  return 0;
}

bool sem_take() {
  attachment& a = state();
  if (!a.sem) {
    trcSetErrno(qdwin::ERROR_INVALID_HANDLE);
    return false;
  }
  uint32_t r = qdwin::wait(a.sem, qdwin::INFINITE);
  // WAIT_ABANDONED means the last owner ended without releasing. The mutex is held then too, and
  // must be released as usual.
  if (r == qdwin::WAIT_OBJECT_0 || r == qdwin::WAIT_ABANDONED) return true;
  trcSetErrno(qdwin::get_last_error());
  return false;
}

void sem_release() {
  attachment& a = state();
  if (a.sem) qdwin::release_mutex(a.sem);
}

void close_header(trcHeader* h) {
  h->closed = 1;
  h->generation++;
}

std::string keeper_event_name(int32_t pid) {
  return trcGetKey((".MERVOXTRCSEMTRACE." + std::to_string(pid)).c_str());
}

// Code c is bit c % 8 of byte c / 8: 22 is bit 6 of byte 2 and sets 0x100. One code can set
// several bits, as 10 sets 0x100 and 0x200; a mask of all ones gives 0x1FFFFFFF.
uint32_t event_word(const uint8_t mask1[32]) {
  struct row {
    uint32_t bit;
    uint8_t codes[3];
  };
  // Bit of the event word, and the event codes that set it (0 ends a list).
  static constexpr row kTable[] = {
      {0x1, {1}},
      {0x2, {2}},
      {0x4, {3}},
      {0x8, {4}},
      {0x10, {5}},
      {0x20, {6}},
      {0x40, {7}},
      {0x80, {20, 21}},
      {0x100, {10, 22, 23}},
      {0x200, {10}},
      {0x400, {24}},
      {0x800, {30, 31, 14}},
      {0x1000, {11, 32, 33}},
      {0x2000, {11}},
      {0x4000, {34}},
      {0x8000, {40, 41}},
      {0x10000, {12, 42, 43}},
      {0x20000, {12}},
      {0x40000, {44}},
      {0x80000, {50, 51}},
      {0x100000, {13, 52, 53}},
      {0x200000, {13}},
      {0x400000, {54}},
      {0x800000, {60, 61}},
      {0x1000000, {14, 62, 63}},
      {0x2000000, {14}},
      {0x4000000, {64}},
      {0x8000000, {100}},
      {0x10000000, {101}},
  };
  uint32_t w = 0;
  for (const row& r : kTable)
    for (uint8_t c : r.codes)
      if (c && (mask1[c / 8] & (1u << (c % 8)))) w |= r.bit;
  return w;
}

// One more than the index of the highest mask with a clear bit: if only masks[1] has one the
// result is 2, and all ones give 0.
uint32_t mask_levels(const uint8_t masks[6][32]) {
  for (int m = 5; m >= 0; --m)
    for (int i = 0; i < 32; ++i)
      if (masks[m][i] != 0xFF) return static_cast<uint32_t>(m + 1);
  return 0;
}

// The result lies between 0 and what fits beside the record overhead and the zero word, measured
// in the record area for a memory buffer and in the mapping otherwise. The sums are signed, so a
// length shorter than one record goes negative and ends as 0.
int32_t clamp_max_data(int32_t max_data, uint32_t flags, uint32_t length, size_t map_size) {
  int64_t limit = TRC_MAX_DATA_LIMIT;
  const int64_t per_record = TRC_RECORD_OVERHEAD + 4;  // the zero word after it
  if (flags & TRC_FLAG_MEMORY) limit = std::min<int64_t>(limit, int64_t{length} - per_record);
  if (!(flags & TRC_FLAG_MEMORY) && map_size > TRC_HEADER_SIZE)
    limit = std::min<int64_t>(limit, static_cast<int64_t>(map_size) - TRC_HEADER_SIZE - per_record);
  if (limit < 0) limit = 0;
  if (max_data < 0) return 0;
  return static_cast<int32_t>(std::min<int64_t>(max_data, limit));
}

void empty_records(unsigned char out[12]) {
  const uint32_t words[3] = {TRC_EMPTY_RECORD, TRC_EMPTY_RECORD, 0};
  std::memcpy(out, words, sizeof words);
}

}  // namespace trc

// One open file over the platform's Windows files (share modes included),
// and the file-name operations.
#include "qdgl_file.h"

#include <ctype.h>

#include <new>
#include <vector>

#include "qdgl_thread.h"
#include "qdgl_trc_printf.h"
#include "qdwin/errors.h"

// Wraps one Windows file handle per object and turns failed platform calls into exceptions. Each
// constructor ends with a handle of the object's own, a duplicate of one passed in or a newly
// opened file, and the destructor closes it. Read, write, seek, append and truncate all work at
// the handle's one file pointer, so the order of calls decides where data lands. The static
// operations take file names and need no object. Trace texts are formatted only when their bit in
// trcevents is set.
QDGL_NAMESPACE_BEGIN

namespace {

constexpr uint32_t kConstructed = qdgl_hook(0x1E);
constexpr uint32_t kEntry = qdgl_hook(0x20);     // group 3 entry
constexpr uint32_t kDupEntry = qdgl_hook(0x2A);  // group 4 entry
constexpr uint32_t kDupDone = qdgl_hook(0x2C);   // group 4 detail
// A trace id is the class id with the function's own number or-ed in; the constructors trace with
// the bare class id.
constexpr uint32_t fid(uint32_t function) { return qdgl_file_class_id | function; }

constexpr uint32_t kAppend = fid(0x0100);
constexpr uint32_t kDuplicate = fid(0x0400);
constexpr uint32_t kFlush = fid(0x0600);
constexpr uint32_t kRead = fid(0x0800);
constexpr uint32_t kSeek = fid(0x0B00);
constexpr uint32_t kTruncate = fid(0x0F00);
constexpr uint32_t kWrite = fid(0x1000);

using scope3_append = qdgl_trc_scope<kAppend, 33, 0x1000>;
using scope3_flush = qdgl_trc_scope<kFlush, 33, 0x1000>;
using scope3_read = qdgl_trc_scope<kRead, 33, 0x1000>;
using scope3_seek = qdgl_trc_scope<kSeek, 33, 0x1000>;
using scope3_truncate = qdgl_trc_scope<kTruncate, 33, 0x1000>;
using scope3_write = qdgl_trc_scope<kWrite, 33, 0x1000>;

// Call it directly after the failing platform call, as another call in between could replace the
// last error. The bare throw keeps the noreturn promise: if it were ever reached with no exception
// in flight, the process would end in std::terminate.
[[noreturn]] void throw_last(const char* file, int line) {
  exc_t::throw_last_w32_error(file, line);
  throw;  // not reached
}

// A non-inheritable duplicate of h, traced as the handle duplication.
qdwin::fhandle duplicate(qdwin::fhandle h, const void* self) {
  qdgl_trc_scope<kDuplicate, 43, 0x10000> scope(self);
  if (trcevents & 0x10000)
    qdgl_trc_printf(kDupEntry, kDuplicate, self, "%p", static_cast<void*>(h));
  qdwin::fhandle d = qdwin::duplicate_handle(h, false);
  // Throws before the object under construction owns anything; h itself stays open and with its
  // owner.
  if (!d) throw_last(__FILE__, __LINE__);
  if (trcevents & 0x40000)
    qdgl_trc_printf(kDupDone, kDuplicate, self, "new_handle %p", static_cast<void*>(d));
  return d;
}

[[noreturn]] void invalid_parameter(const char* file, int line) {
  throw exc_invalid_parameter_t(file, line, "exc_invalid_parameter");
}

#if defined(QDGL_BUILD_COMPAT)
void sleep_ms(int ms) { qdgl_sleep(ms); }
#else
void sleep_ms(int ms) { qdpl_sleep(ms); }
#endif

}  // namespace

// The copy has a handle of its own, so either object may be destroyed first.
qdgl_file::qdgl_file(const qdgl_file& f) : trc_base(0), handle_(nullptr) {
  if (trcevents & 0x800)
    qdgl_trc_printf(kConstructed, qdgl_file_class_id, this, "file %p",
                    static_cast<const void*>(&f));
  handle_ = duplicate(f.handle_, this);
}

// The caller keeps h and stays responsible for closing it; this object closes only its duplicate.
qdgl_file::qdgl_file(qdwin::fhandle h) : trc_base(0), handle_(nullptr) {
  if (trcevents & 0x800)
    qdgl_trc_printf(kConstructed, qdgl_file_class_id, this, "handle %p", static_cast<void*>(h));
  handle_ = duplicate(h, this);
}

// The three indicators index the tables below. For example act 3, acc 1 and deny 2 give
// OPEN_ALWAYS, GENERIC_READ and FILE_SHARE_READ: create the file if it is missing, read it, and
// let others only read.
qdgl_file::qdgl_file(const char* name, action_indicator act, access_requested_indicator acc,
                     access_denied_indicator deny)
    : trc_base(0), handle_(nullptr) {
  if (trcevents & 0x800)
    qdgl_trc_printf(kConstructed, qdgl_file_class_id, this, "%s, %d, %d, %d",
                    name ? name : "(null)", static_cast<int>(act), static_cast<int>(acc),
                    static_cast<int>(deny));
  static const uint32_t kDisposition[] = {0,
                                          qdwin::CREATE_NEW,
                                          qdwin::OPEN_EXISTING,
                                          qdwin::OPEN_ALWAYS,
                                          qdwin::TRUNCATE_EXISTING,
                                          qdwin::CREATE_ALWAYS};
  static const uint32_t kAccess[] = {0, qdwin::GENERIC_READ, qdwin::GENERIC_WRITE,
                                     qdwin::GENERIC_READ | qdwin::GENERIC_WRITE};
  // Indexed by what others are denied, so the flags are the reverse: 0 denies nothing, 2 still
  // shares reading, 3 shares nothing. Entry 1 is a filler.
  static const uint32_t kShare[] = {qdwin::FILE_SHARE_READ | qdwin::FILE_SHARE_WRITE, 0,
                                    qdwin::FILE_SHARE_READ, 0};
  const int a = static_cast<int>(act), r = static_cast<int>(acc), d = static_cast<int>(deny);
  // Must come before the table lookups, which have no bounds check of their own. It also refuses
  // the filler entries, act 0, acc 0 and deny 1.
  if (a < 1 || a > 5 || r < 1 || r > 3 || d < 0 || d > 3 || d == 1 || !name)
    invalid_parameter(__FILE__, __LINE__);
  handle_ = qdwin::create_file(name, kAccess[r], kShare[d], kDisposition[a], true);
  if (!handle_) throw_last(__FILE__, __LINE__);
}

qdgl_file::~qdgl_file() {
  if (handle_) qdwin::close_handle(handle_);
}

// Returns the number of bytes really read, which may be less than n. On Windows a successful read
// of 0 bytes from a file means its end, so that is no exception.
unsigned qdgl_file::read(void* buf, unsigned n) {
  scope3_read scope(this);
  if (trcevents & 0x1000) qdgl_trc_printf(kEntry, kRead, this, "%ld", static_cast<long>(n));
  uint32_t done = 0;
  if (!qdwin::read_file(handle_, buf, n, &done)) throw_last(__FILE__, __LINE__);
  return done;
}

// A short write is not repeated here; the caller has to compare the result with n.
unsigned qdgl_file::write(const void* buf, unsigned n) {
  scope3_write scope(this);
  if (trcevents & 0x1000) qdgl_trc_printf(kEntry, kWrite, this, "%ld", static_cast<long>(n));
  uint32_t done = 0;
  if (!qdwin::write_file(handle_, buf, n, &done)) throw_last(__FILE__, __LINE__);
  return done;
}

unsigned long qdgl_file::seek(long offset, seek_indicator from) {
  scope3_seek scope(this);
  if (trcevents & 0x1000)
    qdgl_trc_printf(kEntry, kSeek, this, "%ld, %d", offset, static_cast<int>(from));
  const int f = static_cast<int>(from);
  // The value is passed on unchanged as the platform's move method: 0 from the start, 1 from the
  // current position, 2 from the end.
  if (f < 0 || f > 2) invalid_parameter(__FILE__, __LINE__);
  uint64_t pos = 0;
  if (!qdwin::set_file_pointer(handle_, offset, static_cast<uint32_t>(f), &pos))
    throw_last(__FILE__, __LINE__);
  return static_cast<unsigned long>(pos);
}

void qdgl_file::truncate() {
  scope3_truncate scope(this);
  if (trcevents & 0x1000) qdgl_trc_write(kEntry, kTruncate, qdgl_trc_address(this));
  // The end of file is set at the file pointer, so the pointer must go to 0 first. The file
  // becomes empty and the position stays at 0.
  if (!qdwin::set_file_pointer(handle_, 0, qdwin::FILE_BEGIN, nullptr) ||
      !qdwin::set_end_of_file(handle_))
    throw_last(__FILE__, __LINE__);
}

// Moves the pointer to the end once and sets no lasting mode: after a later seek, writes go where
// that seek led.
void qdgl_file::append() {
  scope3_append scope(this);
  if (trcevents & 0x1000) qdgl_trc_write(kEntry, kAppend, qdgl_trc_address(this));
  if (!qdwin::set_file_pointer(handle_, 0, qdwin::FILE_END, nullptr))
    throw_last(__FILE__, __LINE__);
}

void qdgl_file::flush() {
  scope3_flush scope(this);
  if (trcevents & 0x1000) qdgl_trc_write(kEntry, kFlush, qdgl_trc_address(this));
  // Windows answers the flush of a console handle with ERROR_INVALID_HANDLE, so that error passes
  // without an exception.
  if (!qdwin::flush_file_buffers(handle_) && qdwin::get_last_error() != qdwin::ERROR_INVALID_HANDLE)
    throw_last(__FILE__, __LINE__);
}

qdgl_file::timestamp qdgl_file::get_last_mod_time() {
  uint64_t t = 0;
  if (!qdwin::get_file_time(handle_, &t)) throw_last(__FILE__, __LINE__);
  return timestamp(t);
}

qdgl_ntarray_of<char, 0> qdgl_file::canonize(const char* name) {
  // With size 0 the call returns the room needed, terminator included; the second call returns the
  // length without it. A path of 4 characters gives 5, then 4, hence the check against length - 1.
  const uint32_t length = qdwin::get_full_path_name(name, 0, nullptr);
  if (length == 0) throw_last(__FILE__, __LINE__);
  std::vector<char> buf;
  try {
    buf.resize(length);
  } catch (const std::bad_alloc&) {
    throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  }
  const uint32_t length2 = qdwin::get_full_path_name(name, length, buf.data());
  if (length2 == 0) throw_last(__FILE__, __LINE__);
  if (length2 != length - 1)
    throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: length2 == length - 1");
  // Lower case makes spellings that differ only in case equal. The cast to unsigned char is needed
  // because tolower is undefined for negative values other than EOF.
  for (uint32_t i = 0; i < length2; ++i)
    buf[i] = static_cast<char>(tolower(static_cast<unsigned char>(buf[i])));
  return qdgl_ntarray_of<char, 0>(buf.data(), length2);
}

void qdgl_file::copy(const char* from, const char* to) {
  // The last argument makes an existing target an error; the forced form below overwrites it. Both
  // report the source name, even if the target caused the failure.
  if (!qdwin::copy_file(from, to, true))
    exc_t::throw_w32_error(__FILE__, __LINE__, qdwin::get_last_error(), from);
}

void qdgl_file::copy(const char* from, const char* to, force_indicator) {
  if (!qdwin::copy_file(from, to, false))
    exc_t::throw_w32_error(__FILE__, __LINE__, qdwin::get_last_error(), from);
}

void qdgl_file::rename(const char* from, const char* to) {
  // COPY_ALLOWED lets the move cross volumes by copying and deleting. Without the replace flag an
  // existing target is an error.
  if (!qdwin::move_file(from, to, qdwin::MOVEFILE_COPY_ALLOWED))
    exc_t::throw_w32_error(__FILE__, __LINE__, qdwin::get_last_error(), from);
}

void qdgl_file::rename(const char* from, const char* to, force_indicator) {
  // A target that cannot be removed (held open) makes the move fail below.
  qdwin::delete_file(to);
  sleep_ms(2);
  if (!qdwin::move_file(from, to, qdwin::MOVEFILE_REPLACE_EXISTING | qdwin::MOVEFILE_COPY_ALLOWED))
    exc_t::throw_w32_error(__FILE__, __LINE__, qdwin::get_last_error(), from);
}

void qdgl_file::remove(const char* name) {
  if (!qdwin::delete_file(name))
    exc_t::throw_w32_error(__FILE__, __LINE__, qdwin::get_last_error(), name);
}

bool qdgl_file::exists(const char* name) {
  // Directories have attributes too, so they count as existing.
  if (qdwin::get_file_attributes(name) != qdwin::INVALID_FILE_ATTRIBUTES) return true;
  const uint32_t e = qdwin::get_last_error();
  if (e == qdwin::ERROR_FILE_NOT_FOUND || e == qdwin::ERROR_PATH_NOT_FOUND) return false;
  // Other errors, such as denied access, leave the question open and are thrown instead of being
  // reported as absence.
  exc_t::throw_w32_error(__FILE__, __LINE__, e);
  return false;
}

qdgl_file& qdgl_file::std_input() {
  // Made on the first call, thread-safe as a local static. It holds a duplicate, so its
  // destruction at exit leaves the process's own standard handle open. Replacing the standard
  // handle after that call has no effect here.
  static qdgl_file f(qdwin::get_std_handle(qdwin::STD_INPUT_HANDLE));
  return f;
}

qdgl_file& qdgl_file::std_output() {
  static qdgl_file f(qdwin::get_std_handle(qdwin::STD_OUTPUT_HANDLE));
  return f;
}

qdgl_file& qdgl_file::std_error() {
  static qdgl_file f(qdwin::get_std_handle(qdwin::STD_ERROR_HANDLE));
  return f;
}

QDGL_NAMESPACE_END

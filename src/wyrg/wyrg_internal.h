// What the library's own files share: the trace records (identifier words
// 0x82UUFF00, the event masks), the result of a caught exception, the
// divided sleep and the path helpers.  Not installed; any thread.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <string>

#include "qdgl_build.h"
#include "qdwin/errors.h"
#include "trc.h"
#include "wyrg.h"
#include "wyrg_os.h"
#include "wytr.h"

// Identifier word of function ff of unit uu.
constexpr uint32_t wyrg_id(uint32_t uu, uint32_t ff) { return 0x82000000u | (uu << 16) | (ff << 8); }

// Units.
enum : uint32_t {
  WYRG_U_FREE = 0x01,
  WYRG_U_DRIVE = 0x02,
  WYRG_U_HOST = 0x03,
  WYRG_U_HKEY = 0x04,
  WYRG_U_HKEY_REMOTE = 0x05,
  WYRG_U_SCM = 0x06,
  WYRG_U_SERVICE = 0x07,
  WYRG_U_JOB = 0x08,
  WYRG_U_INIT = 0x09,
};

// Record kinds: trcevents mask and event.
struct wyrg_kind {
  uint32_t mask;
  uint32_t event;
};
inline constexpr wyrg_kind WYRG_ENTRY{0x1000u, 0x20u};
inline constexpr wyrg_kind WYRG_DETAIL{0x40000u, 0x2Cu};
inline constexpr wyrg_kind WYRG_PROGRESS{0x400u, 0x18u};
inline constexpr wyrg_kind WYRG_SUMMARY{0x4000u, 0x22u};
inline constexpr wyrg_kind WYRG_ERROR{0x8u, 0x04u};

// One formatted record (printf; %S a wide string) when trcevents has the
// kind's mask.
void wyrg_trace(wyrg_kind kind, uint32_t id, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Entry record on construction (its text the function's arguments, when
// given), exit record on destruction, of function id.
class wyrg_fn {
 public:
  explicit wyrg_fn(uint32_t id) : id_(id) {
    if (trcevents & WYRG_ENTRY.mask) wytr_write(0x06000000u | (WYRG_ENTRY.event << 16), id_, 0);
  }
  wyrg_fn(uint32_t id, const char* format, ...) __attribute__((format(printf, 3, 4)));
  ~wyrg_fn() {
    if (trcevents & 0x3000u) qdgl_trc_exit(id_, 33, 0x1000u);
  }
  wyrg_fn(const wyrg_fn&) = delete;
  wyrg_fn& operator=(const wyrg_fn&) = delete;
  uint32_t id() const { return id_; }

 private:
  uint32_t id_;
};

// The result of an operation that an exception ended: the code recorded so
// far, else the thread's last error, else WYRG_RC_INTERNAL_ERROR; writes the
// error record "Exception caught".
uint32_t wyrg_caught(uint32_t id, uint32_t recorded);

// Raises the Win32-error exception with code (also left as the thread's
// last error).
[[noreturn]] void wyrg_throw_w32(const char* file, int line, uint32_t code);

// Sleeps ms divided by QD_WYRG_TIME_DIVISOR (through the seam).
void wyrg_sleep(uint32_t ms);

// The system root as this process sees it: SystemRoot, else
// qdwin::system_root().
std::wstring wyrg_system_root();

// File calls through the seam with wide paths.
uint32_t wyrg_file_attributes(const std::wstring& path);

// The thread's last error (GetLastError).
inline uint32_t wyrg_last_error() { return qdwin::get_last_error(); }

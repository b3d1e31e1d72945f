// qdgl_file.h: one open file, and the file-name operations of the class
// components.
//
// A qdgl_file owns one file handle (qdwin/file.h): opening states what to do
// about the file's existence, the access wanted and what other openers may
// not do meanwhile; sharing holds between processes, so a second writer of
// a file opened with writing denied is refused with the system error 32,
// and a file that some process holds open cannot be removed or renamed
// over (32 as well).  The stream classes (qdgl_input.h, qdgl_output.h)
// read and write through it.
//
// Failures: invalid indicators throw exc_invalid_parameter_t
// ("exc_invalid_parameter") before any system call; system failures throw
// the system error (exc_t::throw_w32_error), for copy, rename and remove with
// the first file name attached.  A constructor that throws leaves nothing
// open.  `read` at the end of the file returns 0.
//
// Names: `canonize` gives the lower-cased full path, for comparing names
// only; files are opened by the name as given (the file system is case
// sensitive).  "nul:" is the null device.
//
// Threads: one object is used by one thread at a time.  The standard files
// are made once per process on first use (thread-safe) and live until exit.
#pragma once

#include <stdint.h>

#include "qdgl_build.h"
#include "qdgl_exc.h"
#include "qdgl_ntarray.h"
#include "qdwin/file.h"

QDGL_NAMESPACE_BEGIN

// Trace class id of qdgl_file in this build.
inline constexpr uint32_t qdgl_file_class_id = qdgl_build_compat ? 0x141A0000u : 0x14180000u;

class qdgl_file : public qdgl_trc_class<qdgl_file_class_id, qdgl_file> {
 public:
  // What to do about the file's existence.
  enum action_indicator {
    action_create_new = 1,         // create; fail when it exists
    action_open_existing = 2,      // open; fail when missing
    action_open_always = 3,        // open, creating it when missing
    action_truncate_existing = 4,  // open and empty; fail when missing
    action_create_always = 5,      // create, emptying it when it exists
  };
  enum access_requested_indicator {
    access_read = 1,
    access_write = 2,
    access_read_write = 3,
  };
  // What other openers may not do while this file is open (1 is rejected).
  enum access_denied_indicator {
    deny_none = 0,
    deny_write = 2,
    deny_read_write = 3,
  };
  enum seek_indicator { seek_begin = 0, seek_current = 1, seek_end = 2 };
  // Its presence selects the replacing copy and rename; the value is unused.
  enum force_indicator { force = 0 };

  // Time of the last write: the two halves of a Windows file time.
  struct timestamp {
    uint32_t low;
    uint32_t high;
    explicit timestamp(uint64_t file_time)
        : low(static_cast<uint32_t>(file_time)), high(static_cast<uint32_t>(file_time >> 32)) {}
    bool operator<(const timestamp& o) const {
      return high < o.high || (high == o.high && low < o.low);
    }
  };

  // A duplicate of f's handle (same access; not inheritable).
  qdgl_file(const qdgl_file& f);
  // A duplicate of h; the caller keeps and closes its own h.
  explicit qdgl_file(qdwin::fhandle h);
  // Opens name with an inheritable handle.
  qdgl_file(const char* name, action_indicator act, access_requested_indicator acc,
            access_denied_indicator deny);
  qdgl_file& operator=(const qdgl_file&) = delete;
  ~qdgl_file();

  // Up to n bytes; the number read, 0 at the end of the file.
  unsigned read(void* buf, unsigned n);
  // Writes n bytes; the number written.
  unsigned write(const void* buf, unsigned n);
  // The new position.
  unsigned long seek(long offset, seek_indicator from);
  // Empties the file (position 0 becomes the end).
  void truncate();
  // Moves to the end of the file.
  void append();
  // Has the system write the file's buffers to the disk (a console or pipe,
  // which has none, is no failure).
  void flush();
  timestamp get_last_mod_time();

  // The full path of name against the current directory, lower-cased.
  static qdgl_ntarray_of<char, 0> canonize(const char* name);
  // Copies from to to; fails when to exists.  The forced form replaces to.
  static void copy(const char* from, const char* to);
  static void copy(const char* from, const char* to, force_indicator);
  // Moves from to to (also across file systems); fails when to exists.  The
  // forced form removes to first, sleeps 2 ms, then moves with replacement.
  static void rename(const char* from, const char* to);
  static void rename(const char* from, const char* to, force_indicator);
  static void remove(const char* name);
  // True for an existing file or directory; false when the file or the path
  // is not found; other errors throw.
  static bool exists(const char* name);

  // The process's standard files (duplicates of its standard handles); a
  // process without the handle gets the system error thrown.
  static qdgl_file& std_input();
  static qdgl_file& std_output();
  static qdgl_file& std_error();

 private:
  using trc_base = qdgl_trc_class<qdgl_file_class_id, qdgl_file>;
  qdwin::fhandle handle_;
};

QDGL_NAMESPACE_END

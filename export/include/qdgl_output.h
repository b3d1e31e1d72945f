// qdgl_output.h: output streams, the character sinks of everything the
// class components write in text form, and the formatting operators that
// fix how numbers, hexadecimal words and quoted texts look.
//
// Sinks: qdgl_output_file (buffered, over a qdgl_file), qdgl_output_str
// (appends to a counted string at once), qdgl_output_black_hole (discards).
// Socket streams derive from qdgl_output_imp and qdgl_output_buffer_mixin.
//
// The builds differ:
//   - compatibility build: every formatted item ends in one blank (signed
//     and unsigned int items in two); the buffer starts at 1024 bytes and
//     grows by 16384 whenever it is full, nothing is written before a flush,
//     and the last flushed block is kept for resending;
//   - core build: no trailing blanks; the buffer has a fixed capacity and
//     is written out whenever it fills.
//
// Failures: invalid mode_indicator values throw exc_invalid_parameter_t
// ("exc_invalid_parameter") before the file is touched; a short write
// throws exc_not_enough_disk_t ("exc_not_enough_disk") and a failing write
// the system error, leaving the pending bytes pending; allocation failure
// throws exc_not_enough_memory_t ("not enough memory").  A file stream's
// destructor flushes and swallows a failure (the exception has reported
// itself), since a destructor cannot throw.
//
// Threads: a stream is used by one thread at a time; nothing is locked.
// The standard streams are made once per process (thread-safe) and are not
// guarded afterwards: callers writing them from several threads serialise
// themselves.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "qdgl_build.h"
#include "qdgl_exc.h"
#include "qdgl_file.h"
#include "qdgl_ntarray.h"

QDGL_NAMESPACE_BEGIN

class qdgl_input;

class qdgl_output {
 public:
  // Writes c (and echoes it).
  virtual void put_char(char c) = 0;
  // Writes c n times.
  virtual void put_chars(char c, unsigned n) = 0;
  // Writes the n characters at s, as n calls of put_char would (this
  // default makes them).  A sink that overrides put_char overrides this too.
  virtual void put_run(const char* s, size_t n);
  // Writes out what the sink buffers.
  virtual void flush() = 0;
  // Copies everything written from now on to out (not owned).
  virtual void echo_to(qdgl_output& out) = 0;
  virtual ~qdgl_output();

 private:
  friend class qdgl_output_imp;
  // Each sink's own output of one character.
  virtual void really_put_char(char c) = 0;
};

class qdgl_output_imp : public qdgl_output {
 public:
  qdgl_output_imp() : echo_(nullptr) {}
  // really_put_char, then the echo ("\r\n" in place of a 0).
  void put_char(char c) override;
  // The echo first (a 0 unchanged), then n times really_put_char.
  void put_chars(char c, unsigned n) override;
  // With an echo, put_char for each character; else really_put_run.
  void put_run(const char* s, size_t n) override;
  // Does nothing.
  void flush() override;
  void echo_to(qdgl_output& out) override;
  ~qdgl_output_imp() override;

 private:
  // Each sink's own output of n characters; this default makes n calls
  // of really_put_char.
  virtual void really_put_run(const char* s, size_t n);

  qdgl_output* echo_;
};

// Buffer of a sink that writes blocks; the derived class writes a block out
// in really_flush_buffer.
class qdgl_output_buffer_mixin : qdgl_ban_copy_and_assignment {
 public:
  // Length type of really_flush_buffer in this build.
  using length_type = std::conditional_t<qdgl_build_compat, int, unsigned>;
#if defined(QDGL_BUILD_COMPAT)
  // Initial capacity and growth step of the compatibility build's buffer.
  static constexpr int initial_capacity = 1024;
  static constexpr int growth = 16384;
  qdgl_output_buffer_mixin();
  explicit qdgl_output_buffer_mixin(qdgl_buffer_capacity) : qdgl_output_buffer_mixin() {}
#else
  // A buffer of that fixed capacity (at least 1).
  explicit qdgl_output_buffer_mixin(unsigned capacity = 512);
  explicit qdgl_output_buffer_mixin(qdgl_buffer_capacity c) : qdgl_output_buffer_mixin(c.bytes) {}
#endif
  virtual ~qdgl_output_buffer_mixin();

  // Start and number of the bytes written since the last flush.
  const char* get_output_buffer() const { return buffer_; }
  int get_output_buffer_length() const { return static_cast<int>(length_); }
#if defined(QDGL_BUILD_COMPAT)
  // The copy of the last flushed block (null before the first) and its length.
  const char* get_last_output_buffer() const { return last_; }
  int get_last_output_buffer_length() const { return last_length_; }
  // The present capacity.
  int get_output_buffer_capacity() const { return capacity_; }
#endif

 protected:
  // Appends one byte (compatibility: grows the buffer when full; core:
  // flushes first when full).
  void put_buffered_char(char c);
  // Appends n bytes, growing or flushing exactly where n calls of
  // put_buffered_char would.
  void put_buffered_run(const char* s, size_t n);
  // Writes the pending bytes out through really_flush_buffer (keeping a
  // copy of them first in the compatibility build) and empties the buffer;
  // nothing pending, nothing done.  When really_flush_buffer throws, the
  // bytes stay pending.
  virtual void flush_buffer();

 private:
  virtual void really_flush_buffer(const char* data, length_type n) = 0;

#if defined(QDGL_BUILD_COMPAT)
  int capacity_;
  char* buffer_;
  int length_;
  char* last_;
  int last_length_;
#else
  unsigned capacity_;
  char* buffer_;
  unsigned length_;
#endif
};

class qdgl_output_file : public qdgl_output_imp,
                         public qdgl_output_buffer_mixin,
                         public qdgl_trc_class<0x141C0000u, qdgl_output_file> {
 public:
  enum mode_indicator {
    mode_overwrite = 0,  // the file is emptied
    mode_append = 1,     // writing starts at its end
    mode_keep = 2,       // neither (only over an open qdgl_file)
  };

  // Writes through a duplicate of f's handle; mode 0 empties the file, 1
  // moves to its end, 2 leaves it.
  qdgl_output_file(qdgl_file& f, mode_indicator m);
  // Opens name for writing, others may read it: mode 0 creates or empties
  // it, mode 1 creates it when missing and moves to its end.
  qdgl_output_file(const char* name, mode_indicator m);
  qdgl_output_file(const qdgl_ntarray_of<char, 0>& name, mode_indicator m);
  // Flushes (a failure is swallowed), then closes the file.
  ~qdgl_output_file() override;

  // Writes the buffer to the file.
  void flush() override;
  // flush, then has the system write its buffers to the disk.
  void flush_to_disk();

  // Over the process's standard output (mode 2).
  static qdgl_output_file& std_output();
  // Over the process's standard error (mode 2); in a process without one,
  // decided on the first call, a stream on "nul:" instead.
  static qdgl_output_file& std_error();

 private:
  void really_put_char(char c) override;
  void really_put_run(const char* s, size_t n) override;
  void really_flush_buffer(const char* data, length_type n) override;

  qdgl_file file_;
};

// Appends every character to a counted string at once.
class qdgl_output_str : public qdgl_output_imp {
 public:
  // target must outlive the stream.
  explicit qdgl_output_str(qdgl_ntarray_of<char, 0>& target) : target_(target) {}

 private:
  void really_put_char(char c) override;
  qdgl_ntarray_of<char, 0>& target_;
};

// Discards every character.
class qdgl_output_black_hole : public qdgl_output_imp {
 private:
  void really_put_char(char c) override;
  void really_put_run(const char* s, size_t n) override;
};

// A 32-bit word written as "0x" and eight lowercase hexadecimal digits.
struct qdgl_hex {
  unsigned int value;
  explicit qdgl_hex(unsigned int v) : value(v) {}
};

// A text written between quote characters, each quote inside doubled.
// Holds a reference: the text must outlive the object.
struct qdgl_str_quoted {
  const qdgl_ntarray_of<char, 0>& text;
  char quote;
  qdgl_str_quoted(const qdgl_ntarray_of<char, 0>& t, char q) : text(t), quote(q) {}
};

#if defined(QDGL_BUILD_CORE)
// A pointer written as lowercase hexadecimal digits without "0x": eight
// digits, more only for an address above 32 bits.
struct qdgl_output_voidp_proxy {
  uintptr_t word;
  explicit qdgl_output_voidp_proxy(const void* p) : word(reinterpret_cast<uintptr_t>(p)) {}
};
qdgl_output& operator<<(qdgl_output& out, qdgl_output_voidp_proxy p);
#endif

// Decimal digits without leading zeros (+ one blank, compatibility build).
qdgl_output& operator<<(qdgl_output& out, unsigned long v);
// "-" for a negative value, then the magnitude (+ two blanks, compatibility).
qdgl_output& operator<<(qdgl_output& out, int v);
qdgl_output& operator<<(qdgl_output& out, long v);
// As unsigned long (+ two blanks, compatibility build).
qdgl_output& operator<<(qdgl_output& out, unsigned int v);
// "0x" and eight digits (+ one blank, compatibility build).
qdgl_output& operator<<(qdgl_output& out, qdgl_hex h);
// Quote, text with doubled quotes, quote (+ one blank, compatibility build).
qdgl_output& operator<<(qdgl_output& out, const qdgl_str_quoted& q);
// Each character through put_char, nothing added (for the library's own
// texts; a null pointer writes nothing).
qdgl_output& operator<<(qdgl_output& out, const char* s);
// Copies in until it reads a 0 (not written); an input that throws at its
// end ends the copy with its exception.
qdgl_output& operator<<(qdgl_output& out, qdgl_input& in);

// Number of characters of v's decimal text, its "-" included, no blanks.
unsigned qdgl_output_length(int v);

QDGL_NAMESPACE_END

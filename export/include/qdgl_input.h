// qdgl_input.h: input streams, the character sources from which the class
// components read everything in text form.
//
// A source gives one char at a time, can hand the last one back once,
// copies what it reads to an output stream when told (echo), and at its end
// either throws exc_end_of_input_t ("exc_end_of_input", the default) or,
// after throw_on_eoi(false), returns its end character: 0 for every source
// except the compatibility build's file source, which returns 0xFF
// (qdgl_input_file::end_char).  A reader in whose text the end character
// can occur tells the two apart with empty().
//
// Sources: qdgl_input_file (over a qdgl_file, 512 bytes at a time),
// qdgl_input_str (a NUL-terminated text, not copied), qdgl_input_arguments
// (an argument vector read as one text joined by blanks), qdgl_input_counter
// (forwards another input, counting lines and columns; never throws at the
// end) and, in the core build, qdgl_input_stack.  Socket streams derive from
// qdgl_input_imp and qdgl_input_buffer_mixin.
//
// Failures: a second return_char, a null argument vector or a null input on
// the stack throw exc_assertion_failed_t; read errors of a file propagate
// from qdgl_file.
//
// Threads: a source is used by one thread at a time; nothing is locked.
// The standard input instance must not be read by two threads at once.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "qdgl_build.h"
#include "qdgl_exc.h"
#include "qdgl_file.h"
#include "qdgl_ntarray.h"

QDGL_NAMESPACE_BEGIN

class qdgl_output;

class qdgl_input {
 public:
  // The next character (the handed-back one first).
  virtual char get_char() = 0;
  // Hands the last character back to the next get_char (depth one).
  virtual void return_char() = 0;
  // Sets whether the end throws; returns the previous setting (default on).
  virtual bool throw_on_eoi(bool on) = 0;
  // True once the end of input has been met.
  virtual bool empty() const = 0;
  virtual bool is_interactive() = 0;
  // Copies every character read from now on to out (not owned).
  virtual void echo_to(qdgl_output& out) = 0;
  virtual void halt_echo() = 0;
  // The unread characters that can be taken at once: a text ended by a 0
  // that is not part of it, or null when none can (this default).  Valid
  // until the next call on the stream.
  virtual const char* peek_run();
  // Takes the first n characters of peek_run, as n calls of get_char would
  // (this default makes them).
  virtual void skip_run(size_t n);
  // For readers of tokens that hand their delimiter back: peek_run, but a
  // handed-back white-space character (isspace of the "C" locale) is taken
  // first, *took_blank then true.  Null, nothing taken, when no run follows
  // or the end of input has been met.  This default makes the calls it
  // stands for.
  virtual const char* peek_run_past_blank(bool* took_blank);
  // skip_run(n) then return_char() (n > 0): the last character taken is
  // handed back.  This default makes the two calls.
  virtual void skip_run_returning_last(size_t n);
  // peek_run_past_blank, and in *known how many of the run's first
  // characters the source vouches for without a search of the caller's
  // (none of them 0, at most the run's length), so that a reader may scan
  // that many in blocks of its own size.  0 when the source cannot say:
  // this default, which calls peek_run_past_blank.  *known is 0 whenever
  // the run is null.
  virtual const char* peek_measured_run_past_blank(bool* took_blank, size_t* known);
  virtual ~qdgl_input();

 private:
  friend class qdgl_input_imp;
  // Each source's own next character.
  virtual char really_get_char() = 0;
};

class qdgl_input_imp : public qdgl_input {
 public:
  char get_char() override;
  void return_char() override;
  bool throw_on_eoi(bool on) override;
  bool empty() const override;
  bool is_interactive() override;
  void echo_to(qdgl_output& out) override;
  void halt_echo() override;
  // Null with a handed-back character or an echo; else really_peek_run.
  const char* peek_run() override;
  void skip_run(size_t n) override;
  const char* peek_run_past_blank(bool* took_blank) override;
  void skip_run_returning_last(size_t n) override;
  // peek_run_past_blank, measured by really_peek_measured_run.
  const char* peek_measured_run_past_blank(bool* took_blank, size_t* known) override;
  ~qdgl_input_imp() override;

 protected:
  qdgl_input_imp();
  // For sources at their end: sets the end-of-input flag, then throws
  // exc_end_of_input_t when throw_on_eoi is on, else returns end_char.
  char end_of_input(char end_char = 0);
  // Sets the end-of-input flag only.
  void set_end_of_input() { end_ = true; }
  bool get_throw_on_eoi() const { return throw_on_eoi_; }

 private:
  // Each source's own run (none by default) and the taking of n of its
  // characters.
  virtual const char* really_peek_run();
  virtual void really_skip_run(size_t n);
  // really_peek_run, and in *known how many of the run's first characters
  // the source knows without a search: 0 (this default) when it cannot
  // say, and when the run is null.
  virtual const char* really_peek_measured_run(size_t* known);
  // The two peek_run_past_blank calls: known null asks for no measure.
  const char* run_past_blank(bool* took_blank, size_t* known);

  bool throw_on_eoi_;
  bool end_;
  bool have_returned_char_;
  qdgl_output* echo_;
  char last_char_;
};

// Byte buffer of a source that is refilled in blocks by fill_buffer.
class qdgl_input_buffer_mixin : qdgl_ban_copy_and_assignment {
 public:
  virtual ~qdgl_input_buffer_mixin();

 protected:
#if defined(QDGL_BUILD_COMPAT)
  // A growing buffer.
  qdgl_input_buffer_mixin();
  explicit qdgl_input_buffer_mixin(qdgl_buffer_capacity) : qdgl_input_buffer_mixin() {}
  // Appends the bytes of data.
  void add_data(const std::string& data);
  // Drops every unread byte.
  void clear_data();
  // The unread bytes.
  std::string get_input_buffer() const;
#else
  // A buffer of that fixed capacity (at least 1).
  explicit qdgl_input_buffer_mixin(unsigned capacity = 512);
  explicit qdgl_input_buffer_mixin(qdgl_buffer_capacity c) : qdgl_input_buffer_mixin(c.bytes) {}
  unsigned get_input_capacity() const { return capacity_; }
#endif
  // Appends n bytes; returns the number taken (the core build takes no more
  // than the free room).
  unsigned add_data(const char* data, unsigned n);
  // The next unread byte (0..255); when none is left, calls fill_buffer
  // once, and returns -1 when that added nothing.
  int get_buffered_char();
  // Adds bytes (add_data); called only when the buffer is empty.
  virtual void fill_buffer() = 0;
  // The unread bytes followed by a 0, or null when none is left (nothing
  // is filled).  Valid until the next call on the buffer.
  const char* peek_buffered_run() const;
  // Takes n of the unread bytes (n at most their number).
  void skip_buffered(size_t n);

 private:
#if defined(QDGL_BUILD_COMPAT)
  std::string data_;
  size_t pos_;
#else
  unsigned capacity_;
  char* data_;
  unsigned pos_;
  unsigned end_;
#endif
};

class qdgl_input_file : public qdgl_input_imp, public qdgl_input_buffer_mixin {
 public:
  // The end character of a file source in this build.
  static constexpr char end_char = qdgl_build_compat ? static_cast<char>(0xFF) : 0;

  // Reads through a duplicate of f's handle (the caller keeps its own).
  explicit qdgl_input_file(qdgl_file& f);
  // Opens the existing file name for reading with the given sharing.
  qdgl_input_file(const char* name, qdgl_file::access_denied_indicator deny);
  ~qdgl_input_file() override;

  bool is_interactive() override;

  // Over the process's standard input; made on the first call.
  static qdgl_input_file& std_input();

 protected:
  // Reads up to 512 bytes.
  void fill_buffer() override;

 private:
  char really_get_char() override;
  // The bytes already read from the file and not yet taken.
  const char* really_peek_run() override;
  void really_skip_run(size_t n) override;

  bool interactive_;
  qdgl_file file_;
};

// A NUL-terminated text (not copied; it must outlive the stream and stay
// unchanged while it is read).  A measured run reaches at most 16 KB
// ahead, so that measuring never searches the text far beyond what its
// reader takes.
class qdgl_input_str : public qdgl_input_imp {
 public:
  // A null text reads as the empty text.
  explicit qdgl_input_str(const char* text);

 private:
  char really_get_char() override;
  const char* really_peek_run() override;
  void really_skip_run(size_t n) override;
  const char* really_peek_measured_run(size_t* known) override;
  const char* p_;
  const char* measured_;  // every character before it is known not to be 0
};

// A null-terminated argument vector read as one text joined by single
// blanks (not copied).
class qdgl_input_arguments : public qdgl_input_imp {
 public:
  explicit qdgl_input_arguments(const char* const* argv);

 private:
  char really_get_char() override;
  const char* const* argv_;
  int index_;
};

// Forwards in (switched to return 0 at its end) and counts lines and
// columns; returns 0 at the end instead of throwing.
class qdgl_input_counter : public qdgl_input_imp {
 public:
  explicit qdgl_input_counter(qdgl_input& in);
  // Line (from 1) and column (from 1) of the next character.
  int line() const { return line_; }
  int column() const { return column_; }

 private:
  char really_get_char() override;
  qdgl_input& in_;
  int line_;
  int column_;
};

#if defined(QDGL_BUILD_CORE)
// A stack of inputs read top first; an input that ended is deleted and the
// one below goes on.  When not interactive, every character read is also
// written to standard output at once.  Inputs still on the stack when it is
// destroyed are not deleted.
class qdgl_input_stack : public qdgl_input_imp {
 public:
  qdgl_input_stack();
  explicit qdgl_input_stack(qdgl_input* first);
  ~qdgl_input_stack() override;
  // Puts inputp on top (taken over: deleted when it ends).
  void push(qdgl_input* inputp);
  // The top input's answer (false when empty).
  bool is_interactive() override;

 private:
  char really_get_char() override;
  std::vector<qdgl_input*> inputs_;
};
#endif

QDGL_NAMESPACE_END

// Output streams: the echoing base, the two buffering policies, the file,
// string and discarding sinks, the standard streams and the formatters.
#include "qdgl_output.h"

#include <limits.h>
#include <string.h>

#include <mutex>
#include <new>

#include "qdgl_input.h"
#include "qdgl_output_internal.h"
#include "qdgl_trc_printf.h"

QDGL_NAMESPACE_BEGIN

namespace {

[[noreturn]] void no_memory(const char* file, int line) {
  throw exc_not_enough_memory_t(file, line, "not enough memory");
}

#if defined(QDGL_BUILD_COMPAT)
char* allocate(size_t n) {
  char* p = new (std::nothrow) char[n > 0 ? n : 1];
  if (!p) no_memory(__FILE__, __LINE__);
  return p;
}
#endif

// The blocks a thread keeps: the large ones only (small ones cost the
// allocator little), and two of them (one request's input and output).
constexpr size_t kKeptBlockMin = 16384;
constexpr int kKeptBlocks = 2;

// One plain thread-local (one look-up a call), usable during the thread's
// exit too: once the holder below has freed the blocks, a stream destroyed
// later frees its own.
struct kept_blocks {
  char* block[kKeptBlocks];
  size_t size[kKeptBlocks];
  bool holder_made;
  bool over;
};
thread_local kept_blocks t_kept;

struct kept_blocks_holder {
  ~kept_blocks_holder() {
    kept_blocks& k = t_kept;
    k.over = true;
    for (int i = 0; i < kKeptBlocks; ++i) {
      delete[] k.block[i];
      k.block[i] = nullptr;
    }
  }
};
thread_local kept_blocks_holder t_holder;

// Blanks after a formatted item: none in the core build.
constexpr unsigned blank_count(unsigned compat_blanks) {
  return qdgl_build_compat ? compat_blanks : 0;
}

// "-" when negative is set, the decimal digits of v, then blanks blanks,
// written as one run.
void put_decimal(qdgl_output& out, unsigned long v, bool negative, unsigned blanks) {
  char text[32];
  char* end = text + sizeof text - blanks;
  char* p = qdgl_format_decimal(end, v, negative);
  for (unsigned i = 0; i < blanks; ++i) end[i] = ' ';
  out.put_run(p, static_cast<size_t>(end + blanks - p));
}

// digits hexadecimal digits of v (at most 16) after prefix, then blanks
// blanks, written as one run.
void put_hex_digits(qdgl_output& out, uint64_t v, int digits, const char* prefix, unsigned blanks) {
  static const char kHex[] = "0123456789abcdef";
  char text[32];
  size_t n = 0;
  for (; *prefix; ++prefix) text[n++] = *prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) text[n++] = kHex[(v >> shift) & 0xF];
  for (unsigned i = 0; i < blanks; ++i) text[n++] = ' ';
  out.put_run(text, n);
}

thread_local bool t_std_error_busy = false;

struct busy_mark {
  bool before;
  busy_mark() : before(t_std_error_busy) { t_std_error_busy = true; }
  ~busy_mark() { t_std_error_busy = before; }
};

qdgl_output_file* make_std_error() {
  busy_mark mark;  // exceptions thrown while making it must not come back here
  try {
    return new qdgl_output_file(qdgl_file::std_error(), qdgl_output_file::mode_keep);
  } catch (...) {
    if (trcevents & 0x40) qdgl_trc_write(qdgl_hook(0x07), 0x141C0400u, 0);
  }
  return new qdgl_output_file("nul:", qdgl_output_file::mode_append);
}

// Orders the texts written to the standard error stream with its flush at
// exit.  Never destroyed: a thread may still write while the process ends.
std::mutex& std_error_lock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

// Writes out what is pending in the standard error stream when the process
// exits; the stream itself stays, so later texts still find it.  A thread
// still writing then flushes its own text, so the exit does not wait for it.
struct std_error_flusher {
  qdgl_output_file* stream;
  ~std_error_flusher() {
    std::unique_lock<std::mutex> hold(std_error_lock(), std::try_to_lock);
    if (!hold.owns_lock()) return;
    try {
      stream->flush();
    } catch (...) {}
  }
};

}  // namespace

qdgl_output::~qdgl_output() {}

char* qdgl_format_decimal(char* end, unsigned long v, bool negative) {
  // Two digits at a time.
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* p = end;
  while (v >= 100) {
    const unsigned r = static_cast<unsigned>(v % 100);
    v /= 100;
    p -= 2;
    memcpy(p, kPairs + 2 * r, 2);
  }
  if (v >= 10) {
    p -= 2;
    memcpy(p, kPairs + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  if (negative) *--p = '-';
  return p;
}

// Echoing base.

void qdgl_echo_char(qdgl_output& echo, char c) {
  if (c == 0) {
    echo.put_char('\r');
    echo.put_char('\n');
  } else {
    echo.put_char(c);
  }
}

void qdgl_output_imp::put_char(char c) {
  really_put_char(c);
  if (echo_) qdgl_echo_char(*echo_, c);
}

void qdgl_output_imp::put_chars(char c, unsigned n) {
  if (echo_) echo_->put_chars(c, n);
  for (unsigned i = 0; i < n; ++i) really_put_char(c);
}

void qdgl_output::put_run(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) put_char(s[i]);
}

void qdgl_output_imp::put_run(const char* s, size_t n) {
  if (echo_) {
    for (size_t i = 0; i < n; ++i) put_char(s[i]);
  } else if (n > 0) {
    really_put_run(s, n);
  }
}

void qdgl_output_imp::really_put_run(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) really_put_char(s[i]);
}

void qdgl_output_imp::flush() {}

void qdgl_output_imp::echo_to(qdgl_output& out) { echo_ = &out; }

qdgl_output_imp::~qdgl_output_imp() {}

// Buffers.

#if defined(QDGL_BUILD_COMPAT)

qdgl_output_buffer_mixin::qdgl_output_buffer_mixin()
    : capacity_(initial_capacity),
      buffer_(allocate(initial_capacity)),
      length_(0),
      last_(nullptr),
      last_length_(0) {}

qdgl_output_buffer_mixin::~qdgl_output_buffer_mixin() {
  delete[] buffer_;
  delete[] last_;
}

void qdgl_output_buffer_mixin::put_buffered_char(char c) {
  if (length_ == capacity_) {
    if (capacity_ > INT_MAX - growth) no_memory(__FILE__, __LINE__);
    char* bigger = allocate(static_cast<size_t>(capacity_) + growth);
    memcpy(bigger, buffer_, static_cast<size_t>(length_));
    delete[] buffer_;
    buffer_ = bigger;
    capacity_ += growth;
  }
  buffer_[length_++] = c;
}

void qdgl_output_buffer_mixin::put_buffered_run(const char* s, size_t n) {
  while (n > 0) {
    if (length_ == capacity_) {
      put_buffered_char(*s++);  // grows the buffer by one step
      --n;
      continue;
    }
    const size_t room = static_cast<size_t>(capacity_ - length_);
    const size_t take = n < room ? n : room;
    memcpy(buffer_ + length_, s, take);
    length_ += static_cast<int>(take);
    s += take;
    n -= take;
  }
}

void qdgl_output_buffer_mixin::flush_buffer() {
  if (length_ == 0) return;
  char* copy = allocate(static_cast<size_t>(length_));
  memcpy(copy, buffer_, static_cast<size_t>(length_));
  delete[] last_;
  last_ = copy;
  last_length_ = length_;
  really_flush_buffer(buffer_, length_);
  length_ = 0;
}

#else

qdgl_output_buffer_mixin::qdgl_output_buffer_mixin(unsigned capacity)
    : capacity_(capacity > 0 ? capacity : 1), buffer_(qdgl_buffer_take(capacity_)), length_(0) {
  if (!buffer_) no_memory(__FILE__, __LINE__);
}

qdgl_output_buffer_mixin::~qdgl_output_buffer_mixin() { qdgl_buffer_give(buffer_, capacity_); }

void qdgl_output_buffer_mixin::put_buffered_char(char c) {
  if (length_ == capacity_) flush_buffer();
  buffer_[length_++] = c;
}

void qdgl_output_buffer_mixin::put_buffered_run(const char* s, size_t n) {
  while (n > 0) {
    if (length_ == capacity_) flush_buffer();
    const size_t room = capacity_ - length_;
    const size_t take = n < room ? n : room;
    memcpy(buffer_ + length_, s, take);
    length_ += static_cast<unsigned>(take);
    s += take;
    n -= take;
  }
}

void qdgl_output_buffer_mixin::flush_buffer() {
  if (length_ == 0) return;
  really_flush_buffer(buffer_, length_);
  length_ = 0;
}

#endif

// File sink.

namespace {
qdgl_file& checked_mode(qdgl_file& f, int m) {
  if (m < 0 || m > 2) throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
  return f;
}
const char* checked_name(const char* name, int m) {
  if (m != 0 && m != 1) throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
  return name;
}
}  // namespace

qdgl_output_file::qdgl_output_file(qdgl_file& f, mode_indicator m) : file_(checked_mode(f, m)) {
  if (m == mode_overwrite)
    file_.truncate();
  else if (m == mode_append)
    file_.append();
}

qdgl_output_file::qdgl_output_file(const char* name, mode_indicator m)
    : file_(checked_name(name, m),
            m == mode_overwrite ? qdgl_file::action_create_always : qdgl_file::action_open_always,
            qdgl_file::access_write, qdgl_file::deny_write) {
  if (m == mode_append) file_.append();
}

qdgl_output_file::qdgl_output_file(const qdgl_ntarray_of<char, 0>& name, mode_indicator m)
    : qdgl_output_file(static_cast<const char*>(name), m) {}

qdgl_output_file::~qdgl_output_file() {
  try {
    flush_buffer();
  } catch (...) {
    // Nothing can be thrown from here; the exception has traced and
    // reported itself.
  }
}

void qdgl_output_file::flush() { flush_buffer(); }

void qdgl_output_file::flush_to_disk() {
  flush_buffer();
  file_.flush();
}

void qdgl_output_file::really_put_char(char c) { put_buffered_char(c); }

void qdgl_output_file::really_put_run(const char* s, size_t n) { put_buffered_run(s, n); }

void qdgl_output_file::really_flush_buffer(const char* data, length_type n) {
  const unsigned want = static_cast<unsigned>(n);
  const unsigned written = file_.write(data, want);
  if (written < want) {
    if (trcevents & 0x08)
      qdgl_trc_printf(qdgl_hook(0x04), 0x141C0600u, this,
                      "write failed for Size:%d BytesWritten:%d", static_cast<int>(want),
                      static_cast<int>(written));
    throw exc_not_enough_disk_t(__FILE__, __LINE__, "exc_not_enough_disk");
  }
}

qdgl_output_file& qdgl_output_file::std_output() {
  static qdgl_output_file out(qdgl_file::std_output(), mode_keep);
  return out;
}

qdgl_output_file& qdgl_output_file::std_error() {
  // Made once on the heap and never freed, so that texts written while the
  // process ends still find it; what is pending is written out at exit.
  static qdgl_output_file* const err = make_std_error();
  static std_error_flusher flusher{err};
  (void)flusher;
  return *err;
}

bool qdgl_output_write_std_error(const char* text, size_t n) {
  if (t_std_error_busy) return false;
  busy_mark mark;
  try {
    qdgl_output_file& err = qdgl_output_file::std_error();
    std::lock_guard<std::mutex> hold(std_error_lock());
    err.put_run(text, n);
    err.flush();
    return true;
  } catch (...) {
    return false;
  }
}

// String and discarding sinks.

void qdgl_output_str::really_put_char(char c) { target_ = target_ + c; }

void qdgl_output_black_hole::really_put_char(char) {}

void qdgl_output_black_hole::really_put_run(const char*, size_t) {}

// Formatters.

qdgl_output& operator<<(qdgl_output& out, unsigned long v) {
  put_decimal(out, v, false, blank_count(1));
  return out;
}

// The unsigned long item and one more blank (compatibility build).
qdgl_output& operator<<(qdgl_output& out, long v) {
  unsigned long magnitude = static_cast<unsigned long>(v);
  if (v < 0) magnitude = 0ul - magnitude;
  put_decimal(out, magnitude, v < 0, blank_count(2));
  return out;
}

qdgl_output& operator<<(qdgl_output& out, int v) { return out << static_cast<long>(v); }

qdgl_output& operator<<(qdgl_output& out, unsigned int v) {
  put_decimal(out, v, false, blank_count(2));
  return out;
}

qdgl_output& operator<<(qdgl_output& out, qdgl_hex h) {
  put_hex_digits(out, h.value, 8, "0x", blank_count(1));
  return out;
}

#if defined(QDGL_BUILD_CORE)
qdgl_output& operator<<(qdgl_output& out, qdgl_output_voidp_proxy p) {
  int digits = 8;
  while (digits < static_cast<int>(sizeof(uintptr_t) * 2) && (p.word >> (digits * 4)) != 0)
    digits += 8;
  put_hex_digits(out, p.word, digits, "", 0);
  return out;
}
#endif

qdgl_output& operator<<(qdgl_output& out, const qdgl_str_quoted& q) {
  // The opening quote, then each run up to and including a quote inside,
  // which the next run starts again.
  const char* p = q.text;
  out.put_run(&q.quote, 1);
  for (bool first = true;; first = false) {
    const char* stop = first ? p : p + 1;  // past the quote that starts a later run
    while (*stop && *stop != q.quote) ++stop;
    if (*stop == 0) {
      out.put_run(p, static_cast<size_t>(stop - p));
      break;
    }
    out.put_run(p, static_cast<size_t>(stop - p) + 1);
    p = stop;  // the quote once more
  }
  char end[2] = {q.quote, ' '};
  out.put_run(end, 1 + blank_count(1));
  return out;
}

qdgl_output& operator<<(qdgl_output& out, const char* s) {
  if (s) out.put_run(s, strlen(s));
  return out;
}

qdgl_output& operator<<(qdgl_output& out, qdgl_input& in) {
  for (char c = in.get_char(); c != 0; c = in.get_char()) out.put_char(c);
  return out;
}

unsigned qdgl_output_length(int v) {
  unsigned long magnitude = static_cast<unsigned long>(static_cast<long>(v));
  unsigned n = 0;
  if (v < 0) {
    ++n;
    magnitude = 0ul - magnitude;
  }
  do {
    ++n;
    magnitude /= 10;
  } while (magnitude != 0);
  return n;
}

char* qdgl_buffer_take(size_t n) {
  if (n >= kKeptBlockMin) {
    kept_blocks& k = t_kept;
    for (int i = 0; i < kKeptBlocks; ++i)
      if (k.block[i] && k.size[i] == n) {
        char* block = k.block[i];
        k.block[i] = nullptr;
        return block;
      }
  }
  return new (std::nothrow) char[n > 0 ? n : 1];
}

void qdgl_buffer_give(char* block, size_t n) {
  if (!block) return;
  if (n >= kKeptBlockMin) {
    kept_blocks& k = t_kept;
    if (!k.over) {
      if (!k.holder_made) {
        k.holder_made = true;
        (void)&t_holder;  // made now, so that the thread's exit frees the blocks
      }
      for (int i = 0; i < kKeptBlocks; ++i)
        if (!k.block[i]) {
          k.block[i] = block;
          k.size[i] = n;
          return;
        }
    }
  }
  delete[] block;
}

QDGL_NAMESPACE_END

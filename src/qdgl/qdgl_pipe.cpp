// The shared pipe: a ring buffer in a named block between two processes.
#include "qdgl_pipe.h"

#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>

#include "qdgl_trc_text.h"

QDGL_NAMESPACE_BEGIN

namespace {

constexpr uint32_t kPipeCtor = 0x14200100u;

// The block's fields are shared with another process: every access is
// atomic, and the ring's bytes are published by the index stores.
inline uint32_t load(const uint32_t& field, std::memory_order o = std::memory_order_acquire) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(field)).load(o);
}
inline void store(uint32_t& field, uint32_t v, std::memory_order o = std::memory_order_release) {
  std::atomic_ref<uint32_t>(field).store(v, o);
}

[[noreturn]] void assertion(const char* file, int line, const char* text) {
  throw exc_assertion_failed_t(file, line, text);
}

// The ring's size, checked against the view (limit): a block whose field
// went bad throws rather than lead accesses astray.
inline uint32_t ring_size(const qdgl_pipe_imp* b, uint32_t limit) {
  const uint32_t ring = load(b->buffer_size, std::memory_order_relaxed);
  if (ring < 2 || ring > limit) assertion(__FILE__, __LINE__, "assertion failed: buffer_size");
  return ring;
}

// How long a side that found the ring empty in the middle of a message (or
// full), after posting the other side, watches the other side's index before
// it sleeps on its own semaphore.  A streaming peer on another processor
// usually moves its index within microseconds, and a sleep with its wake-up
// costs several times that; a side that sees the index move goes on at
// once, as it would after a wake-up.  At a message's start the peer may not
// have begun (it may be the very thread that just woke this one, on the same
// processor), so a reader there sleeps at once.  The watch pauses the
// processor at first and then yields it, so that a peer on the same
// processor gets to run.
constexpr auto kWatch = std::chrono::microseconds(20);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Calls moved() until it is true (then true) or kWatch has passed (false).
template <class Moved>
bool watch(Moved moved) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 1;; ++i) {
    if (moved()) return true;
    if (i < 64)
      cpu_relax();
    else
      sched_yield();
    if (i % 8 == 0 && std::chrono::steady_clock::now() - start > kWatch) return false;
  }
}

inline bool ring_empty(const qdgl_pipe_imp* b) {
  return load(b->write_index) == load(b->read_index);
}

inline bool ring_has_room(const qdgl_pipe_imp* b, uint32_t limit) {
  const uint32_t ring = ring_size(b, limit);
  const uint32_t w = load(b->write_index);
  return (w + 1 == ring ? 0 : w + 1) != load(b->read_index);
}

// The name of one of the pipe's objects; checks the size first, so that a
// bad size creates nothing.
qdgl_ntarray_of<char, 0> object_name(const qdgl_ntarray_of<char, 0>& name, const char* suffix,
                                     unsigned size) {
  if (size <= 1 + qdgl_pipe_shared::header_size)
    assertion(__FILE__, __LINE__,
              "assertion failed: buffer_size > 1 + offsetof(qdgl_pipe_imp, buffer[0])");
  return name + suffix;
}

}  // namespace

qdgl_pipe_shared::qdgl_pipe_shared(const qdgl_ntarray_of<char, 0>& name,
                                   qdgl_action_indicator action, unsigned size)
    : consumer_(object_name(name, "_consumer_sema", size), action),
      producer_(object_name(name, "_producer_sema", size), action),
      mem_(object_name(name, "_mem", size), size, action),
      block_(static_cast<qdgl_pipe_imp*>(mem_.get_address())),
      ring_limit_(size - header_size),
      slice_ms_(-1),
      check_(nullptr),
      check_arg_(nullptr),
      seen_write_(kNone),
      seen_incarnation_(0) {
  if (action & qdgl_action_create) {
    // A new incarnation: the other side's old state is void, so the
    // semaphores start cleared too.  Only a creator clears them; an opener
    // would erase a post the other side is waiting for.
    // The number first: a reader of the old incarnation that sees the
    // new indices drops what it knew of the old ones.
    store(block_->incarnation_number, load(block_->incarnation_number) + 1);
    store(block_->write_index, 0);
    store(block_->read_index, 0);
    store(block_->buffer_size, ring_limit_);
    store(block_->empty_flag, 0);
    store(block_->shared, 1);
    store(block_->server_died, 0);
    consumer_.reset();
    producer_.reset();
  } else {
    const uint32_t ring = load(block_->buffer_size);
    if (ring == 0) throw exc_does_not_exist_t(__FILE__, __LINE__, "exc_does_not_exist");
    if (ring < 2 || ring > ring_limit_)
      throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
  }
  QDGL_TRACE(qdgl_trc_detail3, kPipeCtor, this, "incarnation_number = %d",
             static_cast<int>(load(block_->incarnation_number)));
}

// The block lives in the mapping and goes with it; nothing is freed here.
qdgl_pipe_shared::~qdgl_pipe_shared() = default;

// With a check, the wait goes in slices; a slice that ends finds out first
// whether what the caller waits for has come without a post (the post may
// be on its way), and only then runs the check, which may throw.
void qdgl_pipe_shared::wait_on(qdgl_sync_sema& s, bool for_room) {
  if (!check_) {
    s.wait();
    return;
  }
  while (s.wait(slice_ms_) != qdgl_wait_acquired) {
    if (for_room ? ring_has_room(block_, ring_limit_) : !ring_empty(block_)) return;
    check_(check_arg_);
  }
}

char qdgl_pipe_shared::really_get_char() {
  // The writer's index as last seen: the bytes up to it are there, so the
  // shared index (on the line the writer keeps changing) is read again only
  // once they are taken.  Valid while this side reads in one incarnation.
  const uint32_t incarnation = load(block_->incarnation_number);
  const uint32_t r = load(block_->read_index, std::memory_order_relaxed);
  if (seen_write_ != r && seen_write_ != kNone && seen_incarnation_ == incarnation)
    return take(r, seen_write_);
  uint32_t w = load(block_->write_index);
  // Clear our semaphore before the second test: a post that comes after it
  // is kept, and bytes that came before it are seen by the test.  A post
  // can also be stale (the writer tested the ring before this reader took
  // the bytes), so the ring is tested again after every wake-up.
  while (w == r) {
    consumer_.reset();
    producer_.post();
    w = load(block_->write_index);
    if (w != r) break;
    if (in_message_ && watch([&] { return (w = load(block_->write_index)) != r; })) break;
    wait_on(consumer_, false);
    w = load(block_->write_index);
  }
  seen_write_ = w;
  seen_incarnation_ = incarnation;
  return take(r, w);
}

// Takes the byte at r, with the writer at w.
char qdgl_pipe_shared::take(uint32_t r, uint32_t w) {
  const uint32_t ring = ring_size(block_, ring_limit_);
  if (r >= ring || w >= ring)
    assertion(__FILE__, __LINE__, "assertion failed: index < buffer_size");
  // Only a second reader can have moved the index meanwhile.
  if (load(block_->read_index, std::memory_order_relaxed) != r)
    assertion(__FILE__, __LINE__, "assertion failed: !is_empty()");
  const char c = block_->buffer[r];
  run_at_ = run_end_ = 0;
  store(block_->read_index, r + 1 == ring ? 0 : r + 1);
  in_message_ = c != 0;
  if (c == 0) store(block_->empty_flag, 1);
  return c;
}

namespace {
// The most a run copies out of the ring at once.
constexpr size_t kRunMax = 16384;
}  // namespace

const char* qdgl_pipe_shared::really_peek_run() {
  const uint32_t incarnation = load(block_->incarnation_number);
  const uint32_t r = load(block_->read_index, std::memory_order_relaxed);
  // The copy still stands while the reader's index is where it left it.
  if (run_at_ < run_end_ && run_index_ == r && run_incarnation_ == incarnation)
    return run_.data() + run_at_;
  run_at_ = run_end_ = 0;
  const uint32_t ring = ring_size(block_, ring_limit_);
  uint32_t w = seen_write_;
  if (w == kNone || w == r || seen_incarnation_ != incarnation) w = load(block_->write_index);
  if (r >= ring || w >= ring)
    assertion(__FILE__, __LINE__, "assertion failed: index < buffer_size");
  if (w == r) return nullptr;
  seen_write_ = w;
  seen_incarnation_ = incarnation;
  // The bytes from r to the writer or to the ring's end, up to a byte 0.
  size_t n = w > r ? w - r : ring - r;
  if (n > kRunMax) n = kRunMax;
  const char* from = block_->buffer + r;
  if (const void* zero = memchr(from, 0, n))
    n = static_cast<size_t>(static_cast<const char*>(zero) - from);
  if (n == 0) return nullptr;
  if (run_.size() < n + 1) run_.resize(n + 1 < 4096 ? 4096 : n + 1);
  memcpy(run_.data(), from, n);
  run_[n] = 0;
  // A byte 0 that the other side wrote over the copy meanwhile ends it early.
  run_end_ = strlen(run_.data());
  if (run_end_ == 0) return nullptr;
  run_index_ = r;
  run_incarnation_ = incarnation;
  return run_.data();
}

void qdgl_pipe_shared::really_skip_run(size_t n) {
  if (n == 0) return;
  const uint32_t r = load(block_->read_index, std::memory_order_relaxed);
  if (run_index_ != r || n > run_end_ - run_at_)
    assertion(__FILE__, __LINE__, "assertion failed: !is_empty()");
  const uint32_t ring = ring_size(block_, ring_limit_);
  const uint32_t next = static_cast<uint32_t>((r + n) % ring);
  store(block_->read_index, next);
  run_at_ += n;
  in_message_ = true;
  run_index_ = next;
}

uint32_t qdgl_pipe_shared::wait_for_room(uint32_t w) {
  // As in really_get_char: a reader that found the ring empty may post
  // only after this writer has filled it again.
  for (;;) {
    const uint32_t ring = ring_size(block_, ring_limit_);
    if (w >= ring) assertion(__FILE__, __LINE__, "assertion failed: index < buffer_size");
    const uint32_t next = w + 1 == ring ? 0 : w + 1;
    if (next != load(block_->read_index)) return ring;
    producer_.reset();
    consumer_.post();
    if (next != load(block_->read_index)) return ring;
    if (watch([&] { return next != load(block_->read_index); })) return ring;
    wait_on(producer_, true);
  }
}

// Set only when it is not 0 already, sparing the line the reader shares.
// Called before the bytes are published (write_index moved): a reader that
// takes a message's last byte then always marks it read after this clear,
// never before it, so empty() cannot stay false under a message read whole.
void qdgl_pipe_shared::mark_written() {
  if (load(block_->empty_flag, std::memory_order_relaxed) != 0) store(block_->empty_flag, 0);
}

void qdgl_pipe_shared::really_put_char(char c) {
  seen_write_ = kNone;
  run_at_ = run_end_ = 0;
  const uint32_t w = load(block_->write_index, std::memory_order_relaxed);
  const uint32_t ring = wait_for_room(w);
  // Only a second writer can have moved the index meanwhile.
  if (load(block_->write_index, std::memory_order_relaxed) != w)
    assertion(__FILE__, __LINE__, "assertion failed: !is_full()");
  block_->buffer[w] = c;
  mark_written();
  store(block_->write_index, w + 1 == ring ? 0 : w + 1);
}

// The same as n calls of really_put_char, a contiguous stretch of the free
// room at a time.
void qdgl_pipe_shared::really_put_run(const char* s, size_t n) {
  seen_write_ = kNone;
  run_at_ = run_end_ = 0;
  while (n > 0) {
    const uint32_t w = load(block_->write_index, std::memory_order_relaxed);
    const uint32_t ring = wait_for_room(w);
    const uint32_t r = load(block_->read_index);
    if (r >= ring) assertion(__FILE__, __LINE__, "assertion failed: index < buffer_size");
    // Up to the byte before the reader's, or to the ring's end.
    size_t k = r > w ? r - w - 1 : (r == 0 ? ring - 1 - w : ring - w);
    if (k > n) k = n;
    memcpy(block_->buffer + w, s, k);
    mark_written();
    store(block_->write_index, static_cast<uint32_t>((w + k) % ring));
    s += k;
    n -= k;
  }
}

void qdgl_pipe_shared::flush() {
  if (!ring_empty(block_)) consumer_.post();
}

bool qdgl_pipe_shared::empty() const { return load(block_->empty_flag) == 1; }

void qdgl_pipe_shared::mark_server_died() { store(block_->server_died, 1); }

void qdgl_pipe_shared::clear_server_died() { store(block_->server_died, 0); }

bool qdgl_pipe_shared::is_server_dead() const { return load(block_->server_died) != 0; }

unsigned qdgl_pipe_shared::get_incarnation_number() const {
  return load(block_->incarnation_number);
}

bool qdgl_pipe_shared::has_unread() const { return !ring_empty(block_); }

bool qdgl_pipe_shared::last_written_is_end() const {
  const uint32_t ring = ring_size(block_, ring_limit_);
  const uint32_t w = load(block_->write_index);
  if (w >= ring) assertion(__FILE__, __LINE__, "assertion failed: index < buffer_size");
  return block_->buffer[w == 0 ? ring - 1 : w - 1] == 0;
}

void qdgl_pipe_shared::set_wait_check(long slice_ms, wait_check check, void* arg) {
  slice_ms_ = slice_ms;
  check_ = check;
  check_arg_ = arg;
}

void trc_pipe_imp(qdgl_pipe_imp* block) {
  qdgl_output& out = qdgl_output_file::std_error();
  const uint32_t ring = load(block->buffer_size);
  const uint32_t r = load(block->read_index);
  const uint32_t w = load(block->write_index);
  out << "pipe contents:\r\n";
  out << "shared      = " << (load(block->shared) == 0 ? "false" : "true") << "\r\n";
  out << "buffer_size = " << static_cast<unsigned long>(ring) << "\r\n";
  out << "read_index  = " << static_cast<unsigned long>(r) << "\r\n";
  out << "write_index = " << static_cast<unsigned long>(w) << "\r\n";
  // Indices of a damaged block print nothing rather than read past it.
  if (ring > 0 && r < ring && w < ring) {
    for (uint32_t i = r; i != w; i = (i + 1) % ring) {
      const unsigned char c = static_cast<unsigned char>(block->buffer[i]);
      if (c >= 0x20 && c < 0x7F) {
        out.put_char(static_cast<char>(c));
      } else {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        out << hex;
      }
    }
  }
  out << "\r\n";
  out.flush();
}

QDGL_NAMESPACE_END

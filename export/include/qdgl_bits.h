// qdgl_bits.h: bit strings, character sets and environment variables.
//
// qdgl_bitstr is a bit string of a fixed initial size that grows when a bit
// beyond its end is set.  Bit i is bit i mod 8 (0 the least significant) of
// byte i / 8; the bit count given at construction is taken up to whole
// bytes.  Testing a bit never grows the string.
//
// qdgl_char_set is the set of the 256 byte values built on a 256-bit
// string; a char is taken as an unsigned byte, so a negative char names the
// bytes 0x80 to 0xFF.  Tokenizers classify characters with it.  The core
// build adds the constructors and operations that take whole strings.
//
// Failures: test() beyond the size throws exc_assertion_failed_t
// ("assertion failed: byte_num < _size"); allocation failure at
// construction or growth throws exc_not_enough_memory_t ("not enough
// memory") and a string that fails to grow keeps its old bytes and size.
//
// Threads: nothing is locked; one object is used by one thread at a time,
// or read by several once it no longer changes.
#pragma once

#include "qdgl_build.h"
#include "qdgl_bytes.h"

QDGL_NAMESPACE_BEGIN

class qdgl_bitstr {
 public:
  // (bits + 7) / 8 bytes, all 0.
  explicit qdgl_bitstr(unsigned bits);
  qdgl_bitstr(const qdgl_bitstr& o);
  qdgl_bitstr& operator=(const qdgl_bitstr&) = delete;
  ~qdgl_bitstr();

  // Sets bit i to on, first growing to i / 8 + 1 bytes (new bytes 0) when
  // byte i / 8 lies beyond the size.
  void set(unsigned i, bool on);
  // Every byte 0xFF / every byte 0.
  void set();
  void reset();
  // set(i, false), growing the same way.
  void reset(unsigned i);
  // Bit i; throws when byte i / 8 lies beyond the size.
  bool test(unsigned i) const {
    if (i / 8 >= size_) throw_beyond_size();
    return (bytes_[i / 8] >> (i % 8)) & 1u;
  }

  // The number of bytes held.
  unsigned size() const { return size_; }

 private:
  [[noreturn]] static void throw_beyond_size();
  unsigned size_;
  qdgl_local_array_of<unsigned char> bytes_;
};

class qdgl_char_set : public qdgl_bitstr {
 public:
  // The empty set.
  qdgl_char_set();
  qdgl_char_set(const qdgl_char_set& o) = default;
#if defined(QDGL_BUILD_CORE)
  // The characters of the NUL-terminated text (null: the empty set).
  explicit qdgl_char_set(const char* chars);
  // The complement of the characters of chars (null excludes nothing); then
  // NUL is a member exactly when nul is true.
  qdgl_char_set(const char* chars, bool nul);
#endif

  void add(char c) { set(static_cast<unsigned char>(c), true); }
  void del(char c) { set(static_cast<unsigned char>(c), false); }
  bool contains(char c) const { return test(static_cast<unsigned char>(c)); }
  // Removes every member.
  void empty() { reset(); }
#if defined(QDGL_BUILD_CORE)
  // Adds / removes each character of the NUL-terminated text (null: none).
  void add(const char* chars);
  void del(const char* chars);
#endif
};

// The value of environment variable name as getenv gives it, or null when
// it is not set; the text belongs to the process environment.
const char* qdgl_env_get(const char* name);

QDGL_NAMESPACE_END

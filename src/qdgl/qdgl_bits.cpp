// Bit strings, character sets and environment access.
#include "qdgl_bits.h"

#include <stdlib.h>
#include <string.h>

// Packs bits into bytes: bit i is bit i % 8, counted from the low end, of byte i / 8. Clearing one
// bit goes through set(i, on), the one function here that grows the block. A character set is a
// string of 256 bits, one for each byte value; its text forms stop at the terminating NUL, so NUL
// needs a call of its own.
QDGL_NAMESPACE_BEGIN

qdgl_bitstr::qdgl_bitstr(unsigned bits) : size_(bits / 8 + (bits % 8 != 0)), bytes_(size_) {
  // Sizes round up: 9 bits take 9 / 8 + 1 = 2 bytes.
  if (size_) memset(bytes_, 0, size_);
}

qdgl_bitstr::qdgl_bitstr(const qdgl_bitstr& o) : size_(o.size_), bytes_(o.size_) {
  if (size_) memcpy(bytes_, o.bytes_, size_);
}

qdgl_bitstr::~qdgl_bitstr() = default;

// Clearing a bit past the end grows the string too. With one byte held, i = 20 gives byte_num 2
// and n 3; bytes 1 and 2 are zeroed before the mask 1 << 4 is applied.
void qdgl_bitstr::set(unsigned i, bool on) {
  const unsigned byte_num = i / 8;
  if (byte_num >= size_) {
    // Grow into a new block; the old one stays when allocation fails.
    const unsigned n = byte_num + 1;
    qdgl_local_array_of<unsigned char> grown(n);
    if (size_) memcpy(grown, bytes_, size_);
    memset(static_cast<unsigned char*>(grown) + size_, 0, n - size_);
    bytes_.swap(grown);
    size_ = n;
  }
  const unsigned char bit = static_cast<unsigned char>(1u << (i % 8));
  if (on)
    bytes_[byte_num] |= bit;
  else
    bytes_[byte_num] &= static_cast<unsigned char>(~bit);
}

void qdgl_bitstr::set() {
  if (size_) memset(bytes_, 0xFF, size_);
}

void qdgl_bitstr::reset() {
  if (size_) memset(bytes_, 0, size_);
}

void qdgl_bitstr::reset(unsigned i) { set(i, false); }

void qdgl_bitstr::throw_beyond_size() {
  throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: byte_num < _size");
}

qdgl_char_set::qdgl_char_set() : qdgl_bitstr(256) {}

#if defined(QDGL_BUILD_CORE)
qdgl_char_set::qdgl_char_set(const char* chars) : qdgl_bitstr(256) {
  if (chars) add(chars);
}

// Starts from all 256 characters and removes those listed: "ab" with nul false leaves 253.
qdgl_char_set::qdgl_char_set(const char* chars, bool nul) : qdgl_bitstr(256) {
  set();
  if (chars) del(chars);
  if (nul)
    add('\0');
  else
    del('\0');
}

void qdgl_char_set::add(const char* chars) {
  if (chars)
    for (; *chars; ++chars) add(*chars);
}

void qdgl_char_set::del(const char* chars) {
  if (chars)
    for (; *chars; ++chars) del(*chars);
}
#endif

const char* qdgl_env_get(const char* name) { return getenv(name); }

QDGL_NAMESPACE_END

// Shorthands of the daemon manager and the controller: the block's words
// as unsigned values (qdcc_word_load/store/replace), pool strings as text, the log
// message ids, and the limit of an outside command.
//
// Any thread; no state.
#pragma once

#include <cstdint>
#include <string>

#include "qdcc_block.h"

namespace qdcc_words {

// Log message ids of daemon control.
constexpr unsigned long kLogError = 0x13c0000;
constexpr unsigned long kLogWarn = 0x23c0000;
constexpr unsigned long kLogInfo = 0x3c0000;
constexpr unsigned long kLogCrash = 0x33c0000;

// How long an outside command (the trace command, net) may run.
constexpr long kCommandWait = 30000;

template <class T>
uint32_t word(const T& w) {
  return static_cast<uint32_t>(qdcc_word_load(w));
}

template <class T>
void store(T& w, uint32_t v) {
  qdcc_word_store(w, static_cast<T>(v));
}

// w from `from` to v, unless another process changed it first.
template <class T>
bool replace(T& w, uint32_t from, uint32_t v) {
  return qdcc_word_replace(w, static_cast<T>(from), static_cast<T>(v));
}

// The pool's string at offset, "" when it lies outside the pool.
inline std::string pool_text(const QDCC_CONFIG& b, uint32_t offset) {
  const char* s = qdcc_pool_string(b, offset);
  return s ? std::string(s) : std::string();
}

}  // namespace qdcc_words

// qdtr.h: the trace front end of the core components.
//
// Record writers with printf-style formatting, formatter objects that carry
// a record's words, the exit record of a traced function with its status
// code, and the trace base of traced classes.  Every record ends in
// trcwriterec (trc.h) with hook words of origin 0x02: hook = 0x02000000 |
// (event << 16); id and value words as the trace buffer defines them (the
// value word of an address is its low 32 bits, qdtr_address).
//
// Callers test trcevents inline before calling anything here.  Nothing here
// fails visibly or allocates: formatted writers format into a 65536-byte
// buffer on the calling thread's stack (a longer text is cut to 65535
// characters), so a tracing thread needs that much stack.  Any thread may
// trace.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "trc.h"

#define QDTR_PRINTF(f, a) __attribute__((format(printf, f, a)))

inline uint32_t qdtr_address(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// One record with no data.
void qdtr_write(uint32_t hook, uint32_t id, uint32_t value);
// One record whose data is the formatted text without its NUL.
void qdtr_write(uint32_t hook, uint32_t id, uint32_t value, const char* format, va_list args)
    QDTR_PRINTF(4, 0);

// Exit record of a traced function that returns a status code: hook
// 0x02000000 | ((event / 10 + 8) << 16) when code is non-zero and trcevents
// has bit mask * 2, else 0x02000000 | (event << 16); the id, the value word
// and the code as 4 bytes of data.  Groups: (33, 0x1000), (43, 0x10000),
// (23, 0x100).
void qdtr_exit_errcode(uint32_t id, uint32_t event, uint32_t mask, uint32_t code, uint32_t value);

// Hook words of the core components' records, and the trcevents bits that
// switch them on.
//   entry of an interface function   kQdtrEntryHook (event 32), bit 0x1000;
//                                    its exit event 33, mask 0x1000
//   entry of an internal function    kQdtrInternalHook (event 42), bit
//                                    0x10000; its exit event 43, mask 0x10000
//   failure text                     kQdtrFailHook (event 2)
//   traced class constructed         kQdtrCreatedHook (event 30; +0x10000
//                                    destroyed), bit 0x800
inline constexpr uint32_t kQdtrEntryHook = 0x02200000;
inline constexpr uint32_t kQdtrEntryEvents = 0x1000;
inline constexpr uint32_t kQdtrExitEvent = 0x21;
inline constexpr uint32_t kQdtrInternalHook = 0x022A0000;
inline constexpr uint32_t kQdtrInternalEvents = 0x10000;
inline constexpr uint32_t kQdtrInternalExitEvent = 0x2B;
inline constexpr uint32_t kQdtrFailHook = 0x02020000;
inline constexpr uint32_t kQdtrCreatedHook = 0x021E0000;

// Passed to the formatter constructors to choose them; holds nothing.
struct qdtr_fun_t {};
extern const qdtr_fun_t qdtr_fun;

// The words of one record: {id word, hook word, value word}.
struct qdtr_formater_local {
  uint32_t id;
  uint32_t hook;
  uint32_t value;

  qdtr_formater_local(const qdtr_fun_t&, uint32_t id_word, uint32_t hook_word, uint32_t value_word)
      : id(id_word), hook(hook_word), value(value_word) {}

  // A formatted record with the formatter's words.
  void operator()(const char* format, ...) const QDTR_PRINTF(2, 3);
  // The same with the low byte of sub_code ORed into the id word.
  void operator()(unsigned sub_code, const char* format, ...) const QDTR_PRINTF(3, 4);
  // Records of allocations and frees: the address as value word.
  void new_delete(const void* address, const char* format, ...) const QDTR_PRINTF(3, 4);
  void new_delete(unsigned sub_code, const void* address, const char* format, ...) const
      QDTR_PRINTF(4, 5);
};

// The interface function records of a component (hook kQdtrEntryHook):
// whether entries are on, an entry record without text, the formatter of
// one with text (test qdtr_entry_on first), and the exit record, which
// returns the code.
inline bool qdtr_entry_on() { return (trcevents & kQdtrEntryEvents) != 0; }
inline void qdtr_entry(uint32_t id) {
  if (qdtr_entry_on()) qdtr_write(kQdtrEntryHook, id, 0);
}
inline qdtr_formater_local qdtr_entry_text(uint32_t id) {
  return qdtr_formater_local(qdtr_fun, id, kQdtrEntryHook, 0);
}
inline uint32_t qdtr_exit(uint32_t id, uint32_t code) {
  if (trcevents & (kQdtrEntryEvents | kQdtrEntryEvents * 2))
    qdtr_exit_errcode(id, kQdtrExitEvent, kQdtrEntryEvents, code, 0);
  return code;
}

// One hook word; id and value given per call.
struct qdtr_formater_global {
  uint32_t hook;

  qdtr_formater_global(const qdtr_fun_t&, uint32_t hook_word) : hook(hook_word) {}

  // Formatted record with the hook, the id and value 0.
  void operator()(uint32_t id, const char* format, ...) const QDTR_PRINTF(3, 4);
  // The same with the address as value word.
  void new_delete(uint32_t id, const void* address, const char* format, ...) const
      QDTR_PRINTF(4, 5);
};

// Base of a traced class T of the core components: E the "constructed" hook
// (0x021E0000; E + 0x10000 is "destroyed"), M the trcevents bit (0x800), C
// the class id.  Records carry no data and the T object's address.  Copying
// and assignment write nothing.
template <uint32_t E, uint32_t M, uint32_t C, class T>
class qdtr_class {
 protected:
  qdtr_class() {
    if (trcevents & M) qdtr_write(E, C, object());
  }
  // Constructs without a record.
  explicit qdtr_class(int) {}
  qdtr_class(const qdtr_class&) {}
  qdtr_class& operator=(const qdtr_class&) { return *this; }
  ~qdtr_class() {
    if (trcevents & M) qdtr_write(E + 0x10000u, C, object());
  }

 private:
  // Only the address is taken; T need not be alive.
  __attribute__((no_sanitize("vptr"))) uint32_t object() const {
    return qdtr_address(static_cast<const T*>(this));
  }
};

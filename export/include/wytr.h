// wytr.h: the entry and exit trace front end of the compatibility components.
//
// Traced classes derive from wytr_class; traced functions build a wytr_point
// on entry and a qdgl_trc_scope (qdgl_build.h) or wytr_scope for the way
// out; free-text events go through wytr_event.  Every record ends in
// trcwriterec with hook words of origin 0x06: hook = 0x06000000 | (event <<
// 16); id word = component (0x14 for the general library), class, function,
// sub-code; value word = the object's address (its low 32 bits) or 0.
//
// Callers test trcevents inline before calling anything here, so an untraced
// path costs one memory read.  Nothing here fails visibly or allocates: the
// formatted writers format into a 65536-byte buffer on the calling thread's
// stack (a longer text is cut to 65535 characters), so a tracing thread needs
// that much stack.  Any thread may trace.
//
// The writers are compiled into every compatibility component (link the
// CMake target wytr, which wygl passes on to its users); each component
// keeps a copy of its own.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "trc.h"

#define WYTR_LOCAL __attribute__((visibility("hidden")))
#define WYTR_PRINTF(f, a) __attribute__((format(printf, f, a)))

// The value word of an address.
inline uint32_t wytr_address(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// One record with no data.
WYTR_LOCAL void wytr_write(uint32_t hook, uint32_t id, uint32_t value);
// One record whose data is the formatted text without its NUL.
WYTR_LOCAL void wytr_write(uint32_t hook, uint32_t id, uint32_t value, const char* format,
                           va_list args) WYTR_PRINTF(4, 0);

// Exit record of a function that returns a status code: hook 0x06000000 |
// ((event / 10 + 8) << 16) when code is non-zero and trcevents has bit
// mask * 2, else 0x06000000 | (event << 16); the id, the address, the code
// as 4 bytes of data.
WYTR_LOCAL void wytr_exit_errcode(uint32_t id, uint32_t event, uint32_t mask, uint32_t code,
                                  const void* address);

// A trace point of a function: {id word, hook word, value word}.
struct wytr_point {
  uint32_t id;
  uint32_t hook;
  uint32_t value;

  // (hook, id, value) with no data.
  WYTR_LOCAL void write() const;
  // A formatted record with the point's words.
  WYTR_LOCAL void operator()(const char* format, ...) const WYTR_PRINTF(2, 3);
  // The same with the low byte of sub_code ORed into the id word.
  WYTR_LOCAL void operator()(unsigned sub_code, const char* format, ...) const WYTR_PRINTF(3, 4);
  // Records of allocations and frees: the address as value word.
  WYTR_LOCAL void new_delete(const void* address, const char* format, ...) const WYTR_PRINTF(3, 4);
  WYTR_LOCAL void new_delete(unsigned sub_code, const void* address, const char* format, ...) const
      WYTR_PRINTF(4, 5);
};

// A free-text event: one hook word; id and value given per call.
struct wytr_event {
  uint32_t hook;

  // Formatted record with the event's hook, the id and value 0.
  WYTR_LOCAL void operator()(uint32_t id, const char* format, ...) const WYTR_PRINTF(3, 4);
  // The same with the address as value word.
  WYTR_LOCAL void new_delete(uint32_t id, const void* address, const char* format, ...) const
      WYTR_PRINTF(4, 5);
};

// Base of a traced class T: E the "constructed" hook (E + 0x10000 is
// "destroyed"), M the trcevents bit that enables the records, C the class id.
// Records carry no data and the address of the T object as value word.
// Copying writes nothing; assignment copies and writes nothing.
template <uint32_t E, uint32_t M, uint32_t C, class T>
class wytr_class {
 protected:
  wytr_class() {
    if (trcevents & M) wytr_write(E, C, object());
  }
  // Constructs without a record, for classes that trace their own
  // construction.
  explicit wytr_class(int) {}
  wytr_class(const wytr_class&) {}
  wytr_class& operator=(const wytr_class&) { return *this; }
  ~wytr_class() {
    if (trcevents & M) wytr_write(E + 0x10000u, C, object());
  }

 private:
  // The T object's address; only the address is taken, T need not be alive.
  __attribute__((no_sanitize("vptr"))) uint32_t object() const {
    return wytr_address(static_cast<const T*>(this));
  }
};

// Exit object of a traced function that returns a status code.  Id, Event
// and Mask as for qdgl_trc_scope; set_rc stores the code the function is
// about to return.  The destructor writes through wytr_exit_errcode when
// trcevents has the entry or the error bit (Mask | Mask * 2).
template <uint32_t Id, uint32_t Event, uint32_t Mask>
class wytr_scope {
 public:
  explicit wytr_scope(const void* address) : rc_(0), address_(address) {}
  wytr_scope(const wytr_scope&) = delete;
  wytr_scope& operator=(const wytr_scope&) = delete;
  ~wytr_scope() {
    if (trcevents & (Mask | (Mask << 1))) wytr_exit_errcode(Id, Event, Mask, rc_, address_);
  }
  uint32_t set_rc(uint32_t code) { return rc_ = code; }

 private:
  uint32_t rc_;
  const void* address_;
};

// The entry and exit trace front end of the compatibility components:
// formatted record writers over trcwriterec, hook origin 0x06.  Compiled into
// every compatibility component (each keeps its own hidden copy).
#include "wytr.h"

#include "trc_text.h"

// Passes trace records on to trcwriterec, bare ones directly and formatted ones through
// trc_write_text with the caller's arguments as a va_list. Apart from the exit with an error code,
// nothing here looks at trcevents.
void wytr_write(uint32_t hook, uint32_t id, uint32_t value) { trcwriterec(hook, id, value, 0); }

void wytr_write(uint32_t hook, uint32_t id, uint32_t value, const char* format, va_list args) {
  trc_write_text(hook, id, value, format, args);
}

void wytr_exit_errcode(uint32_t id, uint32_t event, uint32_t mask, uint32_t code,
                       const void* address) {
  // A non-zero code switches to another event if the trace bit just above mask is set: event 42
  // would become 42 / 10 + 8 = 12. Otherwise the event stays as given.
  const uint32_t ev = (code != 0 && (trcevents & (mask * 2))) ? event / 10 + 8 : event;
  trcwriterec(0x06000000u | (ev << 16), id, wytr_address(address), 4,
              static_cast<const void*>(&code), 0);
}

void wytr_point::write() const { trcwriterec(hook, id, value, 0); }

void wytr_point::operator()(const char* format, ...) const {
  va_list ap;
  va_start(ap, format);
  trc_write_text(hook, id, value, format, ap);
  va_end(ap);
}

void wytr_point::operator()(unsigned sub_code, const char* format, ...) const {
  va_list ap;
  va_start(ap, format);
  // Only the low byte of sub_code is kept, and it is ORed in: id 0x100 with sub_code 0x25 gives
  // 0x125.
  trc_write_text(hook, id | (sub_code & 0xFFu), value, format, ap);
  va_end(ap);
}

// The address takes the place of the point's own value in the record.
void wytr_point::new_delete(const void* address, const char* format, ...) const {
  va_list ap;
  va_start(ap, format);
  trc_write_text(hook, id, wytr_address(address), format, ap);
  va_end(ap);
}

void wytr_point::new_delete(unsigned sub_code, const void* address, const char* format, ...) const {
  va_list ap;
  va_start(ap, format);
  trc_write_text(hook, id | (sub_code & 0xFFu), wytr_address(address), format, ap);
  va_end(ap);
}

void wytr_event::operator()(uint32_t id, const char* format, ...) const {
  va_list ap;
  va_start(ap, format);
  trc_write_text(hook, id, 0, format, ap);
  va_end(ap);
}

void wytr_event::new_delete(uint32_t id, const void* address, const char* format, ...) const {
  va_list ap;
  va_start(ap, format);
  trc_write_text(hook, id, wytr_address(address), format, ap);
  va_end(ap);
}

// The core trace front end: formatted record writers over trcwriterec.
#include "qdtr.h"

#include "trc_text.h"

const qdtr_fun_t qdtr_fun{};

// The closing 0 ends the list of length and pointer pairs, here an empty one.
void qdtr_write(uint32_t hook, uint32_t id, uint32_t value) { trcwriterec(hook, id, value, 0); }

void qdtr_write(uint32_t hook, uint32_t id, uint32_t value, const char* format, va_list args) {
  trc_write_text(hook, id, value, format, args);
}

void qdtr_exit_errcode(uint32_t id, uint32_t event, uint32_t mask, uint32_t code, uint32_t value) {
  // The error form needs both a non-zero code and the bit at mask * 2; without that bit a failure
  // is written under the normal exit event. Event 43 becomes 43 / 10 + 8 = 12, and 23 becomes 10.
  const uint32_t ev = (code != 0 && (trcevents & (mask * 2))) ? event / 10 + 8 : event;
  trcwriterec(0x02000000u | (ev << 16), id, value, 4, static_cast<const void*>(&code), 0);
}

void qdtr_formater_local::operator()(const char* format, ...) const {
  va_list ap;
  va_start(ap, format);
  trc_write_text(hook, id, value, format, ap);
  va_end(ap);
}

void qdtr_formater_local::operator()(unsigned sub_code, const char* format, ...) const {
  va_list ap;
  va_start(ap, format);
  // Only the low byte of sub_code is used, so the rest of the id word stays intact: id 0x2A010400
  // with sub_code 5 gives 0x2A010405.
  trc_write_text(hook, id | (sub_code & 0xFFu), value, format, ap);
  va_end(ap);
}

void qdtr_formater_local::new_delete(const void* address, const char* format, ...) const {
  va_list ap;
  va_start(ap, format);
  // The address is only turned into a number and not read through, so it may belong to memory
  // already freed.
  trc_write_text(hook, id, qdtr_address(address), format, ap);
  va_end(ap);
}

void qdtr_formater_local::new_delete(unsigned sub_code, const void* address, const char* format,
                                     ...) const {
  va_list ap;
  va_start(ap, format);
  trc_write_text(hook, id | (sub_code & 0xFFu), qdtr_address(address), format, ap);
  va_end(ap);
}

void qdtr_formater_global::operator()(uint32_t id, const char* format, ...) const {
  va_list ap;
  va_start(ap, format);
  trc_write_text(hook, id, 0, format, ap);
  va_end(ap);
}

void qdtr_formater_global::new_delete(uint32_t id, const void* address, const char* format,
                                      ...) const {
  va_list ap;
  va_start(ap, format);
  trc_write_text(hook, id, qdtr_address(address), format, ap);
  va_end(ap);
}

// qdcc_trace.h: the entry records of daemon control's reader and helpers
// (internal to qdcc_config).  Entry texts go with hook 0x22a0000, details
// with QDCC_DETAIL_HOOK (0x22c0000); ids: the reader 0x4B01nn00, the
// helpers 0x4B0101n0.  Any thread.
#pragma once

#include "qdtr.h"

inline constexpr uint32_t QDCC_DETAIL_HOOK = 0x022C0000;

#define QDCC_ENTRY(id, ...)                                                     \
  do {                                                                          \
    if (trcevents & kQdtrInternalEvents)                                        \
      qdtr_formater_local(qdtr_fun, (id), kQdtrInternalHook, 0)(__VA_ARGS__); \
  } while (0)

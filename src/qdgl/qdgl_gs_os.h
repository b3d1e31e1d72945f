// The seam between the core group-services wrapper and the outside: the
// client library's provider-message request, the platform layer's sleep
// and the configuration-access name lookup.  Tests replace single entries
// through qdtest::scoped_os(qdgl_gs_os, qdgl_gs_reset_os); every entry is
// called on the thread that called the wrapper.  Replace entries only while
// no wrapper call runs.
#pragma once

#include <stdint.h>

#include "gvk.h"
#include "qdcf.h"
#include "qdgl_build.h"

QDGL_NAMESPACE_BEGIN

struct qdgl_gs_os_calls {
  int32_t (*send_message)(int32_t provider_token, const gvk_message_request_t* request);
  void (*sleep)(int ms);
  // qdcf_get_name; the result is freed with free_name.
  uint32_t (*get_name)(qdcf_name_kind kind, const char* name, char** result);
  void (*free_name)(char* name);
};

// The calls in use (the real ones until replaced).
qdgl_gs_os_calls& qdgl_gs_os();
// Puts the real calls back.
void qdgl_gs_reset_os();

QDGL_NAMESPACE_END

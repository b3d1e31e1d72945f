// wyrssm_binding.cpp: binding the Microsoft cluster library by name.
#include "wyrssm_binding.h"

#include "qdwin/errors.h"
#include "qdwin/library.h"
#include "wyrssm_os.h"
#include "wyrssm_trace.h"

// Resolves the Microsoft cluster functions at run time into one global pointer each, and clears
// them again on unbinding. The same function list is expanded three times, to define, fill and
// clear the pointers, so the three steps cover the same names. Binding also records the module
// handle, which unbinding needs to free the library.
#define WYRSSM_MS_POINTER(name, upper) qdwin::PCLUSAPI_##upper wy_MS##name = nullptr;
QD_CLUSAPI_FUNCTIONS(WYRSSM_MS_POINTER)
#undef WYRSSM_MS_POINTER

namespace {
qdwin::hmodule g_module = nullptr;
}

void* wyrssm_fp_module() { return g_module; }

extern "C" __attribute__((visibility("default"))) uint32_t wyrssm_fp_init(void) {
  const char* name = wyrssm_os_current().ms_library;
  qdwin::hmodule m = qdwin::get_module_handle(name);
  if (!m) {
    wyrssm_trace("GetModuleHandle(%s) failed (0x%x)", name, qdwin::get_last_error());
    m = qdwin::load_library(name);
    if (!m) {
      // Read the error before tracing, so that nothing the trace does can replace the code
      // returned to the caller.
      const uint32_t rc = qdwin::get_last_error();
      wyrssm_trace("LoadLibrary (%s) failed (0x%x)", name, rc);
      return rc;
    }
  }
  g_module = m;
  bool all = true;
// A missing name leaves its pointer null and binding carries on through the list.
#define WYRSSM_MS_BIND(name, upper)                                                         \
  wy_MS##name = reinterpret_cast<qdwin::PCLUSAPI_##upper>(qdwin::get_proc_address(m, #name)); \
  if (!wy_MS##name) all = false;
  QD_CLUSAPI_FUNCTIONS(WYRSSM_MS_BIND)
#undef WYRSSM_MS_BIND
  if (!all) {
    wyrssm_trace("GetProcAddress failed");
    return 31;
  }
  return 0;
}

extern "C" __attribute__((visibility("default"))) uint32_t wyrssm_fp_uninit(void) {
  if (!g_module) return qdwin::get_last_error();
  const uint32_t rc = qdwin::free_library(g_module) ? 1 : 0;
  g_module = nullptr;
#define WYRSSM_MS_CLEAR(name, upper) wy_MS##name = nullptr;
  QD_CLUSAPI_FUNCTIONS(WYRSSM_MS_CLEAR)
#undef WYRSSM_MS_CLEAR
  return rc;
}

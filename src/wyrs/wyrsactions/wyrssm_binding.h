// wyrssm_binding.h: the Microsoft cluster library, bound at run time.
//
// The product's own cluster API library takes the ordinary name, so the
// Microsoft one ("MSClusapi.dll", the name table folds case: mscs-sim's
// libmsclusapi) is bound by name into one pointer per function, wy_MS plus
// the function's name, in alphabetical order.  Every other part of wyrssm
// calls the Microsoft library through these pointers; a null pointer is a
// failed call.
//
// States: unbound (every pointer null) -> bound (wyrssm_fp_init) ->
// unbound (wyrssm_fp_uninit).  Bound once on the configuration machine's
// thread before any other machine runs; the pointers are then read from
// any thread without a lock.
#pragma once

#include <stdint.h>

#include "qdwin/cluster.h"

#define WYRSSM_MS_POINTER(name, upper) extern qdwin::PCLUSAPI_##upper wy_MS##name;
QD_CLUSAPI_FUNCTIONS(WYRSSM_MS_POINTER)
#undef WYRSSM_MS_POINTER

extern "C" {
// Binds the library: the module already loaded under the name if there is
// one (not loaded twice), else loads it.  0 when all 95 names were found;
// 31 when the library loaded but a name is missing (the others stay
// bound); else the load's Windows error.  Never ends the process.
uint32_t wyrssm_fp_init(void);
// Frees the library and clears the module and every pointer: the result
// of the free (non-zero on success).  Unbound: the current last error,
// nothing changed.
uint32_t wyrssm_fp_uninit(void);
}

// The bound module, null while unbound (tests).
void* wyrssm_fp_module();

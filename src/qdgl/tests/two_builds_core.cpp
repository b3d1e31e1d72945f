// The core-build half of the two-builds test: compiled against qdgl only.
#include "qdgl_exc.h"
#include "qdgl_ntarray.h"

uint32_t core_build_code_of_w32_error(uint32_t error) {
  exc_t::be_quiet(true);
  try {
    exc_t::throw_w32_error(__FILE__, __LINE__, error);
  } catch (const exc_t& e) {
    return e.code;
  }
  return 0;
}

bool core_build_orders_high_bytes_last() { return qdgl_ntarray_of<char, 0>("\xE9") > "a"; }

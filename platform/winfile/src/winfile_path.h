// qdwinfile internals: every call's path argument in its Linux form.
#pragma once

#include <string>

#include "qdwin/errors.h"
#include "qdwin/node.h"

namespace qdwin {

// Points path at its Linux form (map_path, kept in storage); false with the
// last error set when it has none.  Null and empty paths stay as they are,
// for the callers' own checks.
inline bool to_linux(const char*& path, std::string& storage) {
  if (!path || !*path) return true;
  const uint32_t rc = map_path(path, &storage);
  if (rc != 0) {
    set_last_error(rc);
    return false;
  }
  path = storage.c_str();
  return true;
}

}  // namespace qdwin

// Named shared memory of the platform layer over the node's file mappings.
#include <new>

#include "qdpl_session.h"
#include "qdwin/errors.h"
#include "qdwin/kobj.h"

// Keeps the handle and the mapped address together, since qdpl_mem_shared_delete needs both to
// undo qdpl_mem_shared_new.
struct qdpl_mem_s {
  qdwin::handle mapping;
  void* view;
};

namespace {

// Folds the kernel layer's error codes into the few statuses callers can act on; codes not listed
// become QDPL_RC_FAILED.
qdpl_rc RcFromLastError(uint32_t e) {
  switch (e) {
    case qdwin::ERROR_FILE_NOT_FOUND:
    case qdwin::ERROR_PATH_NOT_FOUND: return QDPL_RC_NOT_FOUND;
    case qdwin::ERROR_NOT_ENOUGH_MEMORY:
    case qdwin::ERROR_OUTOFMEMORY: return QDPL_RC_NO_MEMORY;
    case qdwin::ERROR_INVALID_PARAMETER:
    case qdwin::ERROR_INVALID_NAME:
    case qdwin::ERROR_FILENAME_EXCED_RANGE: return QDPL_RC_INVALID_PARAMETER;
    case qdwin::ERROR_TOO_MANY_OPEN_FILES: return QDPL_RC_NO_RESOURCES;
    default: return QDPL_RC_FAILED;
  }
}

}  // namespace

extern "C" {

qdpl_rc qdpl_mem_shared_new(qdpl_mem* mem, void** location, const char* name, int attach,
                            int size) {
  if (mem == nullptr || location == nullptr || name == nullptr || *name == '\0' || size < 1 ||
      (attach != 0 && attach != 1))
    return QDPL_RC_INVALID_PARAMETER;
  qdwin::handle h = attach == 1 ? qdwin::open_file_mapping(name)
                                : qdwin::create_file_mapping(name, static_cast<size_t>(size));
  if (h == nullptr) return RcFromLastError(qdwin::get_last_error());
  // Asking for 4096 bytes of a 1024-byte mapping gives QDPL_RC_BAD_SIZE, while a larger mapping
  // than asked for is accepted.
  if (qdwin::mapping_size(h) < static_cast<size_t>(size)) {
    qdwin::close_handle(h);
    return QDPL_RC_BAD_SIZE;
  }
  void* view = qdwin::map_view(h);
  if (view == nullptr) {
    // The error is read before close_handle, which could replace it.
    qdpl_rc rc = RcFromLastError(qdwin::get_last_error());
    qdwin::close_handle(h);
    // The mapping was already found here, so QDPL_RC_NOT_FOUND would wrongly tell the caller that
    // the name does not exist.
    return rc == QDPL_RC_NOT_FOUND ? QDPL_RC_FAILED : rc;
  }
  // The nothrow form turns lack of memory into a status, so no exception crosses the C interface.
  auto* m = new (std::nothrow) qdpl_mem_s{h, view};
  if (m == nullptr) {
    qdwin::unmap_view(view);
    qdwin::close_handle(h);
    return QDPL_RC_NO_MEMORY;
  }
  *mem = m;
  *location = view;
  return QDPL_RC_OK;
}

// The view is unmapped before its mapping is closed; both modes do the same. The location handed
// out by qdpl_mem_shared_new is invalid afterwards.
qdpl_rc qdpl_mem_shared_delete(qdpl_mem mem, int mode) {
  if (mem == nullptr || (mode != 2 && mode != 3)) return QDPL_RC_INVALID_PARAMETER;
  qdwin::unmap_view(mem->view);
  qdwin::close_handle(mem->mapping);
  delete mem;
  return QDPL_RC_OK;
}

}  // extern "C"

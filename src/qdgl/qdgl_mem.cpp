// Blocks of memory: named file mappings of the node, and heap blocks.
#include "qdgl_mem.h"

#include <new>

#include "qdwin/errors.h"

// Provides a block of memory at address_, either private from the heap or shared through a file
// mapping that others can open by name. The constructors throw on failure, so an object that
// exists has a usable address, and the destructors release what was obtained.
QDGL_NAMESPACE_BEGIN

qdgl_mem::~qdgl_mem() {}

// A size of 0 still allocates one byte; the contents are not initialized.
qdgl_mem_private::qdgl_mem_private(unsigned size)
    : qdgl_mem(new (std::nothrow) unsigned char[size > 0 ? size : 1]) {
  if (!address_) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
}

qdgl_mem_private::~qdgl_mem_private() { delete[] static_cast<unsigned char*>(address_); }

namespace {
// Closes h and throws the Windows error e.
[[noreturn]] void close_and_throw(qdwin::handle h, uint32_t e, const char* file, int line) {
  // The destructor does not run after a throwing constructor, so the handle is closed here.
  // Callers pass the error code in, read before this call could change it.
  if (h) qdwin::close_handle(h);
  exc_t::throw_w32_error(file, line, e);
  throw;  // not reached
}
}  // namespace

qdgl_mem_shared::qdgl_mem_shared(const qdgl_ntarray_of<char, 0>& name, unsigned size,
                                 qdgl_action_indicator a)
    : qdgl_mem(nullptr), handle_(nullptr) {
  const char* n = name.empty() ? nullptr : static_cast<const char*>(name);
  if (a & qdgl_action_create) {
    bool existed = false;
    handle_ = qdwin::create_file_mapping(n, size, &existed);
    if (!handle_) close_and_throw(nullptr, qdwin::get_last_error(), __FILE__, __LINE__);
    // Create without open demands a new block, so an existing one is refused.
    if (existed && !(a & qdgl_action_open)) {
      qdwin::close_handle(handle_);
      handle_ = nullptr;
      throw exc_already_exists_t(__FILE__, __LINE__, "exc_already_exists");
    }
  } else {
    handle_ = n ? qdwin::open_file_mapping(n) : nullptr;
    if (!handle_)
      close_and_throw(nullptr, n ? qdwin::get_last_error() : qdwin::ERROR_INVALID_PARAMETER,
                      __FILE__, __LINE__);
  }
  // The view covers size bytes; a block that exists keeps its own size.
  if (qdwin::mapping_size(handle_) < size)
    close_and_throw(handle_, qdwin::ERROR_ACCESS_DENIED, __FILE__, __LINE__);
  address_ = qdwin::map_view(handle_);
  if (!address_) close_and_throw(handle_, qdwin::get_last_error(), __FILE__, __LINE__);
}

qdgl_mem_shared::~qdgl_mem_shared() {
  qdwin::unmap_view(address_);
  qdwin::close_handle(handle_);
}

QDGL_NAMESPACE_END

// qdgl_mem.h: blocks of memory, shared by name between processes or private
// to one.
//
// qdgl_mem_shared maps a named block (a file mapping of the node's kernel
// objects, qdwin/kobj.h).  A newly created block is zero-filled; a block that
// exists keeps its contents and the size it was created with; the block
// vanishes when its last holder, in any process, has closed it, so creating
// it again gives a zero-filled block.  qdgl_mem_private is the same
// interface over a heap block of the process.
//
// Failures: system failures throw the system error (exc_t::throw_w32_error);
// a create (qdgl_action_create) that meets an existing block throws
// exc_already_exists_t ("exc_already_exists"); a view larger than the
// existing block fails; allocation failure of a private block throws
// exc_not_enough_memory_t ("not enough memory").  No handle is left open
// after a failed constructor.
//
// Threads: the block is raw memory; its users synchronise their accesses
// themselves (named locks and semaphores, qdgl_sync.h).
#pragma once

#include "qdgl_build.h"
#include "qdgl_exc.h"
#include "qdgl_ntarray.h"
#include "qdgl_sync.h"
#include "qdwin/kobj.h"

QDGL_NAMESPACE_BEGIN

class qdgl_mem : qdgl_ban_copy_and_assignment {
 public:
  virtual ~qdgl_mem();
  // The start of the block.
  void* get_address() const { return address_; }

 protected:
  explicit qdgl_mem(void* address) : address_(address) {}
  void* address_;
};

class qdgl_mem_private : public qdgl_mem {
 public:
  // size bytes of undefined contents.
  explicit qdgl_mem_private(unsigned size);
  ~qdgl_mem_private() override;
};

class qdgl_mem_shared : public qdgl_mem {
 public:
  // Bit 0 of a: create the block of size bytes (bit 1: or open it when it
  // exists); without bit 0: open the existing block.  Then maps size bytes.
  qdgl_mem_shared(const qdgl_ntarray_of<char, 0>& name, unsigned size, qdgl_action_indicator a);
  // Unmaps the view and closes the handle.
  ~qdgl_mem_shared() override;

 private:
  qdwin::handle handle_;
};

QDGL_NAMESPACE_END

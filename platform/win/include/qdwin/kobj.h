// Windows kernel objects on POSIX: mutexes, events and file mappings, named
// or unnamed, with the semantics the product relies on.
//
//  - A named object lives in the node's namespace (node.h) and vanishes when
//    its last handle closes, also when holders die without closing: a crashed
//    process leaves nothing behind that changes what the next creator sees.
//  - Mutexes are recursive and owned by a thread.  A holder that ends (thread
//    or process) without releasing leaves the mutex abandoned: the next wait
//    acquires it and reports WAIT_ABANDONED.
//  - Events are manual-reset or auto-reset; a wait does not clear a
//    manual-reset event.
//  - One namespace for all kinds: opening a name as another kind fails with
//    ERROR_INVALID_HANDLE, as Windows does.
//  - Objects are readable and writable by the owning user only (0600).
//
// Failures return null/false and set the last error (errors.h) to the
// Windows number.  Handles may be used from any thread; one handle must not be
// closed while another thread uses it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qdwin {

struct kobj;
using handle = kobj*;

enum : uint32_t {
  WAIT_OBJECT_0 = 0,
  WAIT_ABANDONED = 0x80,
  WAIT_TIMEOUT = 0x102,
  WAIT_FAILED = 0xFFFFFFFFu,
};
constexpr long INFINITE = -1;

// Creates a mutex, or opens the existing one of that name (name null: an
// unnamed mutex).  *existed (when given) tells whether it existed; the last
// error is then also ERROR_ALREADY_EXISTS, as CreateMutex sets it.
// initial_owner: the calling thread owns it at once (ignored when it existed).
handle create_mutex(const char* name, bool initial_owner, bool* existed = nullptr);
// Opens an existing named mutex; ERROR_FILE_NOT_FOUND when there is none.
handle open_mutex(const char* name);
// Releases one level of ownership; false with ERROR_NOT_OWNER when the calling
// thread does not own it.
bool release_mutex(handle h);

// Creates an event (auto-reset when manual_reset is false), or opens the
// existing one, which keeps its state.
handle create_event(const char* name, bool manual_reset, bool initial_state,
                    bool* existed = nullptr);
handle open_event(const char* name);
bool set_event(handle h);
bool reset_event(handle h);

// Creates a file mapping of size bytes (zero-filled when new), or opens the
// existing one, which keeps its own size.  Named or unnamed.
handle create_file_mapping(const char* name, size_t size, bool* existed = nullptr);
handle open_file_mapping(const char* name);
// Size of the mapping in bytes.
size_t mapping_size(handle h);
// Maps the whole mapping read/write, shared with every other view.
void* map_view(handle h);
bool unmap_view(void* view);

// Waits for a mutex (acquires it) or an event.  ms < 0 waits without end.
// WAIT_OBJECT_0, WAIT_ABANDONED (mutex acquired from a dead holder),
// WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
uint32_t wait(handle h, long ms);

// Closes a handle; the object vanishes with its last handle.  Closing one of
// several handles of a mutex leaves its ownership alone; a thread that closes
// the process's last handle of a mutex it owns abandons it for the next waiter.
bool close_handle(handle h);

}  // namespace qdwin

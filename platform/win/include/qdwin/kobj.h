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
//    manual-reset event.  A pulse releases only the threads waiting at that
//    moment (all of them, or one for an auto-reset event) and leaves the
//    event reset.
//  - Semaphores count from 0 up to their maximum; a wait takes one.  Besides
//    a name, a node semaphore has a 32-bit value by which any process of the
//    node opens it; a new one never gets the value of one that still lives.
//  - Threads (create_thread) and waitable timers are objects of the
//    creating process: unnamed, waitable like the others.  A thread's
//    handle is signalled once the thread has ended; a timer's when it is
//    due (manual-reset: until set again; synchronisation: one wait takes
//    each expiry).  A timer's completion routine runs on the thread that
//    set the timer, inside that thread's alertable waits only (sleep_ex,
//    wait_ex, wait_multiple_ex with alertable), as Windows queues it.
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
  WAIT_IO_COMPLETION = 0xC0,
  WAIT_TIMEOUT = 0x102,
  WAIT_FAILED = 0xFFFFFFFFu,
};
constexpr long INFINITE = -1;
// Most handles one wait_multiple takes.
constexpr uint32_t MAXIMUM_WAIT_OBJECTS = 64;
// Exit code of a thread or process that still runs.
constexpr uint32_t STILL_ACTIVE = 259;
// No thread gets a smaller stack (the trace front ends format into 64 KB
// buffers on the stack): qdpl's QDPL_MIN_STACK.
constexpr size_t MIN_THREAD_STACK = 256 * 1024;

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
// PulseEvent: releases the threads waiting now (manual-reset: all of them;
// auto-reset: one, when any waits) and leaves the event reset.  A thread
// that starts waiting afterwards is not released.
bool pulse_event(handle h);

// Creates a semaphore with initial count (0 <= initial <= maximum, maximum
// above 0, else ERROR_INVALID_PARAMETER), or opens the existing one of that
// name, which keeps its count.
handle create_semaphore(const char* name, long initial, long maximum, bool* existed = nullptr);
handle open_semaphore(const char* name);
// Creates a new node semaphore and gives its value (never 0).
handle create_node_semaphore(long initial, long maximum, uint32_t* value);
// Opens the node semaphore of a value; ERROR_FILE_NOT_FOUND when none lives.
handle open_node_semaphore(uint32_t value);
// ReleaseSemaphore: adds count (above 0); *previous (when given) gets the
// count before.  ERROR_TOO_MANY_POSTS (298) when it would pass the maximum
// (nothing is added).
bool release_semaphore(handle h, long count, long* previous = nullptr);

// Creates a file mapping of size bytes (zero-filled when new), or opens the
// existing one, which keeps its own size.  Named or unnamed.
handle create_file_mapping(const char* name, size_t size, bool* existed = nullptr);
handle open_file_mapping(const char* name);
// Size of the mapping in bytes.
size_t mapping_size(handle h);
// Maps the whole mapping read/write, shared with every other view.
void* map_view(handle h);
bool unmap_view(void* view);

// Waits for a mutex (acquires it), a semaphore (takes one), an event, a thread or a timer.  ms < 0
// waits without end.  WAIT_OBJECT_0, WAIT_ABANDONED (mutex acquired from a
// dead holder), WAIT_TIMEOUT, or WAIT_FAILED with the last error set
// (ERROR_INVALID_HANDLE for a null, closed or mapping handle).
uint32_t wait(handle h, long ms);

// WaitForMultipleObjects, wait-any: the lowest index whose object is
// signalled, as WAIT_OBJECT_0 + i (WAIT_ABANDONED + i for an abandoned
// mutex, which it then owns); only that object is taken.  count 0 or above
// MAXIMUM_WAIT_OBJECTS: WAIT_FAILED with ERROR_INVALID_PARAMETER (87).
// A wait that includes a mutex polls it every millisecond.
uint32_t wait_multiple(uint32_t count, const handle* handles, long ms);

// The alertable forms: with alertable, the calling thread's due timer
// routines run inside the wait, which then returns WAIT_IO_COMPLETION
// (0xC0) at once unless an object was signalled first.
uint32_t wait_ex(handle h, long ms, bool alertable);
uint32_t wait_multiple_ex(uint32_t count, const handle* handles, long ms, bool alertable);
// SleepEx: 0 after ms, or WAIT_IO_COMPLETION once routines ran (alertable).
uint32_t sleep_ex(long ms, bool alertable);

// ---- Threads -------------------------------------------------------------------

using thread_routine = uint32_t (*)(void* argument);

// CreateThread: runs routine(argument) on a new thread with a stack of at
// least stack_size (0: the default) and MIN_THREAD_STACK bytes; *thread_id
// (when given) is its id (current_thread_id() inside it).  The handle is
// signalled when the routine has returned; its value is the exit code.
// Closing the handle never stops the thread; threads end only by returning.
handle create_thread(size_t stack_size, thread_routine routine, void* argument,
                     uint32_t* thread_id);
// The exit code, STILL_ACTIVE (259) while the thread runs.
bool get_exit_code_thread(handle h, uint32_t* code);

// ---- Waitable timers -----------------------------------------------------------

// A completion routine: its argument and the time it was due (Windows file
// time, low and high halves).
using timer_routine = void (*)(void* argument, uint32_t time_low, uint32_t time_high);

// CreateWaitableTimer (unnamed: a name fails with ERROR_NOT_SUPPORTED).
handle create_waitable_timer(const char* name, bool manual_reset);
// SetWaitableTimer: due in 100 ns units, negative relative to now, else an
// absolute Windows file time (0 and any past time: due at once); period in
// ms (0: once; negative: ERROR_INVALID_PARAMETER).  Resets the timer's
// signal; routine (may be null) runs on the calling thread, once per
// expiry or once for several that pass while the thread is not alertable.
bool set_waitable_timer(handle h, int64_t due, long period_ms, timer_routine routine,
                        void* argument, bool resume);
// CancelWaitableTimer: no more expiries and no routine still to run; the
// signal stays as it is.
bool cancel_waitable_timer(handle h);

// Closes a handle; the object vanishes with its last handle.  Closing one of
// several handles of a mutex leaves its ownership alone; a thread that closes
// the process's last handle of a mutex it owns abandons it for the next waiter.
bool close_handle(handle h);

}  // namespace qdwin

// qdql_pool.h: recycled storage for the small objects the database makes
// by the thousand (tokens while a file or statement is read, rows and cells
// of tables and query results).
//
// A class T takes its storage from the pool by declaring
//   QDQL_POOLED(T)
// in its body: operator new (plain and nothrow) and operator delete of T
// then go through qdql_pool_of<sizeof(T)>.  Each thread keeps a free list
// per block size, bounded to kMaxFree blocks; a block freed on another
// thread than the one that made it simply joins that thread's list.  Blocks
// come from and go back to the global operator new / delete, so a block may
// outlive its thread's list: after a thread's lists are gone (its exit, the
// process's exit), its frees go straight to operator delete.
//
// Failures: the plain operator new throws exc_not_enough_memory_t ("not
// enough memory"), the nothrow form returns null.  Nothing else fails.
//
// Threads: every list belongs to one thread; nothing is shared or locked.
// Under AddressSanitizer a block on a free list is poisoned, so a use after
// delete is still reported.
#pragma once

#include <stddef.h>

#include <new>

#include "qdgl_exc.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QDQL_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QDQL_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QDQL_POOL_POISON(p, n) ((void)(p), (void)(n))
#define QDQL_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

template <size_t Size>
class qdql_pool_of {
 public:
  // Blocks a thread keeps at most per size: 4 MiB of them, the cells of a
  // table of some ten thousand rows.
  static constexpr unsigned kMaxFree = (4u << 20) / (Size < 16 ? 16 : Size);

  static void* allocate_nothrow() noexcept {
    list& l = _list;
    if (node* n = l.head) {
      QDQL_POOL_UNPOISON(n, kBlock);
      l.head = n->next;
      --l.count;
      return n;
    }
    return ::operator new(kBlock, std::nothrow);
  }
  static void* allocate() {
    void* p = allocate_nothrow();
    if (!p) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
    return p;
  }
  static void release(void* p) noexcept {
    if (!p) return;
    list& l = _list;
    if (l.closed || l.count >= kMaxFree) {
      ::operator delete(p);
      return;
    }
    if (!l.drain_armed) arm_drain();
    node* n = static_cast<node*>(p);
    n->next = l.head;
    l.head = n;
    ++l.count;
    QDQL_POOL_POISON(n, kBlock);
  }

 private:
  struct node {
    node* next;
  };
  static constexpr size_t kBlock = Size < sizeof(node) ? sizeof(node) : Size;

  // Trivially destructible, so it stays usable after the thread's drain.
  struct list {
    node* head;
    unsigned count;
    bool drain_armed;
    bool closed;
  };
  // Gives the thread's blocks back when the thread ends.
  struct drain {
    ~drain() {
      list& l = _list;
      l.closed = true;
      while (node* n = l.head) {
        QDQL_POOL_UNPOISON(n, kBlock);
        l.head = n->next;
        ::operator delete(n);
      }
      l.count = 0;
    }
  };
  static void arm_drain() noexcept {
    _list.drain_armed = true;
    thread_local drain d;
    (void)d;
  }

  static thread_local list _list;
};

template <size_t Size>
thread_local typename qdql_pool_of<Size>::list qdql_pool_of<Size>::_list{};

// Operators new and delete of T from the pool of its size.
#define QDQL_POOLED(T)                                                               \
  static void* operator new(size_t n) {                                              \
    return n == sizeof(T) ? qdql_pool_of<sizeof(T)>::allocate() : ::operator new(n); \
  }                                                                                  \
  static void* operator new(size_t n, const std::nothrow_t&) noexcept {              \
    return n == sizeof(T) ? qdql_pool_of<sizeof(T)>::allocate_nothrow()              \
                          : ::operator new(n, std::nothrow);                         \
  }                                                                                  \
  static void operator delete(void* p, size_t n) noexcept {                          \
    if (n == sizeof(T))                                                              \
      qdql_pool_of<sizeof(T)>::release(p);                                           \
    else                                                                             \
      ::operator delete(p);                                                          \
  }                                                                                  \
  static void operator delete(void* p, const std::nothrow_t&) noexcept {             \
    qdql_pool_of<sizeof(T)>::release(p);                                             \
  }

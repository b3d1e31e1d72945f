// The seam between the group services client library and the platform
// layer: heap, the one private lock, the session to the daemon and its
// messages, and the working directory.  Tests replace single operations
// (a failing allocation, a failing lock, a failing read) through
// qdgs_os() and put the platform layer back with qdgs_reset_os().
//
// Replace operations only while no call of the library runs; every
// operation is called on the thread that called the library.
#pragma once

#include <stddef.h>

#include "qdpl.h"
#include "qdpl_session.h"

struct qdgs_os_ops {
  void* (*malloc)(int size);
  void (*free)(void* p);
  qdpl_rc (*lock_new)(qdpl_lock* lock);
  qdpl_rc (*lock_req)(qdpl_lock lock);
  qdpl_rc (*lock_rel)(qdpl_lock lock);
  qdpl_rc (*lock_delete)(qdpl_lock lock);
  qdpl_rc (*session_client_new)(qdpl_session* session, const char* name, int n1, int n2, int n3);
  qdpl_rc (*session_delete)(qdpl_session session);
  qdpl_rc (*outmsg_new)(qdpl_outmsg* msg, qdpl_session session, int size, void** data);
  qdpl_rc (*outmsg_set_length)(qdpl_outmsg msg, int length);
  qdpl_rc (*write_block)(qdpl_outmsg msg);
  qdpl_rc (*outmsg_delete)(qdpl_outmsg msg);
  qdpl_rc (*read_block)(qdpl_inmsg* msg, qdpl_session session, void** data, int* length,
                        int* block_length);
  qdpl_rc (*read_timed_block)(qdpl_inmsg* msg, qdpl_session session, void** data, int* length,
                              int* block_length, int ms);
  qdpl_rc (*inmsg_delete)(qdpl_inmsg msg);
  // The current directory into buffer: 0, ERANGE when it does not fit,
  // another errno value on failure.
  int (*getcwd)(char* buffer, size_t size);
};

// The operations in use (the platform layer's until replaced).
qdgs_os_ops& qdgs_os();
void qdgs_reset_os();

// Seam of the session module: the system calls that carry messages and the
// allocator of message buffers.  Tests replace them to inject faults; the
// defaults are the system's own.  Not thread-safe to change while sessions
// are in use.
#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace qdpl_sys {

struct SessionSys {
  ssize_t (*send_msg)(int fd, const msghdr* msg, int flags);
  ssize_t (*recv_msg)(int fd, msghdr* msg, int flags);
  void* (*alloc)(size_t bytes);
  void (*release)(void* p);
};

extern SessionSys session_sys;

// Bytes of one packet on the wire; a message is sent as a sequence of
// packets, the first one opening with an 8-byte frame header.
constexpr size_t kPacketBytes = 32 * 1024;
constexpr size_t kFrameHeaderBytes = 8;

}  // namespace qdpl_sys

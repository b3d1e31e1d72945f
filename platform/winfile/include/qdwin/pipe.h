// Named pipes: "\\.\pipe\NAME" between the processes of one node.
//
// A pipe is the node's own: a local SOCK_SEQPACKET socket
// <instance>/run/pipe/<name in lower case> (directory 0700, socket 0600),
// so a node's pipes are never met by another node's processes (they find
// no such pipe: ERROR_FILE_NOT_FOUND), and both ends check that the peer
// runs as this user (SO_PEERCRED).  Names are case-blind, 1 to 64
// printable characters without '/' or '\' (else ERROR_INVALID_NAME, 123).
//
// The server makes instances with CreateNamedPipe (the instances of one
// name all in one process) and gives each a client with ConnectNamedPipe.
// A client opens the pipe with create_file(name, access, share,
// OPEN_EXISTING, ...), then read_file / write_file / close_handle serve
// both ends.  One write is one message (a write of 0 bytes sends nothing;
// at most MAX_PIPE_MESSAGE bytes, else 87; of a longer message that some
// other writer of this user sends, a read keeps MAX_PIPE_MESSAGE bytes past
// its buffer).  A read in message read mode
// returns one message: a message longer than the buffer fills it and fails
// with ERROR_MORE_DATA (234), and the next reads return the rest.  In byte
// read mode (a client's default, as on Windows) the same bytes come
// without 234.  A peer that has gone (closed, died, disconnected) makes
// reads and writes fail with ERROR_BROKEN_PIPE (109).
//
// An instance, as its server sees it (state diagram):
//
//   listening --a client opens--> connected
//   connected --peer closes or dies--> broken (reads and writes: 109)
//   connected, broken --DisconnectNamedPipe--> disconnected
//   disconnected --ConnectNamedPipe--> listening (then waits)
//   listening --ConnectNamedPipe--> waits until connected
//   connected --ConnectNamedPipe--> fails ERROR_PIPE_CONNECTED (535)
//   broken --ConnectNamedPipe--> fails ERROR_NO_DATA (232)
//   any --close_handle--> gone (its client's end breaks)
//
// A client finds an instance in the listening state or fails with
// ERROR_PIPE_BUSY (231); in the disconnected state an instance takes no
// client.  Reads of a listening instance fail with ERROR_PIPE_LISTENING
// (536), of a disconnected one with ERROR_PIPE_NOT_CONNECTED (233).
//
// Threads: a process's instances are served by one accepting thread of
// this module per name; ConnectNamedPipe blocks its caller.  One handle is
// used by one thread at a time and never closed while another uses it.
#pragma once
#include <cstdint>

#include "qdwin/file.h"

namespace qdwin {

enum : uint32_t {
  PIPE_ACCESS_INBOUND = 0x1,   // the server reads, clients write
  PIPE_ACCESS_OUTBOUND = 0x2,  // the server writes, clients read
  PIPE_ACCESS_DUPLEX = 0x3,
};
enum : uint32_t {
  PIPE_TYPE_BYTE = 0x0,
  PIPE_TYPE_MESSAGE = 0x4,
  PIPE_READMODE_BYTE = 0x0,
  PIPE_READMODE_MESSAGE = 0x2,
  PIPE_WAIT = 0x0,
};
constexpr uint32_t PIPE_UNLIMITED_INSTANCES = 255;
constexpr uint32_t NMPWAIT_WAIT_FOREVER = 0xFFFFFFFFu;
constexpr uint32_t MAX_PIPE_MESSAGE = 64 * 1024;

enum : uint32_t {
  ERROR_PIPE_BUSY = 231,
  ERROR_NO_DATA = 232,
  ERROR_PIPE_NOT_CONNECTED = 233,
  ERROR_PIPE_CONNECTED = 535,
  ERROR_PIPE_LISTENING = 536,
};

// Makes an instance of the pipe name.  open_mode: one PIPE_ACCESS_* value;
// pipe_mode: PIPE_TYPE_* | PIPE_READMODE_* | PIPE_WAIT (PIPE_NOWAIT and
// message reads of a byte pipe: 87); max_instances 1 to
// PIPE_UNLIMITED_INSTANCES.  The buffer sizes and the time-out are
// accepted and not used; security (a descriptor) is not used either: the
// pipe is this user's alone.  Fails with ERROR_PIPE_BUSY (231) when the
// name has max_instances instances already, or another process serves it;
// ERROR_ACCESS_DENIED when an instance of the name has another open mode.
fhandle CreateNamedPipe(const char* name, uint32_t open_mode, uint32_t pipe_mode,
                        uint32_t max_instances, uint32_t out_buffer_size, uint32_t in_buffer_size,
                        uint32_t default_timeout_ms, const void* security);
// Waits for a client (see the state diagram).  ERROR_INVALID_HANDLE for a
// handle that is no server instance.
bool ConnectNamedPipe(fhandle pipe);
// Ends the instance's connection: its client's end breaks, unread data is
// dropped, the instance is disconnected.
bool DisconnectNamedPipe(fhandle pipe);
// SetNamedPipeHandleState: the read mode of either end (mode null: kept);
// the other two are not supported (87 when given).
bool SetNamedPipeHandleState(fhandle pipe, const uint32_t* mode, const uint32_t* max_collection,
                             const uint32_t* collect_timeout);

}  // namespace qdwin

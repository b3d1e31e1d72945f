// The one definition of the service manager's wire, included by the client
// and service sides (qdwinsvc) and by the manager ntsvcd.
//
// Two channels, one framing (the node server's, qdwin/ntreg_wire.h: u32
// little-endian integers, strings as a u32 length and the bytes):
//
// 1. Clients: a local stream socket, kSocketName in the node's run
//    directory (the manager of another node: that node's).  Every request
//    is answered before the next is read, in order:
//
//      request  u32 body length | u32 op     | fields...
//      answer   u32 body length | u32 status | fields...
//
//    status is a Windows error number; the answer's fields follow only when
//    it is 0 (and for the cases named below).  Service handles are u32
//    numbers of their connection; they and the database lock close with it.
//
// 2. A service process: a stream socket pair the manager makes, its end
//    given to the program as descriptor kChannelFd, named by the variable
//    kChannelVariable.  Messages go both ways, in the same framing with a
//    kind in place of op/status, and are never answered except as listed.
//
// Bodies are at most kMaxBody bytes; a longer one ends the connection.
#pragma once
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "qdwin/ntreg_wire.h"

namespace qdwin::svc_wire {

using ntreg_wire::put_str;
using ntreg_wire::put_u32;
using ntreg_wire::reader;

constexpr const char* kSocketName = "ntsvc.sock";
constexpr const char* kChannelVariable = "QD_SVC_CHANNEL";
constexpr int kChannelFd = 3;
constexpr uint32_t kMaxBody = 256u << 10;

// Bounds the manager holds every request to (87 beyond).
constexpr size_t kMaxName = 256;            // service and display names
constexpr size_t kMaxPath = 32768;          // ImagePath, ObjectName
constexpr size_t kMaxDependencies = 8192;   // a dependency list's bytes
constexpr uint32_t kMaxArguments = 64;      // start arguments
constexpr size_t kMaxArgument = 4096;       // one start argument's bytes

// A status record on the wire: the seven numbers of SERVICE_STATUS in order.
constexpr size_t kStatusWords = 7;

// Client requests.
// op                 request fields                           answer fields
enum op : uint32_t {
  kOpenManager = 1,   // u32 access                               -
  kCreate = 2,        // str name, str display, u32 access,        u32 h
                      // u32 type, u32 start, u32 error control,
                      // str path, str dependencies (names joined
                      // by '\0'), str account
  kOpen = 3,          // str name, u32 access                     u32 h
  kClose = 4,         // u32 h                                    -
  kDelete = 5,        // u32 h                                    -
  kStart = 6,         // u32 h, u32 argc, str argv...              -
  kControl = 7,       // u32 h, u32 control                       status (also on 1052, 1061, 1053)
  kQueryStatus = 8,   // u32 h                                    status
  kQueryConfig = 9,   // u32 h                                    u32 type, u32 start, u32 error
                      //                                          control, str path, str group,
                      //                                          str dependencies, str account,
                      //                                          str display
  kChangeConfig = 10, // u32 h, u32 type, u32 start, u32 error    -
                      // control, u32 which strings are given
                      // (kHas* bits), str path, str
                      // dependencies, str account, str display
  kEnum = 11,         // u32 type, u32 state                      u32 n, n x (str name, str
                      //                                          display, status)
  kEnumDependents = 12,  // u32 h, u32 state                      as kEnum
  kLock = 13,         // -                                        u32 lock
  kUnlock = 14,       // u32 lock                                 -
  kShutdown = 15,     // u32 reboot                               -  (once the services are down,
                      //                                          and with reboot auto-started)
};
enum : uint32_t { kHasPath = 1, kHasDependencies = 2, kHasAccount = 4, kHasDisplay = 8 };

// Process channel messages.
// kind                 direction            fields
enum kind : uint32_t {
  kHello = 101,         // process -> manager  u32 pid, u32 n, str service...  (its table)
  kStartService = 102,  // manager -> process  str service, u32 own process, u32 argc,
                        //                     str argv...  (own process: the table's one
                        //                     entry runs it, whatever its name)
  kServiceControl = 103,// manager -> process  u32 seq, str service, u32 control
  kControlDone = 104,   // process -> manager  u32 seq, u32 error (0; 1060 no handler yet)
  kStatus = 105,        // process -> manager  str service, status
  kStartFailed = 106,   // process -> manager  str service, u32 error (not in its table: 1060)
};

inline void put_status(std::string& out, const uint32_t (&words)[kStatusWords]) {
  for (uint32_t w : words) put_u32(out, w);
}
inline void get_status(reader& r, uint32_t (&words)[kStatusWords]) {
  for (uint32_t& w : words) w = r.u32();
}

// A framed message: u32 length of what follows, u32 op/status/kind, body.
inline std::string frame(uint32_t head, const std::string& body) {
  std::string out;
  put_u32(out, uint32_t(4 + body.size()));
  put_u32(out, head);
  out += body;
  return out;
}

// Cuts whole messages off the front of in: true with head and body when one
// is complete; *bad when the length is out of bounds.
inline bool next_message(std::string& in, uint32_t* head, std::string* body, bool* bad) {
  *bad = false;
  if (in.size() < 4) return false;
  reader len(in.data(), 4);
  uint32_t n = len.u32();
  if (n < 4 || n > kMaxBody) {
    *bad = true;
    return false;
  }
  if (in.size() < 4 + size_t(n)) return false;
  reader h(in.data() + 4, 4);
  *head = h.u32();
  body->assign(in, 8, n - 4);
  in.erase(0, 4 + size_t(n));
  return true;
}

// Reads from the stream socket fd until one whole message is in buffered,
// then cuts it off; false when the peer is gone, the socket's receive
// timeout passed or the length is out of bounds.
inline bool read_message(int fd, std::string& buffered, uint32_t* head, std::string* body) {
  bool bad = false;
  while (!next_message(buffered, head, body, &bad)) {
    if (bad) return false;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffered.append(buf, size_t(n));
  }
  return true;
}

}  // namespace qdwin::svc_wire

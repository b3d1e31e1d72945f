// The one definition of the wire between the cluster library (libmsclusapi)
// and the node's cluster service clussvc, included by both ends (and by
// mscsctl for the test requests).
//
// A local stream socket, kSocketName in the node's run directory (another
// node's service: that node's run directory); only processes of the
// service's user are served (SO_PEERCRED).  The framing is the service
// manager's (qdwin/svc_wire.h): u32 little-endian integers, strings as a
// u32 length and the bytes, each message a u32 length and a u32 head:
//
//   request  u32 body length | u32 op     | fields...
//   answer   u32 body length | u32 status | fields...
//
// Every request is answered before the next is read, in order.  status is
// a Windows error number; the answer's fields follow when it is 0 and in
// the cases named below.  Text (names, key paths) is UTF-8; registry data
// and control buffers are the caller's bytes as the cluster interface has
// them (wide text in wchar_t).
//
// Handles are u32 numbers of the service (never 0); every handle but a
// notification port belongs to the connection that opened it and closes
// with it; a port belongs to the service's table and closes with
// kClosePort or with the connection that made it (a get waiting on it
// then ends).  A port's change CLUSTER_CHANGE_HANDLE_CLOSE of a handle
// registered with kRegisterNotify is raised when the handle closes, by
// kClose or with its connection.  A number that names no
// open handle of the kind a request needs: 6.
//
// Bounds (87 beyond): names kMaxName bytes, key paths kMaxPath, data and
// buffers kMaxData, lists kMaxList entries; a body over kMaxBody ends the
// connection.
#pragma once
#include <cstdint>
#include <string>

#include "qdwin/svc_wire.h"

namespace mscs::clus_wire {

using qdwin::ntreg_wire::put_str;
using qdwin::ntreg_wire::put_u32;
using qdwin::ntreg_wire::reader;
using qdwin::svc_wire::frame;
using qdwin::svc_wire::next_message;
using qdwin::svc_wire::read_message;

constexpr const char* kSocketName = "clussvc.sock";
constexpr uint32_t kMaxBody = 2u << 20;
constexpr size_t kMaxName = 1024;
constexpr size_t kMaxPath = 8192;
constexpr size_t kMaxData = 1u << 20;
constexpr uint32_t kMaxList = 4096;

// Object kinds (the utility library's numbers 1 to 5), and the others.
enum kind : uint32_t {
  kCluster = 0,
  kResource = 1,
  kGroup = 2,
  kNetwork = 3,
  kNetInterface = 4,
  kNode = 5,
  kResourceType = 6,
  kKey = 7,
};

// Object actions (kAction).
enum action : uint32_t {
  kOnline = 1,   // group (u32 node h or 0) or resource: 0, 997 pending, 5023 ...
  kOffline = 2,  // group or resource
  kMove = 3,     // group, u32 node h or 0
  kFail = 4,     // resource
  kPause = 5,    // node
  kResume = 6,   // node
  kEvict = 7,    // node: 50
};

// u64 values (notify keys) go as two u32, low word first.
inline void put_u64(std::string& out, uint64_t v) {
  put_u32(out, uint32_t(v));
  put_u32(out, uint32_t(v >> 32));
}
inline uint64_t get_u64(reader& r) {
  uint64_t lo = r.u32();
  return lo | uint64_t(r.u32()) << 32;
}

// Requests.
// op                     request fields                          answer fields (status 0)
enum op : uint32_t {
  kOpenCluster = 1,       // -                                     u32 h
  kClose = 2,             // u32 h (a cluster, object or key)      -
  kGetInformation = 3,    // -                                     str cluster name, u32 major,
                          //                                       u32 minor, u32 build, str
                          //                                       vendor id, str CSD version
  kSetClusterName = 4,    // str name                              -
  kGetQuorum = 5,         // -                                     str resource name, str path,
                          //                                       u32 max log size
  kSetQuorum = 6,         // u32 resource h, str path, u32 size    -
  kSetNetworkPriority = 7,// u32 n, n x u32 network h              -  (87: a network not internal)
  kEnum = 8,              // u32 h (cluster or object), u32 type   u32 n, n x (u32 type, str name)
  kOpenObject = 9,        // u32 kind, str name                    u32 h  (5007/5013/5042/5045/5047)
  kCreateGroup = 10,      // str name                              u32 h
  kCreateResource = 11,   // u32 group h, str name, str type,      u32 h
                          // u32 flags
  kCreateResourceType = 12,  // str name, str display, str dll,    -
                             // u32 looks alive, u32 is alive
  kDelete = 13,           // u32 h (group or resource)             -
  kDeleteResourceType = 14,  // str name                           -
  kGetState = 15,         // u32 h (any object)                    u32 state (signed), str owner
                          //                                       node, str group (resources)
                          //  status: the error when the state is -1
  kSetName = 16,          // u32 h (group, resource, network)      -
                          // str name
  kSetGroupNodeList = 17, // u32 group h, u32 n, n x u32 node h    -
  kAction = 18,           // u32 h, u32 action, u32 node h or 0    -  (997 while pending)
  kChangeGroup = 19,      // u32 resource h, u32 group h           -
  kResourceNode = 20,     // u32 resource h, u32 node h, u32 add   -
  kDependency = 21,       // u32 resource h, u32 other h, u32 how  how 2: u32 can be dependent
                          // (1 add, 0 remove, 2 CanResourceBeDependent)
  kGetId = 22,            // u32 h (node, network)                 str id
  kGetNetworkName = 23,   // u32 resource h                        str network name
  kGetNetInterface = 24,  // str node name, str network name       str interface name
  kControl = 25,          // u32 kind, u32 h (0 for a resource     u32 bytes, str output
                          // type), str type name (resource type), (status 234: u32 bytes needed,
                          // u32 code, str input, u32 output room   empty output)
  kGetKey = 26,           // u32 h (cluster or object; 0 for a     u32 key h
                          // type), str type name, u32 sam
  kRegCreate = 27,        // u32 key h, str subkey, u32 options,   u32 key h, u32 disposition
                          // u32 sam
  kRegOpen = 28,          // u32 key h, str subkey, u32 sam        u32 key h
  kRegDeleteKey = 29,     // u32 key h, str subkey                 -  (5 with subkeys)
  kRegEnumKey = 30,       // u32 key h, u32 index                  str name, u32 lo, u32 hi time
  kRegSetValue = 31,      // u32 key h, str name, u32 type, str    -
                          // data
  kRegDeleteValue = 32,   // u32 key h, str name                   -
  kRegQueryValue = 33,    // u32 key h, str name, u32 room, u32    u32 type, u32 size, str data
                          // with buffer (0: size only)            (234: u32 type, u32 size)
  kRegEnumValue = 34,     // u32 key h, u32 index, u32 name room   str name, u32 type, u32 size,
                          // (chars with terminator), u32 data     str data (234: the same with
                          // room, u32 with buffer                 empty data)
  kRegQueryInfo = 35,     // u32 key h                             u32 subkeys, u32 max subkey,
                          //                                       u32 values, u32 max value
                          //                                       name, u32 max value, u32
                          //                                       security, u32 lo, u32 hi
  kRegGetSecurity = 36,   // u32 key h, u32 information, u32 room  u32 size, str descriptor
                          //                                       (122/234: u32 size)
  kRegSetSecurity = 37,   // u32 key h, u32 information, str       -
                          // descriptor
  kCreatePort = 38,       // u32 port (0: a new one), u32 filter,  u32 port
                          // u64 key
  kRegisterNotify = 39,   // u32 port, u32 filter, u32 h (object   -
                          // or key), u64 key
  kGetNotify = 40,        // u32 port, u32 milliseconds            u64 key, u32 filter, str name
                          // (0xFFFFFFFF: no end), u32 name room   (234: u32 chars needed, the
                          // (chars with terminator)               event kept; 258 time-out; 6
                          //                                       closed, also while waiting)
  kClosePort = 41,        // u32 port                              -
  // Test requests (mscsctl).
  kSetDelay = 50,         // str type name, u32 milliseconds       -  (online and offline)
  kHang = 51,             // u32 milliseconds                      -  (no request served meanwhile)
  kCrash = 52,            // -                                     (the service ends, unanswered)
  kPortStats = 53,        // -                                     u32 n, n x (u32 port, u32
                          //                                       queued, u32 dropped)
  kFailStart = 54,        // str resource name, u32 on             -  (its onlines fail)
  kMonitorInfo = 55,      // str resource name                     u32 monitor pid (0: none), u32
                          //                                       last state reported (-1: none),
                          //                                       u32 its code (1: a built-in type)
};

}  // namespace mscs::clus_wire

// The one definition of the node server's wire format, included by the
// registry library (the client) and by ntnoded (the server).
//
// A connection is a local stream socket (ntnoded_endpoint.h).  Every
// request is answered before the next is read, in order:
//
//   request  u32 body length | u32 op       | u32 privileges | fields...
//   answer   u32 body length | u32 status   | fields...
//
// All integers are little-endian u32; a string or blob is a u32 length and
// its bytes (strings UTF-8, no terminator).  The body length counts what
// follows it and is at most kMaxBody; a longer one ends the connection.
// privileges are the caller's enabled privileges (privilege_mask.h bits),
// which the hive calls check.  status is a Windows error number; the fields
// of an answer follow only when status is 0 (or, for kQueryValue, 234).
//
// Server handles are u32 numbers valid on their connection only; the
// predefined roots (kRoot*) are valid on every connection.  A connection's
// handles close when it closes, so a process's keys close when it ends.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

namespace qdwin::ntreg_wire {

constexpr uint32_t kMaxBody = 3u << 20;  // 1 MB of data, its name and key path, with room
constexpr uint32_t kRootClassesRoot = 0x80000000u;
constexpr uint32_t kRootCurrentUser = 0x80000001u;
constexpr uint32_t kRootLocalMachine = 0x80000002u;
constexpr uint32_t kRootUsers = 0x80000003u;

// op                   request fields                          answer fields
enum op : uint32_t {
  kPing = 1,         // -                                       str node-instance
  kOpen = 2,         // u32 h, str path, u32 options            u32 h
  kCreate = 3,       // u32 h, str path, str class, u32 options u32 h, u32 disposition
  kClose = 4,        // u32 h                                   -
  kFlush = 5,        // u32 h                                   -
  kQueryValue = 6,   // u32 h, str name                         u32 type, blob data
  kSetValue = 7,     // u32 h, str name, u32 type, blob data    -
  kDeleteValue = 8,  // u32 h, str name                         -
  kDeleteKey = 9,    // u32 h, str path                         -
  kEnumKey = 10,     // u32 h, u32 index                        str name, str class, u32 lo, u32 hi time
  kEnumValue = 11,   // u32 h, u32 index                        str name, u32 type, blob data
  kQueryInfo = 12,   // u32 h                                   str class, u32 subkeys, u32 max subkey
                     //                                         name, u32 max class, u32 values, u32 max
                     //                                         value name, u32 max data, u32 security
                     //                                         size, u32 lo, u32 hi time
  kGetSecurity = 13, // u32 h                                   blob descriptor (self-relative)
  kSetSecurity = 14, // u32 h, u32 information, blob parts     -   (parts merged into the key's)
  kLoad = 15,        // u32 h, str subkey, str file             -
  kUnload = 16,      // u32 h, str subkey                       -
  kSave = 17,        // u32 h, str file                         -
  kRestore = 18,     // u32 h, str file, u32 flags              -
};

// Appends to and reads from a message body.
inline void put_u32(std::string& out, uint32_t v) {
  char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
  out.append(b, 4);
}
inline void put_str(std::string& out, const std::string& s) {
  put_u32(out, uint32_t(s.size()));
  out += s;
}

// Reads fields in order; ok() turns false at the first field that does not
// fit in the body, and every later read gives 0 or "".
class reader {
 public:
  reader(const char* p, size_t n) : p_(p), n_(n) {}
  uint32_t u32() {
    if (!ok_ || n_ - at_ < 4) return fail();
    const auto* b = reinterpret_cast<const unsigned char*>(p_ + at_);
    at_ += 4;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  std::string str() {
    uint32_t len = u32();
    if (!ok_ || n_ - at_ < len) {
      fail();
      return {};
    }
    std::string s(p_ + at_, len);
    at_ += len;
    return s;
  }
  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && at_ == n_; }

 private:
  uint32_t fail() {
    ok_ = false;
    return 0;
  }
  const char* p_;
  size_t n_;
  size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace qdwin::ntreg_wire

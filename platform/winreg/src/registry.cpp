// The registry library (registry.h): the client of the nodes' servers.
//
// A call's road: the HKEY names a client handle (a connection to one node's
// server and that server's handle) -> the text is turned into the stored
// form (UTF-8 names, UTF-16LE string data) -> one request and its answer on
// the connection, under its lock -> the answer turned into the form's text.
//
// Invariants:
//   1. One connection per node's server and process; a connection that
//      broke is replaced at the next call, and the handles of the old one
//      are gone (6), as the server closed them.
//   2. Client handle numbers are never reused, so a closed handle stays
//      bad (6) even after more keys are opened.
//   3. The predefined roots are this node's; RegConnectRegistry gives a
//      client handle of the remote server's root.
#include "qdwin/registry.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qdwin/node.h"
#include "qdwin/ntnoded_endpoint.h"
#include "qdwin/ntreg_wire.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/security.h"

namespace qdwin {
namespace {

using namespace ntreg_wire;

// The Win32 codes for results decided on this side; the other results come from the server's
// status or from named constants such as RPC_S_SERVER_UNAVAILABLE.
constexpr LONG kOk = 0;
constexpr LONG kBadHandle = 6;
constexpr LONG kBadParam = 87;
constexpr LONG kNoBuffer = 122;

// Shared by the table and by the handles opened over it. lock guards fd, pid, generation and
// connect_error; socket_path is set once, before connection_for gives the object out.
struct connection {
  std::mutex lock;
  std::string socket_path;
  int fd = -1;
  // The process that made the connect. After a fork the child sees a different getpid() and
  // connects anew, since two processes reading one stream would take each other's answers.
  pid_t pid = 0;
  // The first connect makes it 1, so 0 never names a real connection and is free to mean "any".
  uint64_t generation = 0;  // counts the connects: handles belong to one
  int connect_error = 0;    // errno of the last failed connect
};

// Copied out of the table by value, so a call in progress keeps its connection alive through conn
// even when another thread closes the handle.
struct client_handle {
  std::shared_ptr<connection> conn;
  // The number the server gave for an open key, or a predefined root's own number.
  uint32_t server = 0;
  uint64_t generation = 0;  // 0: a root, valid on any connection
};

// Held only for table work and never across a request, so a slow server holds up the calls on its
// own connection but not the lookups for others. It is not recursive: lookup must call
// connection_for before it takes the lock itself.
std::mutex g_lock;  // the two tables below
std::map<std::string, std::shared_ptr<connection>> g_connections;
std::map<uintptr_t, client_handle> g_handles;
// Only goes up. The numbers must stay outside the range of the predefined roots, because lookup
// and RegCloseKey test for a root before they look in the table.
uintptr_t g_next = 0x1000;

// Finds or makes the connection object without connecting; the connect waits until call needs it.
// The object stays in the table when its socket breaks, so handles and later calls go on sharing
// it.
std::shared_ptr<connection> connection_for(const std::string& instance) {
  std::string path = ntnoded_socket_path(instance);
  std::lock_guard<std::mutex> g(g_lock);
  // For a new path operator[] inserts an empty pointer, which is filled in below under the same
  // lock; two threads asking at once thus get the same object.
  auto& c = g_connections[path];
  if (!c) {
    c = std::make_shared<connection>();
    c->socket_path = path;
  }
  return c;
}

// True when the server closed the connection: it never sends unasked, so
// anything to read (the end) or a hang-up means it is gone.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The timeout of 0 makes this a glance, not a wait. An error from poll (-1) counts as closed
  // too. The test holds only between calls: each call must read its answer to the end, or the
  // left-over bytes would look like a hang-up here.
  return ::poll(&p, 1, 0) != 0;
}

// Makes c usable, reusing the open socket where it can. The caller must hold c.lock. After a
// reconnect the generation is one higher, which is how call tells handles of the old connection.
bool connect_to(connection& c) {
  if (c.fd >= 0 && c.pid == getpid() && !closed_by_server(c.fd)) return true;
  // In a forked child this closes only the child's copy of the descriptor; the parent's connection
  // stays open.
  if (c.fd >= 0) ::close(c.fd);  // inherited over fork: the parent's
  // Cleared before the connect, so that a failed attempt leaves no closed number behind that the
  // system may since have given to another file.
  c.fd = -1;
  const int fd = ntnoded_connect(c.socket_path, &c.connect_error);
  if (fd < 0) return false;
  // The limit is 30 seconds for each send or receive, not for the whole call. When it runs out,
  // recv gives -1 with an errno other than EINTR, which the read loops take as a broken
  // connection.
  timeval tv{30, 0};  // a server that stops answering fails the call, not the caller
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  c.fd = fd;
  c.pid = getpid();
  c.generation++;
  return true;
}

// Reads exactly n bytes. False means the stream ended, failed or timed out with part of the data
// perhaps already in p, so the connection cannot be used further. With n = 0 it returns true
// without touching the socket.
bool read_all(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// One request and its answer: the status, and the answer's fields in out.
// A server that cannot be reached or breaks off gives 1722 (5 when the
// file system refuses this user its socket); a broken
// connection is dropped (its handles with it).
// generation: the connection a handle belongs to (0: any); a handle of an
// earlier connection is bad (6).  *now: the generation the call used.
LONG call(connection& c, uint32_t op, const std::string& fields, std::string* out,
          uint64_t generation = 0, uint64_t* now = nullptr) {
  // Held from the connect to the last byte of the answer: answers carry no request number, so only
  // this order pairs them with their requests.
  std::lock_guard<std::mutex> g(c.lock);
  if (!connect_to(c))
    return LONG(ntnoded_denied(c.connect_error) ? ERROR_ACCESS_DENIED : RPC_S_SERVER_UNAVAILABLE);
  // Tested after connect_to, since that may have raised the generation. Example: a handle opened
  // in generation 1 is used after the server restarted; connect_to makes it 2, and the call ends
  // with 6 before anything is sent. Without this the old number could hit a different key in the
  // new server.
  if (generation != 0 && generation != c.generation) return kBadHandle;
  if (now) *now = c.generation;
  std::string msg;
  // The length counts what follows it: 4 bytes of op, 4 of privileges and the fields. A request
  // with only a server handle as field has length 12 and takes 16 bytes on the wire.
  put_u32(msg, uint32_t(8 + fields.size()));
  put_u32(msg, op);
  // Read afresh for each request, so a change of the enabled privileges counts from the next call
  // on.
  put_u32(msg, enabled_privileges().load());
  msg += fields;
  // The answer comes in one piece as a rule: read what is there, then the rest.
  char buf[4096];
  // The first 8 bytes, length and status, are needed before the size of the rest is known. One
  // recv may already bring fields along, and these are moved to out below.
  size_t have = 0;
  bool ok = ntnoded_send_all(c.fd, msg);
  while (ok && have < 8) {
    ssize_t r = ::recv(c.fd, buf + have, sizeof buf - have, 0);
    if (r < 0 && errno == EINTR) continue;
    ok = r > 0;
    if (ok) have += size_t(r);
  }
  reader h(buf, 8);
  uint32_t len = ok ? h.u32() : 0;
  uint32_t status = ok ? h.u32() : 0;
  // len counts the status and the fields but not itself, so the whole answer is 4 + len bytes.
  // Having more than that means bytes that belong to no answer. These bounds also keep rest below
  // from going under zero.
  ok = ok && len >= 4 && len <= kMaxBody && have <= 4 + size_t(len);
  if (ok) {
    out->assign(buf + 8, have - 8);
    // Example: len 20 means 16 bytes of fields. If 14 bytes have come, 6 of them are fields; rest
    // is 20 - 4 - 6 = 10, and read_all fills out from offset 16 - 10 = 6.
    size_t rest = len - 4 - out->size();
    out->resize(len - 4);
    ok = read_all(c.fd, out->data() + (out->size() - rest), rest);
  }
  // After a failure the position in the stream is unknown, and a late answer could be taken for
  // that of the next request, so the socket is given up. The caller cannot tell from 1722 whether
  // the server carried out the request.
  if (!ok) {
    ::close(c.fd);
    c.fd = -1;
    return LONG(RPC_S_SERVER_UNAVAILABLE);
  }
  return LONG(status);
}

// The root's number when key is a predefined root, both ends of the range included, otherwise 0.
uint32_t predefined(HKEY key) {
  auto v = reinterpret_cast<uintptr_t>(key);
  return v >= kRootClassesRoot && v <= kRootUsers ? uint32_t(v) : 0;
}

// The connection and server handle of key: false for an unknown key.
bool lookup(HKEY key, client_handle* out) {
  // out->generation is left alone here, so callers pass a fresh client_handle whose 0 lets the
  // root work on any connection.
  if (uint32_t root = predefined(key)) {
    std::string inst = instance_dir();
    if (inst.empty()) return false;
    out->conn = connection_for(inst);
    out->server = root;
    return true;
  }
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(key));
  if (it == g_handles.end()) return false;
  *out = it->second;
  return true;
}

// generation must be the one reported by the call that opened the key. Reading it from the
// connection afterwards could pick up a reconnect by another thread and make a dead handle look
// current.
HKEY add_handle(const std::shared_ptr<connection>& conn, uint32_t server, uint64_t generation) {
  std::lock_guard<std::mutex> g(g_lock);
  uintptr_t id = g_next++;
  g_handles[id] = client_handle{conn, server, generation};
  return reinterpret_cast<HKEY>(id);
}

// ---- text forms ----

// Appends code point cp as UTF-8.
void put_utf8(std::string& out, uint32_t cp) {
  // Example: U+20AC takes the three-byte form: 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C, that is E2 82 AC.
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Decodes UTF-8 into code points; a malformed byte is U+FFFD.
std::u32string utf8_decode(const char* p, size_t n) {
  std::u32string out;
  for (size_t i = 0; i < n;) {
    auto c = static_cast<unsigned char>(p[i]);
    // The lead byte's high bits give the length; 0 marks a byte that cannot start a character,
    // such as a stray continuation byte.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // A sequence cut off by the end of the text is malformed as well; the test keeps the loop
    // below from reading past n.
    bool ok = len > 0 && i + size_t(len) <= n;
    for (int k = 1; ok && k < len; ++k) {
      auto d = static_cast<unsigned char>(p[i + size_t(k)]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Only one byte is skipped, so decoding picks up again at the next good character. Example: E2
    // 82 41 gives U+FFFD, U+FFFD and "A".
    if (!ok) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    out += char32_t(cp);
    i += size_t(len);
  }
  return out;
}

std::string utf8_encode(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) put_utf8(out, uint32_t(c));
  return out;
}

// Writes the low byte first whatever the host's byte order. Zeros are kept like other characters,
// which the terminators inside REG_MULTI_SZ data need.
std::string to_utf16le(const std::u32string& s) {
  std::string out;
  auto unit = [&out](uint32_t u) {
    out += char(u & 0xFF);
    out += char(u >> 8);
  };
  for (char32_t c : s) {
    if (c >= 0x10000 && c <= 0x10FFFF) {
      // Example: U+1F600 less 0x10000 is 0xF600; its upper bits give 0xD83D and its lower ten
      // 0xDE00, stored as 3D D8 00 DE.
      unit(0xD800 + ((uint32_t(c) - 0x10000) >> 10));
      unit(0xDC00 + ((uint32_t(c) - 0x10000) & 0x3FF));
    } else {
      // A four-byte UTF-8 lead or a wchar_t can carry a value above U+10FFFF, which has no UTF-16
      // form.
      unit(c > 0x10FFFF ? 0xFFFD : uint32_t(c));
    }
  }
  return out;
}

std::u32string from_utf16le(const std::string& s) {
  std::u32string out;
  // An odd byte at the end is dropped.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    uint32_t u = uint8_t(s[i]) | uint32_t(uint8_t(s[i + 1])) << 8;
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < s.size()) {
      uint32_t v = uint8_t(s[i + 2]) | uint32_t(uint8_t(s[i + 3])) << 8;
      if (v >= 0xDC00 && v < 0xE000) {
        out += char32_t(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner is passed on as it is. put_utf8 and utf8_decode let it
    // through too, so such data survives being read and written back in the narrow form.
    out += char32_t(u);
  }
  return out;
}

// Takes each wchar_t as one code point. Null becomes the empty text, so entry points that must
// refuse null have to test for it before they call this.
std::string narrow(const wchar_t* w) {
  if (w == nullptr) return {};
  std::u32string s;
  for (; *w; ++w) s += char32_t(*w);
  return utf8_encode(s);
}

// Goes by count and does not stop at a zero, unlike narrow, as value data may hold several
// strings.
std::u32string wide_units(const wchar_t* w, size_t n) {
  std::u32string s;
  for (size_t i = 0; i < n; ++i) s += char32_t(w[i]);
  return s;
}

// Only these types are converted; the data of others passes byte for byte in both directions.
bool is_text(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Stored data from the caller's bytes, and the caller's bytes from stored
// data, for the narrow (wide = false) or wide form.
std::string to_stored(DWORD type, const BYTE* data, DWORD size, bool wide) {
  std::string raw(reinterpret_cast<const char*>(data), data ? size : 0);
  if (!is_text(type)) return raw;
  // Terminators are neither added nor removed, so the caller's size decides whether one is stored.
  // Example: narrow "A" with its terminator is 2 bytes and is stored as 41 00 00 00. In the wide
  // form, bytes left over after the last whole wchar_t are dropped.
  if (wide)
    return to_utf16le(wide_units(reinterpret_cast<const wchar_t*>(raw.data()), raw.size() / sizeof(wchar_t)));
  return to_utf16le(utf8_decode(raw.data(), raw.size()));
}

// The result's size differs from the stored one, so sizes for the caller must be taken from it.
// Example: the stored 41 00 00 00 gives 2 bytes narrow and two wchar_t wide.
std::string from_stored(DWORD type, const std::string& stored, bool wide) {
  if (!is_text(type)) return stored;
  std::u32string s = from_utf16le(stored);
  if (!wide) return utf8_encode(s);
  std::string out(s.size() * sizeof(wchar_t), '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    auto w = wchar_t(s[i]);
    std::memcpy(out.data() + i * sizeof(wchar_t), &w, sizeof w);
  }
  return out;
}

// Copies data into the caller's buffer (data, *size in bytes): 0, or 234
// with the size needed; no buffer: 0 and the size.
LONG give_data(const std::string& bytes, BYTE* data, DWORD* size) {
  if (size == nullptr) return data == nullptr ? kOk : kBadParam;
  // Saved first, because *size is overwritten with the size needed before the two are compared.
  DWORD room = *size;
  *size = DWORD(bytes.size());
  if (data == nullptr) return kOk;
  // The buffer is left untouched. Example: 8 bytes of data and room for 4 give 234 with *size = 8.
  if (room < bytes.size()) return LONG(ERROR_MORE_DATA);
  std::memcpy(data, bytes.data(), bytes.size());
  return kOk;
}

// Copies a name into the caller's buffer of *chars characters with the
// terminator: 0 with the length without it, or 234 with the room needed.
template <class Ch>
LONG give_name(const std::string& utf8, Ch* buf, DWORD* chars) {
  // The length is counted in Ch: bytes of UTF-8 in the narrow form, one wchar_t for each code
  // point in the wide form.
  std::basic_string<Ch> text;
  if constexpr (sizeof(Ch) == 1) {
    text = utf8;
  } else {
    for (char32_t c : utf8_decode(utf8.data(), utf8.size())) text += Ch(c);
  }
  if (chars == nullptr) return buf == nullptr ? kOk : kBadParam;
  // Example: "Run" needs *chars of at least 4 and comes back with 3; given 3, the result is 234
  // and *chars becomes 4. Without a buffer the count is still set, but the result is 87.
  if (buf == nullptr || *chars < text.size() + 1) {
    *chars = DWORD(text.size() + 1);
    return buf == nullptr ? kBadParam : LONG(ERROR_MORE_DATA);
  }
  std::memcpy(buf, text.c_str(), (text.size() + 1) * sizeof(Ch));
  *chars = DWORD(text.size());
  return kOk;
}

// A call on key's connection with the server handle first among the fields.
LONG key_call(HKEY key, uint32_t op, const std::string& more, std::string* out,
              client_handle* used = nullptr) {
  client_handle h;
  if (!lookup(key, &h)) return kBadHandle;
  std::string fields;
  put_u32(fields, h.server);
  fields += more;
  // h.generation goes in by value for the check and by address for the result. A root's 0 is
  // thereby replaced by the generation in use, which open_or_create needs for the new handle.
  LONG rc = call(*h.conn, op, fields, out, h.generation, &h.generation);
  // Filled in even when the call failed, so the caller must look at rc first.
  if (used) *used = h;
  return rc;
}

LONG open_or_create(HKEY key, const std::string& subkey, bool create, const std::string& key_class,
                    DWORD options, HKEY* result, DWORD* disposition) {
  // Tested before the request, as the server would otherwise open a key that nobody could close.
  if (result == nullptr) return kBadParam;
  std::string more;
  put_str(more, subkey);
  if (create) put_str(more, key_class);
  put_u32(more, options);
  std::string out;
  client_handle h;
  LONG rc = key_call(key, create ? kCreate : kOpen, more, &out, &h);
  if (rc != kOk) return rc;
  reader r(out.data(), out.size());
  uint32_t server = r.u32();
  uint32_t disp = create ? r.u32() : 0;
  // An answer too short for its fields is treated like a broken server, and no client handle is
  // made from it.
  if (!r.ok()) return LONG(RPC_S_SERVER_UNAVAILABLE);
  *result = add_handle(h.conn, server, h.generation);
  if (disposition) *disposition = disp;
  return kOk;
}

LONG query_value(HKEY key, const std::string& name, DWORD* type, BYTE* data, DWORD* size, bool wide) {
  std::string more;
  put_str(more, name);
  std::string out;
  LONG rc = key_call(key, kQueryValue, more, &out);
  if (rc != kOk) return rc;
  reader r(out.data(), out.size());
  DWORD t = r.u32();
  std::string stored = r.str();
  // Set before the size is tested, so a caller whose buffer is too small still learns the type.
  if (type) *type = t;
  return give_data(from_stored(t, stored, wide), data, size);
}

LONG set_value(HKEY key, const std::string& name, DWORD type, const BYTE* data, DWORD size, bool wide) {
  if (data == nullptr && size != 0) return kBadParam;
  std::string stored = to_stored(type, data, size, wide);
  // The limit of 1,048,576 bytes holds for the stored form, not the caller's. Narrow ASCII text
  // doubles on the way, so 524,288 characters, terminators included, are the most that fit.
  if (stored.size() > (1u << 20)) return kBadParam;
  std::string more;
  put_str(more, name);
  put_u32(more, type);
  put_str(more, stored);
  std::string out;
  return key_call(key, kSetValue, more, &out);
}

// For the requests that need only a key and one name, and whose answer is just the status.
LONG name_call(HKEY key, uint32_t op, const std::string& name) {
  std::string more;
  put_str(more, name);
  std::string out;
  return key_call(key, op, more, &out);
}

template <class Ch>
LONG enum_key(HKEY key, DWORD index, Ch* name, DWORD* name_chars, Ch* key_class, DWORD* class_chars,
              FILETIME* last_write) {
  if (name == nullptr || name_chars == nullptr) return kBadParam;
  std::string more;
  put_u32(more, index);
  std::string out;
  LONG rc = key_call(key, kEnumKey, more, &out);
  if (rc != kOk) return rc;
  reader r(out.data(), out.size());
  std::string n = r.str();
  std::string c = r.str();
  DWORD lo = r.u32();
  DWORD hi = r.u32();
  rc = give_name(n, name, name_chars);
  if (rc != kOk) return rc;
  // By now the name is copied and *name_chars holds its length. If the class does not fit, a
  // caller that tries again must first set *name_chars back to its buffer's size.
  if (key_class != nullptr && (rc = give_name(c, key_class, class_chars)) != kOk) return rc;
  if (last_write) *last_write = FILETIME{lo, hi};
  return kOk;
}

template <class Ch>
LONG enum_value(HKEY key, DWORD index, Ch* name, DWORD* name_chars, DWORD* type, BYTE* data,
                DWORD* size) {
  if (name == nullptr || name_chars == nullptr) return kBadParam;
  std::string more;
  put_u32(more, index);
  std::string out;
  LONG rc = key_call(key, kEnumValue, more, &out);
  if (rc != kOk) return rc;
  reader r(out.data(), out.size());
  std::string n = r.str();
  DWORD t = r.u32();
  std::string stored = r.str();
  if (type) *type = t;
  // Name and data are both tried before either result is returned, so one call reports both sizes
  // needed. If both fail, the name's code is returned.
  LONG name_rc = give_name(n, name, name_chars);
  LONG data_rc = (data != nullptr || size != nullptr)
                     ? give_data(from_stored(t, stored, sizeof(Ch) > 1), data, size)
                     : kOk;
  return name_rc != kOk ? name_rc : data_rc;
}

template <class Ch>
LONG query_info(HKEY key, Ch* key_class, DWORD* class_chars, DWORD* subkeys, DWORD* max_subkey_len,
                DWORD* max_class_len, DWORD* values, DWORD* max_value_name_len, DWORD* max_value_len,
                DWORD* security_size, FILETIME* last_write) {
  std::string out;
  LONG rc = key_call(key, kQueryInfo, "", &out);
  if (rc != kOk) return rc;
  reader r(out.data(), out.size());
  std::string c = r.str();
  DWORD v[9];
  for (DWORD& x : v) x = r.u32();
  // Comes before the numbers are handed out: when the class does not fit, none of the caller's
  // other outputs is written.
  if (key_class != nullptr && (rc = give_name(c, key_class, class_chars)) != kOk) return rc;
  // The order is that of the numbers in the answer; v[7] and v[8] are the two halves of the time.
  // Null entries are ones the caller does not want.
  DWORD* outs[] = {subkeys, max_subkey_len, max_class_len, values, max_value_name_len, max_value_len,
                   security_size};
  for (int i = 0; i < 7; ++i)
    if (outs[i]) *outs[i] = v[i];
  if (last_write) *last_write = FILETIME{v[7], v[8]};
  return kOk;
}

// Load sends two texts, unload and save one, restore one and the flags. with_b and flags decide
// whether a field is in the request at all; an empty text or a flags value of 0 would still be
// sent.
LONG hive_call(HKEY key, uint32_t op, const std::string& a, const std::string& b, bool with_b,
               const uint32_t* flags) {
  std::string more;
  put_str(more, a);
  if (with_b) put_str(more, b);
  if (flags) put_u32(more, *flags);
  std::string out;
  return key_call(key, op, more, &out);
}

// ---- the nodes of the cluster ----

LONG connect_registry(std::string machine, HKEY key, HKEY* result) {
  if (result == nullptr || !predefined(key)) return kBadParam;
  // Strips the leading pair of backslashes, so "\\NODE2" and "NODE2" name the same machine; rfind
  // at position 0 tests just the start.
  if (machine.rfind("\\\\", 0) == 0) machine = machine.substr(2);
  if (machine.empty() || same_name(machine, node_name())) {
    *result = key;
    return kOk;
  }
  host_entry host;
  if (machine.size() > MAX_COMPUTERNAME_LENGTH || !find_host(machine, &host)) return LONG(ERROR_BAD_NETPATH);
  // The table of hosts may lead back to this node under another name; the caller then gets the
  // plain root, as above.
  if (host.instance == instance_dir()) {
    *result = key;
    return kOk;
  }
  auto conn = connection_for(host.instance);
  std::string out;
  // Connecting is otherwise put off to the first use, so the ping makes an unreachable node fail
  // here and not at a later call.
  LONG rc = call(*conn, kPing, "", &out);
  if (rc != kOk) return rc;
  *result = add_handle(conn, predefined(key), 0);
  return kOk;
}

}  // namespace

// The access mask is ignored on this side. A null subkey is sent as the empty name, while
// RegCreateKeyExA refuses it.
LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, REGSAM, HKEY* result) {
  return open_or_create(key, subkey ? subkey : "", false, "", options, result, nullptr);
}
LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD, const char* key_class, DWORD options, REGSAM,
                     const void*, HKEY* result, DWORD* disposition) {
  if (subkey == nullptr) return kBadParam;
  return open_or_create(key, subkey, true, key_class ? key_class : "", options, result, disposition);
}
LONG RegCloseKey(HKEY key) {
  if (predefined(key)) return kOk;
  client_handle h;
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(key));
    if (it == g_handles.end()) return kBadHandle;
    h = it->second;
    // Taken out of the table before the server is asked, so the handle is bad from here on
    // whatever the server says, and of two threads closing it only one sends the request. The lock
    // ends with this block, ahead of the request.
    g_handles.erase(it);
  }
  // A root from RegConnectRegistry: key itself is an ordinary client number, so only the server
  // number shows it.
  if (h.server >= kRootClassesRoot && h.server <= kRootUsers) return kOk;
  std::string fields;
  put_u32(fields, h.server);
  std::string out;
  LONG rc = call(*h.conn, kClose, fields, &out, h.generation);
  return rc == LONG(RPC_S_SERVER_UNAVAILABLE) || rc == kBadHandle ? kOk : rc;  // the server closed it  // a gone server closed it already
}
LONG RegFlushKey(HKEY key) {
  std::string out;
  return key_call(key, kFlush, "", &out);
}
LONG RegQueryValueExA(HKEY key, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  return query_value(key, name ? name : "", type, data, size, false);
}
LONG RegSetValueExA(HKEY key, const char* name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  return set_value(key, name ? name : "", type, data, size, false);
}
LONG RegDeleteValueA(HKEY key, const char* name) { return name_call(key, kDeleteValue, name ? name : ""); }
LONG RegDeleteKeyA(HKEY key, const char* subkey) {
  if (subkey == nullptr) return kBadParam;
  return name_call(key, kDeleteKey, subkey);
}
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_chars, DWORD*, char* key_class,
                   DWORD* class_chars, FILETIME* last_write) {
  return enum_key(key, index, name, name_chars, key_class, class_chars, last_write);
}
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_chars, DWORD*, DWORD* type, BYTE* data,
                   DWORD* size) {
  return enum_value(key, index, name, name_chars, type, data, size);
}
LONG RegQueryInfoKeyA(HKEY key, char* key_class, DWORD* class_chars, DWORD*, DWORD* subkeys,
                      DWORD* max_subkey_len, DWORD* max_class_len, DWORD* values, DWORD* max_value_name_len,
                      DWORD* max_value_len, DWORD* security_size, FILETIME* last_write) {
  return query_info(key, key_class, class_chars, subkeys, max_subkey_len, max_class_len, values,
                    max_value_name_len, max_value_len, security_size, last_write);
}
LONG RegGetKeySecurity(HKEY key, DWORD information, void* descriptor, DWORD* size) {
  if (size == nullptr) return kBadParam;
  std::string out;
  LONG rc = key_call(key, kGetSecurity, "", &out);
  if (rc != kOk) return rc;
  reader r(out.data(), out.size());
  std::string whole = r.str();
  std::vector<uint8_t> parts;
  // The server sends the whole descriptor; the parts asked for are picked out on this side.
  if (uint32_t bad = security_parts(whole.data(), information, &parts)) return LONG(bad);
  DWORD room = *size;
  *size = DWORD(parts.size());
  // Too little room is 122 here, not the 234 of the value and name calls, and asking for the size
  // with a null descriptor gives 122 as well.
  if (descriptor == nullptr || room < parts.size()) return kNoBuffer;
  std::memcpy(descriptor, parts.data(), parts.size());
  return kOk;
}
LONG RegSetKeySecurity(HKEY key, DWORD information, const void* descriptor) {
  std::vector<uint8_t> parts;
  if (descriptor == nullptr) return kBadParam;
  // Checked and cut down to the named parts before sending, so a descriptor that security_parts
  // turns down costs no request.
  if (uint32_t bad = security_parts(descriptor, information, &parts)) return LONG(bad);
  std::string more;
  put_u32(more, information);
  put_str(more, std::string(parts.begin(), parts.end()));
  std::string out;
  return key_call(key, kSetSecurity, more, &out);
}
LONG RegLoadKeyA(HKEY key, const char* subkey, const char* file) {
  if (subkey == nullptr || file == nullptr) return kBadParam;
  return hive_call(key, kLoad, subkey, file, true, nullptr);
}
LONG RegUnLoadKeyA(HKEY key, const char* subkey) {
  if (subkey == nullptr) return kBadParam;
  return hive_call(key, kUnload, subkey, "", false, nullptr);
}
LONG RegSaveKeyA(HKEY key, const char* file, const void*) {
  if (file == nullptr) return kBadParam;
  return hive_call(key, kSave, file, "", false, nullptr);
}
LONG RegRestoreKeyA(HKEY key, const char* file, DWORD flags) {
  if (file == nullptr) return kBadParam;
  uint32_t f = flags;
  return hive_call(key, kRestore, file, "", false, &f);
}
LONG RegConnectRegistryA(const char* machine, HKEY key, HKEY* result) {
  return connect_registry(machine ? machine : "", key, result);
}

// The wide forms differ from the narrow ones only in the text: names go through narrow, and value
// data is converted with wide = true.
LONG RegOpenKeyExW(HKEY key, const wchar_t* subkey, DWORD options, REGSAM, HKEY* result) {
  return open_or_create(key, narrow(subkey), false, "", options, result, nullptr);
}
LONG RegCreateKeyExW(HKEY key, const wchar_t* subkey, DWORD, const wchar_t* key_class, DWORD options,
                     REGSAM, const void*, HKEY* result, DWORD* disposition) {
  // Has to come before narrow, which would turn the null into an empty name and hide it.
  if (subkey == nullptr) return kBadParam;
  return open_or_create(key, narrow(subkey), true, narrow(key_class), options, result, disposition);
}
// *size counts bytes in this form too, while the name lengths of the enum calls count characters.
LONG RegQueryValueExW(HKEY key, const wchar_t* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  return query_value(key, narrow(name), type, data, size, true);
}
LONG RegSetValueExW(HKEY key, const wchar_t* name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  return set_value(key, narrow(name), type, data, size, true);
}
LONG RegDeleteValueW(HKEY key, const wchar_t* name) { return name_call(key, kDeleteValue, narrow(name)); }
LONG RegDeleteKeyW(HKEY key, const wchar_t* subkey) {
  if (subkey == nullptr) return kBadParam;
  return name_call(key, kDeleteKey, narrow(subkey));
}
LONG RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* name_chars, DWORD*, wchar_t* key_class,
                   DWORD* class_chars, FILETIME* last_write) {
  return enum_key(key, index, name, name_chars, key_class, class_chars, last_write);
}
LONG RegEnumValueW(HKEY key, DWORD index, wchar_t* name, DWORD* name_chars, DWORD*, DWORD* type,
                   BYTE* data, DWORD* size) {
  return enum_value(key, index, name, name_chars, type, data, size);
}
LONG RegQueryInfoKeyW(HKEY key, wchar_t* key_class, DWORD* class_chars, DWORD*, DWORD* subkeys,
                      DWORD* max_subkey_len, DWORD* max_class_len, DWORD* values, DWORD* max_value_name_len,
                      DWORD* max_value_len, DWORD* security_size, FILETIME* last_write) {
  return query_info(key, key_class, class_chars, subkeys, max_subkey_len, max_class_len, values,
                    max_value_name_len, max_value_len, security_size, last_write);
}
LONG RegLoadKeyW(HKEY key, const wchar_t* subkey, const wchar_t* file) {
  if (subkey == nullptr || file == nullptr) return kBadParam;
  return hive_call(key, kLoad, narrow(subkey), narrow(file), true, nullptr);
}
LONG RegUnLoadKeyW(HKEY key, const wchar_t* subkey) {
  if (subkey == nullptr) return kBadParam;
  return hive_call(key, kUnload, narrow(subkey), "", false, nullptr);
}
LONG RegSaveKeyW(HKEY key, const wchar_t* file, const void*) {
  if (file == nullptr) return kBadParam;
  return hive_call(key, kSave, narrow(file), "", false, nullptr);
}
LONG RegRestoreKeyW(HKEY key, const wchar_t* file, DWORD flags) {
  if (file == nullptr) return kBadParam;
  uint32_t f = flags;
  return hive_call(key, kRestore, narrow(file), "", false, &f);
}
LONG RegConnectRegistryW(const wchar_t* machine, HKEY key, HKEY* result) {
  // A null machine becomes the empty name, which connect_registry takes as this node.
  return connect_registry(narrow(machine), key, result);
}

}  // namespace qdwin

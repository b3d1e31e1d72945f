// The cluster library libmsclusapi: the 95 calls of qdwin/cluster.h as
// clients of a node's clussvc.  A call's road: the handle looked up (its
// kind checked) -> its arguments checked and framed (mscs/clus_wire.h) ->
// one request and its answer on the handle's connection -> the answer laid
// out in the caller's buffers.
//
// Invariants:
//   1. Every handle given out is in g_handles until its close; any other
//      value, or one of another kind, is bad (6) and never reaches a service.
//   2. OpenCluster makes a connection; the handles opened through a cluster
//      handle share it (their numbers are the service's on that connection)
//      and it ends when the last of them is closed.  A handle of another
//      connection passed as an argument is foreign (6).
//   3. A notification port has a connection of its own, so that a get that
//      waits on it never holds up the cluster's other calls; its close shuts
//      that connection down, which ends a waiting get with 6.
//   4. Names cross the wire as UTF-8; registry data and control buffers as
//      the caller's bytes.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mscs/clus_wire.h"
#include "qdwin/cluster.h"
#include "qdwin/node.h"
#include "qdwin/ntnoded_endpoint.h"

namespace qdwin {
namespace {

using namespace mscs::clus_wire;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// One socket to a clussvc, shared by the handles opened over it through shared_ptr. The destructor
// closes the descriptor when the last share drops, so no thread still holding a share can see the
// number reused for another file.
struct connection {
  // Held by call() from the send to the end of the answer. Requests carry no serial number, so
  // this lock is what pairs an answer with its request; calls from several threads on one
  // connection queue here.
  std::mutex lock;
  // Stays -1 when the connect failed; call() then turns connect_error into 5 or 1722.
  int fd = -1;
  // Handed to read_message on each call and kept between calls, so it belongs to the stream and
  // must be touched only under lock.
  std::string buffered;
  // Atomic because CloseClusterNotifyPort sets it without taking lock: a waiting get holds lock
  // for its whole wait, and a close that queued for it would wait just as long.
  std::atomic<bool> closed{false};
  // Kept after connecting for two uses: a new notification port dials the same node again from it,
  // and RegisterClusterNotify compares it to tell whether an object and a port belong to the same
  // node.
  std::string instance;  // the node's instance directory
  int connect_error = 0;  // errno of a failed connect
  ~connection() {
    if (fd >= 0) ::close(fd);
  }
};

// The library's own kinds, checked on this side. They are separate from the service's kinds
// (kGroup, kNode and so on), which go over the wire; callers of open_object and object_control
// pass one of each and must keep the two in step.
enum class hkind { cluster, node, group, resource, network, netinterface, cenum, key, port };

// What an opaque HCLUSTER, HGROUP, HKEY and the like points to. The public value is this object's
// address, so the public type proves nothing at run time and kind decides what a call may do with
// it.
struct handle {
  hkind kind;
  std::shared_ptr<connection> conn;
  uint32_t server = 0;  // the service's number (a port's number for a port)
  // Pairs of the item's type and its name in UTF-8. Filled once by open_enum and not changed
  // later, so an index keeps its meaning while the cluster changes.
  std::vector<std::pair<uint32_t, std::string>> items;  // an enumeration's snapshot
  // Holds an hkind as a number. It makes a group's enumeration given to ClusterNodeEnum a bad
  // handle, though both have the kind cenum.
  uint32_t enum_of = 0;                                 // the kind an enumeration is of
};

// The handle table, never destroyed (another thread may still be using a
// handle at exit).  It lives in the module's own storage rather than on the
// heap, so that a module loaded and freed again by a binder leaves nothing.
template <class T>
T& lasting() {
  // Both statics are set up once, on the first call, even if threads race for it. Only the pointer
  // is a static object with a value to keep; nothing registers T's destructor, so the object
  // outlives the exit handlers.
  alignas(T) static unsigned char room[sizeof(T)];
  static T* made = new (room) T;
  return *made;
}
std::mutex& g_lock = lasting<std::mutex>();
// Addresses of the open handles, guarded by g_lock. The lock covers membership only and is not
// held while a request runs.
std::set<const void*>& g_handles = lasting<std::set<const void*>>();

// Turns a caller's value into a handle of the kind asked for, or null. Membership is tested before
// the pointer is followed, so a stray or already closed value is compared as an address and not
// read.
handle* lookup(const void* p, hkind kind) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!p || !g_handles.count(p)) return nullptr;
  auto* h = static_cast<handle*>(const_cast<void*>(p));
  return h->kind == kind ? h : nullptr;
}

template <class T>
T give(handle* h) {
  // Publishes a finished handle: from here on other threads can find it, so the fields must be set
  // before this call. The table's entry stands for ownership until take() removes it.
  std::lock_guard<std::mutex> g(g_lock);
  g_handles.insert(h);
  return reinterpret_cast<T>(h);
}

// Takes a handle out of the table: null when it is not one of that kind.
std::unique_ptr<handle> take(const void* p, hkind kind) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!p || !g_handles.count(p)) return nullptr;
  auto* h = static_cast<handle*>(const_cast<void*>(p));
  // Tested before the erase, so closing a handle with the wrong function leaves it open and
  // usable.
  if (h->kind != kind) return nullptr;
  g_handles.erase(p);
  // Ownership passes to the caller. When the pointer goes, the handle's share of the connection
  // goes with it, which may close the socket.
  return std::unique_ptr<handle>(h);
}

// ---- text ------------------------------------------------------------------

std::string narrow(const wchar_t* w) {
  // Encodes one wchar_t as one code point, giving UTF-8. A null pointer gives an empty string, so
  // callers that must tell null from empty test for it themselves, as check_text does.
  std::string out;
  for (; w && *w; ++w) {
    auto c = uint32_t(*w);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // Two bytes: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Three bytes: U+20AC gives 0xE0 | 2 = E2, then 82, then 0x80 | 0x2C = AC.
      out += char(0xE0 | c >> 12);
      out += char(0x80 | (c >> 6 & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      // Four bytes: U+1F600 gives F0 9F 98 80. The mask 0x07 keeps the lead byte within its three
      // payload bits whatever the value of the character.
      out += char(0xF0 | (c >> 18 & 0x07));
      out += char(0x80 | (c >> 12 & 0x3F));
      out += char(0x80 | (c >> 6 & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The way back from narrow(), used on names the service answers. Malformed input is not reported:
// the result is whatever the bit arithmetic yields.
std::u32string widen(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto b = uint8_t(s[i]);
    // The lead byte tells how many bytes follow: below 0x80 none, then one, two or three.
    int more = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    // The mask drops the length marks of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // following bytes. For E2 82 AC, E2 & 0x0F = 2, and the loop makes 0x82 and then 0x20AC of it.
    uint32_t c = more == 0 ? b : b & (0x3F >> more);
    // The test against the size stops a sequence cut off at the end of the string from reading
    // past it; what was gathered so far still counts as a character.
    for (int k = 1; k <= more && i + size_t(k) < s.size(); ++k) c = c << 6 | (uint8_t(s[i + size_t(k)]) & 0x3F);
    i += size_t(more) + 1;
    out += char32_t(c);
  }
  return out;
}

// A name into the caller's buffer of *chars characters (with the
// terminator): 0, or 234 when it does not fit (nothing written but the
// length); *chars the name's length without the terminator either way.  A
// null buffer asks for the length only (0 when chars is null too).
uint32_t put_name(const std::string& utf8, LPWSTR buffer, LPDWORD chars) {
  std::u32string w = widen(utf8);
  // A buffer without a size cannot be bounded, so it is an error (87). With both null the caller
  // does not want the name, and that is success.
  if (chars == nullptr) return buffer ? uint32_t(ERROR_INVALID_PARAMETER) : 0u;
  // Strictly greater, to leave room for the terminator. A name of 5 characters needs *chars of at
  // least 6; with 5 the answer is 234 and *chars stays 5, so a caller sizing a buffer from it must
  // add one. A null buffer with a size also ends in 234.
  bool fits = buffer != nullptr && *chars > w.size();
  if (fits) {
    for (size_t i = 0; i < w.size(); ++i) buffer[i] = wchar_t(w[i]);
    buffer[w.size()] = 0;
  }
  *chars = DWORD(w.size());
  return fits ? 0u : uint32_t(ERROR_MORE_DATA);
}

// Narrows a required text and checks its length. The bound counts UTF-8 bytes and not characters,
// so a name of accented letters reaches it sooner. Null is refused, an empty text passes.
uint32_t check_text(LPCWSTR w, size_t bound, std::string* out) {
  if (w == nullptr) return ERROR_INVALID_PARAMETER;
  *out = narrow(w);
  return out->size() > bound ? uint32_t(ERROR_INVALID_PARAMETER) : 0u;
}

// ---- connections -----------------------------------------------------------

// The instance directory of the node a cluster name names: 0, or 53.
uint32_t node_instance(LPCWSTR cluster_name, std::string* instance) {
  // Null, an empty name and this node's own name mean the local instance; another name must be
  // found among the known hosts.
  std::string m = cluster_name ? narrow(cluster_name) : "";
  // The leading pair of backslashes is optional: \\NODE1 and NODE1 name the same node, and the two
  // backslashes alone mean the local one.
  if (m.rfind("\\\\", 0) == 0) m = m.substr(2);
  if (m.empty() || same_name(m, node_name())) {
    *instance = instance_dir();
    return instance->empty() ? uint32_t(ERROR_BAD_NETPATH) : 0u;
  }
  host_entry host;
  // The length is tested first, so an overlong name is refused without a search.
  if (m.size() > kMaxName || !find_host(m, &host)) return ERROR_BAD_NETPATH;
  *instance = host.instance;
  return 0;
}

// Does not report a failure itself. A failed connect returns a connection with fd -1 and its
// errno, and the first call() on it gives the error, so callers have one place to check.
std::shared_ptr<connection> connect_service(const std::string& instance, bool waits) {
  auto c = std::make_shared<connection>();
  c->instance = instance;
  const int fd = ntnoded_connect(instance + "/run/" + kSocketName, &c->connect_error);
  if (fd < 0) return c;
  // A service that stops answering fails the call after a bound; a port's
  // connection waits as long as its get asks (the service answers 258).
  timeval tv{waits ? 0 : 300, 0};
  // A zero timeval for SO_RCVTIMEO means no limit, which is what a port needs, since its get may
  // ask to wait longer than any fixed bound here.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  timeval stv{300, 0};
  // Sending is bounded for ports too: the request itself should leave at once, and only the answer
  // may take long.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stv, sizeof stv);
  c->fd = fd;
  return c;
}

// One request and its answer.  A service that cannot be reached or breaks
// off gives 1722 (5 when the file system refuses this user its socket) and
// the connection stays broken; a port closed meanwhile 6.
uint32_t call(connection& c, uint32_t op, const std::string& fields, std::string* out) {
  // Taken before closed is read, so a get that queued behind another on the same port sees a close
  // that happened while it waited.
  std::lock_guard<std::mutex> g(c.lock);
  if (c.closed) return ERROR_INVALID_HANDLE;
  // The connect failed earlier. The saved errno separates a refusal by the file system (5) from a
  // service that is not running (1722).
  if (c.fd < 0) return ntnoded_denied(c.connect_error) ? uint32_t(ERROR_ACCESS_DENIED) : uint32_t(RPC_S_SERVER_UNAVAILABLE);
  uint32_t status = 0;
  // Cleared before the exchange, so an answer is not mixed with what the caller's string held.
  out->clear();
  if (!ntnoded_send_all(c.fd, frame(op, fields)) || !read_message(c.fd, c.buffered, &status, out)) {
    // The shutdown in CloseClusterNotifyPort makes a blocked read fail just like a broken service.
    // The flag, looked at again here, tells the two apart: 6 for a closed port, 1722 for the rest.
    if (c.closed) return ERROR_INVALID_HANDLE;
    ::shutdown(c.fd, SHUT_RDWR);
    // The stream was shut down above and is not used again. After a timeout the late answer could
    // still arrive and be taken for the answer to the next request; now later calls on this
    // connection fail with 1722 as well.
    return RPC_S_SERVER_UNAVAILABLE;
  }
  // The service's own status, which may be an error with a body worth reading, such as 234 with
  // the size needed.
  return status;
}

// The last error set to rc; 0 tells success.
uint32_t done(uint32_t rc) {
  set_last_error(rc);
  return rc;
}

template <class T>
T fail_null(uint32_t rc) {
  set_last_error(rc);
  return nullptr;
}

// A request that answers one handle number, made a handle of kind on conn.
template <class T>
T new_handle(const std::shared_ptr<connection>& conn, hkind kind, uint32_t op, const std::string& fields) {
  // The last step of the calls that open or create one object. It sends the request, reads the
  // number and puts the new handle in the table, or sets the last error and returns null.
  std::string out;
  uint32_t rc = call(*conn, op, fields, &out);
  reader r(out.data(), out.size());
  uint32_t number = r.u32();
  // A good status with an answer too short to hold the number counts as a broken service. On a bad
  // status the number is meaningless and is dropped.
  if (rc == 0 && !r.ok()) rc = RPC_S_SERVER_UNAVAILABLE;
  if (rc != 0) return fail_null<T>(rc);
  // The new handle takes its own share of conn, so it keeps the connection up even after the
  // handle it was opened through is closed. When a fresh connection fails before this point,
  // nobody keeps a share and its socket closes.
  auto* h = new handle{kind, conn, number, {}, 0};
  // Clears an older error before the handle is given out, so that a caller who checks the last
  // error after success reads 0.
  set_last_error(0);
  return give<T>(h);
}

// Closes a handle of kind: the service's number first, unless the
// connection is already gone (it took the number with it).
BOOL close_handle(const void* p, hkind kind) {
  // Taken out of the table before the service is asked, so of two threads closing the same handle
  // one gets it and the other gets 6. The object is freed on return whatever the service answers.
  std::unique_ptr<handle> h = take(p, kind);
  if (!h) {
    set_last_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::string fields, out;
  put_u32(fields, h->server);
  uint32_t rc = call(*h->conn, kClose, fields, &out);
  // 1722 counts as success, because the service's numbers live as long as the connection. Other
  // errors are passed on with FALSE.
  if (rc != 0 && rc != RPC_S_SERVER_UNAVAILABLE) {
    set_last_error(rc);
    return FALSE;
  }
  set_last_error(0);
  return TRUE;
}

// A request on the handle's connection that answers nothing but a status.
uint32_t simple(handle* h, uint32_t op, const std::string& fields) {
  // The answer's body is read off the stream but dropped; only the status counts.
  std::string out;
  return done(call(*h->conn, op, fields, &out));
}

// The service's number of an optional node handle of h's connection: 0 for
// none, false for one that is not such a handle.
bool node_number(handle* h, HNODE node, uint32_t* number) {
  *number = 0;
  // No node is a valid answer here, with number 0. Callers that must have a node test for null
  // before calling.
  if (node == nullptr) return true;
  handle* n = lookup(node, hkind::node);
  // Compares the connections and not just the kinds: a number has its meaning on the connection
  // that issued it, and number 3 of another cluster handle would name some other object here.
  if (!n || n->conn != h->conn) return false;
  *number = n->server;
  return true;
}

// ---- opening objects -------------------------------------------------------

template <class T>
T open_object(HCLUSTER cluster, LPCWSTR name, uint32_t kind, hkind hk) {
  // The common body of the OpenCluster... calls for named objects. kind goes to the service and hk
  // marks the local handle, so the two must name the same sort of object; the new handle shares
  // the cluster's connection.
  handle* c = lookup(cluster, hkind::cluster);
  if (!c) return fail_null<T>(ERROR_INVALID_HANDLE);
  std::string n;
  if (uint32_t rc = check_text(name, kMaxName, &n)) return fail_null<T>(rc);
  std::string fields;
  put_u32(fields, kind);
  put_str(fields, n);
  return new_handle<T>(c->conn, hk, kOpenObject, fields);
}

// ---- enumerations ----------------------------------------------------------

template <class T>
T open_enum(const void* object, hkind hk, DWORD type) {
  // Fetches the whole list in one request and keeps it in the handle. Later reads and the close
  // are local, so they work even if the service has gone meanwhile.
  handle* h = lookup(object, hk);
  if (!h) return fail_null<T>(ERROR_INVALID_HANDLE);
  std::string fields, out;
  put_u32(fields, h->server);
  put_u32(fields, type);
  uint32_t rc = call(*h->conn, kEnum, fields, &out);
  // Made before the status is known, so the failure path below must delete it. Its number is 0
  // because the service holds nothing for an enumeration.
  auto* e = new handle{hkind::cenum, h->conn, 0, {}, uint32_t(hk)};
  reader r(out.data(), out.size());
  uint32_t n = rc == 0 ? r.u32() : 0;
  // The count comes from the answer, so it is not trusted alone: the loop also stops when the
  // reader runs out of bytes and at kMaxList items.
  for (uint32_t i = 0; rc == 0 && r.ok() && i < n && i < kMaxList; ++i) {
    // Read in a statement of its own. As two arguments of emplace_back, the reads could happen in
    // either order, and the wire has the type first.
    uint32_t t = r.u32();
    e->items.emplace_back(t, r.str());
  }
  if (rc == 0 && !r.ok()) rc = RPC_S_SERVER_UNAVAILABLE;
  if (rc != 0) {
    delete e;
    return fail_null<T>(rc);
  }
  set_last_error(0);
  return give<T>(e);
}

handle* enum_handle(const void* p, hkind of) {
  handle* e = lookup(p, hkind::cenum);
  return e && e->enum_of == uint32_t(of) ? e : nullptr;
}

DWORD enum_item(const void* p, hkind of, DWORD index, LPDWORD type, LPWSTR name, LPDWORD chars) {
  handle* e = enum_handle(p, of);
  if (!e) return done(ERROR_INVALID_HANDLE);
  // An index at or past the end gives 259, which is how a caller counting up from 0 learns to
  // stop. An empty list gives it for index 0.
  if (index >= e->items.size()) return done(ERROR_NO_MORE_ITEMS);
  // Written before the name is tried, so the type is right even when the name does not fit and the
  // call returns 234.
  if (type) *type = e->items[index].first;
  return done(put_name(e->items[index].second, name, chars));
}

DWORD close_enum(const void* p, hkind of) {
  // take() checks only that it is an enumeration; this check makes sure it is one of the right
  // object before it is removed.
  if (!enum_handle(p, of)) return done(ERROR_INVALID_HANDLE);
  // The returned owner is dropped at once, which frees the snapshot and its share of the
  // connection.
  take(p, hkind::cenum);
  return done(0);
}

// ---- states, actions, controls, keys ---------------------------------------

struct state_answer {
  // One state request's result. state is -1 unless rc is 0, and the owner and group names are in
  // UTF-8. The callers decide which of them to hand on.
  uint32_t rc = 0;
  int32_t state = -1;
  std::string owner, group;
};

// Asks for the state of an object of kind hk and sets the last error, so callers that need just
// the state can cast it and return. The answer has the same three fields for each kind.
state_answer get_state(const void* p, hkind hk) {
  state_answer a;
  handle* h = lookup(p, hk);
  if (!h) {
    a.rc = done(ERROR_INVALID_HANDLE);
    return a;
  }
  std::string fields, out;
  put_u32(fields, h->server);
  a.rc = call(*h->conn, kGetState, fields, &out);
  reader r(out.data(), out.size());
  if (a.rc == 0) {
    a.state = int32_t(r.u32());
    a.owner = r.str();
    a.group = r.str();
    if (!r.ok()) a.rc = RPC_S_SERVER_UNAVAILABLE;
  }
  // Resets a state that was already read when the strings after it turned out to be cut off, so a
  // failure does not carry a plausible state.
  if (a.rc != 0) a.state = -1;
  set_last_error(a.rc);
  return a;
}

// Sends an action on an object, with an optional node (0 when null). The lookup's result is tested
// first because node_number reads h.
DWORD act(const void* p, hkind hk, uint32_t action, HNODE node) {
  handle* h = lookup(p, hk);
  uint32_t n = 0;
  if (!h || !node_number(h, node, &n)) return done(ERROR_INVALID_HANDLE);
  std::string fields;
  put_u32(fields, h->server);
  put_u32(fields, action);
  put_u32(fields, n);
  return simple(h, kAction, fields);
}

// Renames an object. The name is checked before anything is sent, and the handle stays valid,
// since it goes by number.
DWORD set_name(const void* p, hkind hk, LPCWSTR name) {
  handle* h = lookup(p, hk);
  if (!h) return done(ERROR_INVALID_HANDLE);
  std::string n;
  if (uint32_t rc = check_text(name, kMaxName, &n)) return done(rc);
  std::string fields;
  put_u32(fields, h->server);
  put_str(fields, n);
  return simple(h, kSetName, fields);
}

// The shared body of the control calls. An object is named by number with an empty type_name, a
// resource type by its name with number 0.
DWORD control(handle* h, uint32_t kind, uint32_t number, const std::string& type_name, HNODE node,
              DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
              LPDWORD bytes_returned) {
  uint32_t n = 0;
  if (!node_number(h, node, &n)) return done(ERROR_INVALID_HANDLE);
  // A null buffer is accepted only with size 0. Input above kMaxData is refused, while a large
  // output size is merely capped below.
  if ((in == nullptr && in_size != 0) || in_size > kMaxData || (out == nullptr && out_size != 0))
    return done(ERROR_INVALID_PARAMETER);
  std::string fields, answer;
  put_u32(fields, kind);
  put_u32(fields, number);
  put_str(fields, type_name);
  put_u32(fields, code);
  put_str(fields, std::string(static_cast<const char*>(in), in_size));
  // The room told to the service is the lesser of the caller's and kMaxData, so asking with a huge
  // buffer is no error.
  put_u32(fields, std::min<DWORD>(out_size, DWORD(kMaxData)));
  uint32_t rc = call(*h->conn, kControl, fields, &answer);
  reader r(answer.data(), answer.size());
  // Both statuses carry the byte count, but 234 brings no data. With out_size 100 and 240 bytes to
  // give, the call returns 234, *bytes_returned is 240 and out is untouched. On other statuses
  // neither is written.
  if (rc == 0 || rc == ERROR_MORE_DATA) {
    uint32_t bytes = r.u32();
    std::string data = rc == 0 ? r.str() : std::string();
    // Tested against the caller's size before the copy, so an answer longer than the room asked
    // for cannot run over the buffer.
    if (!r.ok() || data.size() > out_size) return done(RPC_S_SERVER_UNAVAILABLE);
    if (!data.empty()) std::memcpy(out, data.data(), data.size());
    if (bytes_returned) *bytes_returned = bytes;
  }
  return done(rc);
}

template <class K>
DWORD object_control(K object, hkind hk, uint32_t kind, HNODE node, DWORD code, LPVOID in,
                     DWORD in_size, LPVOID out, DWORD out_size, LPDWORD bytes_returned) {
  // Looks up the object and hands its number to control(). kind is the service's word for the same
  // sort of object as hk.
  handle* h = lookup(object, hk);
  if (!h) return done(ERROR_INVALID_HANDLE);
  return control(h, kind, h->server, "", node, code, in, in_size, out, out_size, bytes_returned);
}

// Opens the registry key of an object (by number) or of a resource type (by name, number 0). The
// key is an ordinary handle with its own share of the connection.
HKEY get_key(handle* h, uint32_t number, const std::string& type_name, REGSAM sam) {
  std::string fields;
  put_u32(fields, number);
  put_str(fields, type_name);
  put_u32(fields, sam);
  return new_handle<HKEY>(h->conn, hkind::key, kGetKey, fields);
}

HKEY object_key(const void* p, hkind hk, REGSAM sam) {
  handle* h = lookup(p, hk);
  if (!h) return fail_null<HKEY>(ERROR_INVALID_HANDLE);
  return get_key(h, h->server, "", sam);
}

handle* key_handle(HKEY key) { return lookup(key, hkind::key); }

// A key request's common start: the key's number and a checked subkey or
// value name.  0, or the error.
uint32_t key_start(HKEY key, LPCWSTR text, size_t bound, handle** h, std::string* fields) {
  *h = key_handle(key);
  // The handle comes first, so a bad key gives 6 even when other arguments are bad too. The
  // functions below test their own arguments after this returns 0, and then append their fields
  // behind the ones added here.
  if (!*h) return ERROR_INVALID_HANDLE;
  put_u32(*fields, (*h)->server);
  // A bound of 0 means the request has no text at all, which differs from an empty text: no string
  // is framed.
  if (bound == 0) return 0;
  // Null is framed as an empty string. Functions for which a null subkey is an error must test for
  // it themselves.
  std::string t = text ? narrow(text) : "";
  if (t.size() > bound) return ERROR_INVALID_PARAMETER;
  put_str(*fields, t);
  return 0;
}

}  // namespace
}  // namespace qdwin

using namespace qdwin;

extern "C" {

// ---- the cluster -----------------------------------------------------------

HCLUSTER OpenCluster(LPCWSTR cluster_name) {
  std::string instance;
  if (uint32_t rc = node_instance(cluster_name, &instance)) return fail_null<HCLUSTER>(rc);
  // Each OpenCluster dials a connection of its own. A failed connect is noticed by the request
  // inside new_handle, which sets the last error and returns null.
  return new_handle<HCLUSTER>(connect_service(instance, false), hkind::cluster, kOpenCluster, "");
}

BOOL CloseCluster(HCLUSTER cluster) { return close_handle(cluster, hkind::cluster); }

DWORD GetClusterInformation(HCLUSTER cluster, LPWSTR name, LPDWORD name_chars,
                            LPCLUSTERVERSIONINFO info) {
  handle* c = lookup(cluster, hkind::cluster);
  if (!c) return done(ERROR_INVALID_HANDLE);
  // Checked before the request, since the structure is later written in full; a smaller one from
  // the caller would be overrun.
  if (info && info->dwVersionInfoSize < sizeof(CLUSTERVERSIONINFO)) return done(ERROR_INVALID_PARAMETER);
  std::string out;
  uint32_t rc = call(*c->conn, kGetInformation, "", &out);
  if (rc != 0) return done(rc);
  reader r(out.data(), out.size());
  std::string cname = r.str();
  // The declarators of one declaration are evaluated left to right, so the three reads follow the
  // order on the wire. The same holds for the vendor and csd strings.
  uint32_t major = r.u32(), minor = r.u32(), build = r.u32();
  std::string vendor = r.str(), csd = r.str();
  if (!r.ok()) return done(RPC_S_SERVER_UNAVAILABLE);
  if (info) {
    *info = CLUSTERVERSIONINFO{};
    info->dwVersionInfoSize = sizeof(CLUSTERVERSIONINFO);
    info->MajorVersion = WORD(major);
    info->MinorVersion = WORD(minor);
    info->BuildNumber = WORD(build);
    std::u32string v = widen(vendor), s = widen(csd);
    // Copies at most CLUSTER_VERSION_TEXT - 1 characters; longer text is cut. The clearing above
    // has already put the terminator behind it.
    for (size_t i = 0; i < v.size() && i + 1 < CLUSTER_VERSION_TEXT; ++i) info->szVendorId[i] = char16_t(v[i]);
    for (size_t i = 0; i < s.size() && i + 1 < CLUSTER_VERSION_TEXT; ++i) info->szCSDVersion[i] = char16_t(s[i]);
  }
  // Comes last, so info is filled even when the name does not fit and the call returns 234.
  return done(put_name(cname, name, name_chars));
}

DWORD SetClusterName(HCLUSTER cluster, LPCWSTR name) {
  handle* c = lookup(cluster, hkind::cluster);
  if (!c) return done(ERROR_INVALID_HANDLE);
  std::string n;
  if (uint32_t rc = check_text(name, kMaxName, &n)) return done(rc);
  // No object number goes with the name: the connection itself tells the service which cluster is
  // meant.
  std::string fields;
  put_str(fields, n);
  return simple(c, kSetClusterName, fields);
}

DWORD GetClusterQuorumResource(HCLUSTER cluster, LPWSTR resource_name, LPDWORD resource_chars,
                               LPWSTR device_name, LPDWORD device_chars, LPDWORD max_log_size) {
  handle* c = lookup(cluster, hkind::cluster);
  if (!c) return done(ERROR_INVALID_HANDLE);
  std::string out;
  uint32_t rc = call(*c->conn, kGetQuorum, "", &out);
  if (rc != 0) return done(rc);
  reader r(out.data(), out.size());
  std::string res = r.str(), path = r.str();
  uint32_t size = r.u32();
  if (!r.ok()) return done(RPC_S_SERVER_UNAVAILABLE);
  // Written before the names are tried, so it is valid even with a 234 from one of them.
  if (max_log_size) *max_log_size = size;
  // Both names are tried before either error is returned, so a caller with two small buffers
  // learns both lengths from one call. The first error wins.
  uint32_t a = put_name(res, resource_name, resource_chars);
  uint32_t b = put_name(path, device_name, device_chars);
  return done(a ? a : b);
}

#ifndef QD_CLUSAPI_WITHOUT_QUORUM_SET
DWORD SetClusterQuorumResource(HRESOURCE resource, LPCWSTR device_name, DWORD max_log_size) {
  handle* h = lookup(resource, hkind::resource);
  if (!h) return done(ERROR_INVALID_HANDLE);
  std::string path;
  // An empty path passes here, a null one does not.
  if (uint32_t rc = check_text(device_name, kMaxPath, &path)) return done(rc);
  std::string fields;
  put_u32(fields, h->server);
  put_str(fields, path);
  put_u32(fields, max_log_size);
  // Sent on the resource's connection, where its number is valid; no cluster handle is needed.
  return simple(h, kSetQuorum, fields);
}
#endif

DWORD SetClusterNetworkPriorityOrder(HCLUSTER cluster, DWORD count, HNETWORK* networks) {
  handle* c = lookup(cluster, hkind::cluster);
  if (!c) return done(ERROR_INVALID_HANDLE);
  if (count > kMaxList || (count && !networks)) return done(ERROR_INVALID_PARAMETER);
  std::string fields;
  put_u32(fields, count);
  // The array's order is kept on the wire. A bad or foreign handle anywhere in it ends the call
  // before anything is sent, so the order is changed as a whole or not touched.
  for (DWORD i = 0; i < count; ++i) {
    handle* n = lookup(networks[i], hkind::network);
    if (!n || n->conn != c->conn) return done(ERROR_INVALID_HANDLE);
    put_u32(fields, n->server);
  }
  return simple(c, kSetNetworkPriority, fields);
}

// ---- enumerations ----------------------------------------------------------

HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type) {
  // The kind given here is stored in the enumeration, so the matching read and close calls must
  // pass the same one. This holds for each of the trios below.
  return open_enum<HCLUSENUM>(cluster, hkind::cluster, type);
}
DWORD ClusterEnum(HCLUSENUM e, DWORD index, LPDWORD type, LPWSTR name, LPDWORD name_chars) {
  return enum_item(e, hkind::cluster, index, type, name, name_chars);
}
DWORD ClusterCloseEnum(HCLUSENUM e) { return close_enum(e, hkind::cluster); }

HGROUPENUM ClusterGroupOpenEnum(HGROUP group, DWORD type) {
  return open_enum<HGROUPENUM>(group, hkind::group, type);
}
DWORD ClusterGroupEnum(HGROUPENUM e, DWORD index, LPDWORD type, LPWSTR name, LPDWORD name_chars) {
  return enum_item(e, hkind::group, index, type, name, name_chars);
}
DWORD ClusterGroupCloseEnum(HGROUPENUM e) { return close_enum(e, hkind::group); }

HRESENUM ClusterResourceOpenEnum(HRESOURCE resource, DWORD type) {
  return open_enum<HRESENUM>(resource, hkind::resource, type);
}
DWORD ClusterResourceEnum(HRESENUM e, DWORD index, LPDWORD type, LPWSTR name, LPDWORD name_chars) {
  return enum_item(e, hkind::resource, index, type, name, name_chars);
}
DWORD ClusterResourceCloseEnum(HRESENUM e) { return close_enum(e, hkind::resource); }

HNETWORKENUM ClusterNetworkOpenEnum(HNETWORK network, DWORD type) {
  return open_enum<HNETWORKENUM>(network, hkind::network, type);
}
DWORD ClusterNetworkEnum(HNETWORKENUM e, DWORD index, LPDWORD type, LPWSTR name,
                         LPDWORD name_chars) {
  return enum_item(e, hkind::network, index, type, name, name_chars);
}
DWORD ClusterNetworkCloseEnum(HNETWORKENUM e) { return close_enum(e, hkind::network); }

HNODEENUM ClusterNodeOpenEnum(HNODE node, DWORD type) {
  return open_enum<HNODEENUM>(node, hkind::node, type);
}
DWORD ClusterNodeEnum(HNODEENUM e, DWORD index, LPDWORD type, LPWSTR name, LPDWORD name_chars) {
  return enum_item(e, hkind::node, index, type, name, name_chars);
}
DWORD ClusterNodeCloseEnum(HNODEENUM e) { return close_enum(e, hkind::node); }

// ---- objects ---------------------------------------------------------------

HGROUP OpenClusterGroup(HCLUSTER cluster, LPCWSTR name) {
  // The wire kind and the local kind stand side by side in these calls; a mismatch would give a
  // handle that the group functions accept but whose number names something else.
  return open_object<HGROUP>(cluster, name, kGroup, hkind::group);
}
HRESOURCE OpenClusterResource(HCLUSTER cluster, LPCWSTR name) {
  return open_object<HRESOURCE>(cluster, name, kResource, hkind::resource);
}
HNODE OpenClusterNode(HCLUSTER cluster, LPCWSTR name) {
  return open_object<HNODE>(cluster, name, kNode, hkind::node);
}
HNETWORK OpenClusterNetwork(HCLUSTER cluster, LPCWSTR name) {
  return open_object<HNETWORK>(cluster, name, kNetwork, hkind::network);
}
HNETINTERFACE OpenClusterNetInterface(HCLUSTER cluster, LPCWSTR name) {
  return open_object<HNETINTERFACE>(cluster, name, kNetInterface, hkind::netinterface);
}

BOOL CloseClusterGroup(HGROUP group) { return close_handle(group, hkind::group); }
BOOL CloseClusterResource(HRESOURCE resource) { return close_handle(resource, hkind::resource); }
BOOL CloseClusterNode(HNODE node) { return close_handle(node, hkind::node); }
BOOL CloseClusterNetwork(HNETWORK network) { return close_handle(network, hkind::network); }
BOOL CloseClusterNetInterface(HNETINTERFACE netinterface) {
  return close_handle(netinterface, hkind::netinterface);
}

HGROUP CreateClusterGroup(HCLUSTER cluster, LPCWSTR name) {
  handle* c = lookup(cluster, hkind::cluster);
  if (!c) return fail_null<HGROUP>(ERROR_INVALID_HANDLE);
  std::string n;
  if (uint32_t rc = check_text(name, kMaxName, &n)) return fail_null<HGROUP>(rc);
  std::string fields;
  put_str(fields, n);
  // The service answers the new group's number, so creating also opens it, and the caller must
  // close the handle like one from OpenClusterGroup.
  return new_handle<HGROUP>(c->conn, hkind::group, kCreateGroup, fields);
}

HRESOURCE CreateClusterResource(HGROUP group, LPCWSTR name, LPCWSTR type, DWORD flags) {
  handle* g = lookup(group, hkind::group);
  if (!g) return fail_null<HRESOURCE>(ERROR_INVALID_HANDLE);
  std::string n, t;
  uint32_t rc = check_text(name, kMaxName, &n);
  // The checks are chained, so the first text that fails decides the error and nothing is sent.
  if (rc == 0) rc = check_text(type, kMaxName, &t);
  if (rc != 0) return fail_null<HRESOURCE>(rc);
  std::string fields;
  put_u32(fields, g->server);
  put_str(fields, n);
  put_str(fields, t);
  put_u32(fields, flags);
  // The resource's handle lives on the group's connection, which is what later lets it be combined
  // with that group and its nodes.
  return new_handle<HRESOURCE>(g->conn, hkind::resource, kCreateResource, fields);
}

DWORD CreateClusterResourceType(HCLUSTER cluster, LPCWSTR name, LPCWSTR display_name,
                                LPCWSTR dll_name, DWORD looks_alive_ms, DWORD is_alive_ms) {
  handle* c = lookup(cluster, hkind::cluster);
  if (!c) return done(ERROR_INVALID_HANDLE);
  std::string n, d, l;
  uint32_t rc = check_text(name, kMaxName, &n);
  if (rc == 0) rc = check_text(display_name, kMaxName, &d);
  // The library's name may be a path and so gets the larger kMaxPath bound. The two intervals are
  // passed on as they are, for the service to judge.
  if (rc == 0) rc = check_text(dll_name, kMaxPath, &l);
  if (rc != 0) return done(rc);
  std::string fields;
  put_str(fields, n);
  put_str(fields, d);
  put_str(fields, l);
  put_u32(fields, looks_alive_ms);
  put_u32(fields, is_alive_ms);
  return simple(c, kCreateResourceType, fields);
}

DWORD DeleteClusterResourceType(HCLUSTER cluster, LPCWSTR name) {
  handle* c = lookup(cluster, hkind::cluster);
  if (!c) return done(ERROR_INVALID_HANDLE);
  std::string n;
  if (uint32_t rc = check_text(name, kMaxName, &n)) return done(rc);
  std::string fields;
  put_str(fields, n);
  return simple(c, kDeleteResourceType, fields);
}

DWORD DeleteClusterGroup(HGROUP group) {
  handle* h = lookup(group, hkind::group);
  if (!h) return done(ERROR_INVALID_HANDLE);
  std::string fields;
  put_u32(fields, h->server);
  // Deletes the object but not the handle: it stays in the table until CloseClusterGroup.
  // DeleteClusterResource works the same way.
  return simple(h, kDelete, fields);
}

DWORD DeleteClusterResource(HRESOURCE resource) {
  handle* h = lookup(resource, hkind::resource);
  if (!h) return done(ERROR_INVALID_HANDLE);
  std::string fields;
  put_u32(fields, h->server);
  return simple(h, kDelete, fields);
}

DWORD SetClusterGroupName(HGROUP group, LPCWSTR name) { return set_name(group, hkind::group, name); }
DWORD SetClusterResourceName(HRESOURCE resource, LPCWSTR name) {
  return set_name(resource, hkind::resource, name);
}
DWORD SetClusterNetworkName(HNETWORK network, LPCWSTR name) {
  return set_name(network, hkind::network, name);
}

DWORD SetClusterGroupNodeList(HGROUP group, DWORD count, HNODE* nodes) {
  handle* g = lookup(group, hkind::group);
  if (!g) return done(ERROR_INVALID_HANDLE);
  if (count > kMaxList || (count && !nodes)) return done(ERROR_INVALID_PARAMETER);
  std::string fields;
  put_u32(fields, g->server);
  put_u32(fields, count);
  for (DWORD i = 0; i < count; ++i) {
    uint32_t n = 0;
    // Null is refused here, because node_number would accept it as no node and put a 0 into the
    // list.
    if (!nodes[i] || !node_number(g, nodes[i], &n)) return done(ERROR_INVALID_HANDLE);
    put_u32(fields, n);
  }
  return simple(g, kSetGroupNodeList, fields);
}

DWORD ChangeClusterResourceGroup(HRESOURCE resource, HGROUP group) {
  handle* r = lookup(resource, hkind::resource);
  handle* g = lookup(group, hkind::group);
  // Both numbers go out on one connection, so a resource and a group opened through separate
  // OpenCluster calls cannot be combined, even for the same cluster.
  if (!r || !g || r->conn != g->conn) return done(ERROR_INVALID_HANDLE);
  std::string fields;
  put_u32(fields, r->server);
  put_u32(fields, g->server);
  return simple(r, kChangeGroup, fields);
}

// Adds (1) or removes (0) a node for a resource. The node is required here, unlike in act().
static DWORD resource_node(HRESOURCE resource, HNODE node, uint32_t add) {
  handle* r = lookup(resource, hkind::resource);
  uint32_t n = 0;
  if (!r || !node || !node_number(r, node, &n)) return done(ERROR_INVALID_HANDLE);
  std::string fields;
  put_u32(fields, r->server);
  put_u32(fields, n);
  put_u32(fields, add);
  return simple(r, kResourceNode, fields);
}
DWORD AddClusterResourceNode(HRESOURCE resource, HNODE node) { return resource_node(resource, node, 1); }
DWORD RemoveClusterResourceNode(HRESOURCE resource, HNODE node) {
  return resource_node(resource, node, 0);
}

// The one request behind three calls: how is 1 to add, 0 to remove and 2 to ask whether the
// dependency would be allowed. It leaves the last error alone, so each caller has to set it.
static uint32_t dependency(HRESOURCE resource, HRESOURCE other, uint32_t how, std::string* out) {
  handle* r = lookup(resource, hkind::resource);
  handle* o = lookup(other, hkind::resource);
  if (!r || !o || r->conn != o->conn) return ERROR_INVALID_HANDLE;
  std::string fields;
  put_u32(fields, r->server);
  put_u32(fields, o->server);
  put_u32(fields, how);
  return call(*r->conn, kDependency, fields, out);
}
DWORD AddClusterResourceDependency(HRESOURCE resource, HRESOURCE depends_on) {
  std::string out;
  return done(dependency(resource, depends_on, 1, &out));
}
DWORD RemoveClusterResourceDependency(HRESOURCE resource, HRESOURCE depends_on) {
  std::string out;
  return done(dependency(resource, depends_on, 0, &out));
}
BOOL CanResourceBeDependent(HRESOURCE resource, HRESOURCE dependent) {
  std::string out;
  uint32_t rc = dependency(resource, dependent, 2, &out);
  reader r(out.data(), out.size());
  // An answer has a body only for the question, so the other two callers ignore out.
  uint32_t can = rc == 0 ? r.u32() : 0;
  if (rc == 0 && !r.ok()) rc = RPC_S_SERVER_UNAVAILABLE;
  set_last_error(rc);
  // FALSE has two meanings, told apart by the last error: 0 when the service said no, something
  // else when it could not be asked.
  return rc == 0 && can ? TRUE : FALSE;
}

// ---- states and actions ----------------------------------------------------

CLUSTER_NODE_STATE GetClusterNodeState(HNODE node) {
  // On failure the -1 from get_state comes through the cast as the unknown state, with the reason
  // already in the last error. The next two work alike.
  return CLUSTER_NODE_STATE(get_state(node, hkind::node).state);
}
CLUSTER_NETWORK_STATE GetClusterNetworkState(HNETWORK network) {
  return CLUSTER_NETWORK_STATE(get_state(network, hkind::network).state);
}
CLUSTER_NETINTERFACE_STATE GetClusterNetInterfaceState(HNETINTERFACE netinterface) {
  return CLUSTER_NETINTERFACE_STATE(get_state(netinterface, hkind::netinterface).state);
}

CLUSTER_GROUP_STATE GetClusterGroupState(HGROUP group, LPWSTR node_name, LPDWORD node_chars) {
  state_answer a = get_state(group, hkind::group);
  if (a.rc != 0) return ClusterGroupStateUnknown;
  // A name that does not fit hides the state as well: the caller gets Unknown with 234 and must
  // repeat the call with a larger buffer, or with both name arguments null to skip it.
  if (uint32_t rc = put_name(a.owner, node_name, node_chars)) {
    set_last_error(rc);
    return ClusterGroupStateUnknown;
  }
  set_last_error(0);
  return CLUSTER_GROUP_STATE(a.state);
}

CLUSTER_RESOURCE_STATE GetClusterResourceState(HRESOURCE resource, LPWSTR node_name,
                                               LPDWORD node_chars, LPWSTR group_name,
                                               LPDWORD group_chars) {
  state_answer a = get_state(resource, hkind::resource);
  if (a.rc != 0) return ClusterResourceStateUnknown;
  uint32_t rc = put_name(a.owner, node_name, node_chars);
  uint32_t rc2 = put_name(a.group, group_name, group_chars);
  // Looked at after both names were tried, so both lengths are set for the next attempt.
  if (rc || rc2) {
    set_last_error(rc ? rc : rc2);
    return ClusterResourceStateUnknown;
  }
  set_last_error(0);
  return CLUSTER_RESOURCE_STATE(a.state);
}

DWORD OnlineClusterGroup(HGROUP group, HNODE destination) {
  // A null destination goes out as node number 0, leaving the choice to the service; the calls
  // below without a node do the same.
  return act(group, hkind::group, kOnline, destination);
}
DWORD OfflineClusterGroup(HGROUP group) { return act(group, hkind::group, kOffline, nullptr); }
DWORD MoveClusterGroup(HGROUP group, HNODE destination) {
  return act(group, hkind::group, kMove, destination);
}
DWORD OnlineClusterResource(HRESOURCE resource) {
  return act(resource, hkind::resource, kOnline, nullptr);
}
DWORD OfflineClusterResource(HRESOURCE resource) {
  return act(resource, hkind::resource, kOffline, nullptr);
}
DWORD FailClusterResource(HRESOURCE resource) { return act(resource, hkind::resource, kFail, nullptr); }
DWORD PauseClusterNode(HNODE node) { return act(node, hkind::node, kPause, nullptr); }
DWORD ResumeClusterNode(HNODE node) { return act(node, hkind::node, kResume, nullptr); }
DWORD EvictClusterNode(HNODE node) { return act(node, hkind::node, kEvict, nullptr); }

// ---- identifiers and names -------------------------------------------------

static DWORD get_id(const void* p, hkind hk, LPWSTR id, LPDWORD id_chars) {
  // Asks for an object's identifier by number and lays it out as text. GetClusterNodeId and
  // GetClusterNetworkId differ only in the kind.
  handle* h = lookup(p, hk);
  if (!h) return done(ERROR_INVALID_HANDLE);
  std::string fields, out;
  put_u32(fields, h->server);
  uint32_t rc = call(*h->conn, kGetId, fields, &out);
  if (rc != 0) return done(rc);
  reader r(out.data(), out.size());
  std::string text = r.str();
  if (!r.ok()) return done(RPC_S_SERVER_UNAVAILABLE);
  return done(put_name(text, id, id_chars));
}
DWORD GetClusterNodeId(HNODE node, LPWSTR id, LPDWORD id_chars) {
  if (node == nullptr) {
    // The local node's: through a cluster of this node.
    HCLUSTER c = OpenCluster(nullptr);
    if (!c) return get_last_error();
    // The node's name is widened and copied character by character, since OpenClusterNode takes
    // wide text.
    std::u32string own_name = widen(node_name());
    std::wstring w(own_name.begin(), own_name.end());
    HNODE own = OpenClusterNode(c, w.c_str());
    // Calls itself with a real handle, so it goes no deeper than this. The error is saved before
    // the closes below, which set the last error to 0 when they succeed.
    DWORD rc = own ? GetClusterNodeId(own, id, id_chars) : get_last_error();
    if (own) CloseClusterNode(own);
    CloseCluster(c);
    // Puts back the saved result as the last error after the closes changed it.
    return done(rc);
  }
  return get_id(node, hkind::node, id, id_chars);
}
DWORD GetClusterNetworkId(HNETWORK network, LPWSTR id, LPDWORD id_chars) {
  return get_id(network, hkind::network, id, id_chars);
}

BOOL GetClusterResourceNetworkName(HRESOURCE resource, LPWSTR buffer, LPDWORD chars) {
  handle* h = lookup(resource, hkind::resource);
  if (!h) {
    set_last_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::string fields, out;
  put_u32(fields, h->server);
  uint32_t rc = call(*h->conn, kGetNetworkName, fields, &out);
  reader r(out.data(), out.size());
  std::string text = rc == 0 ? r.str() : std::string();
  if (rc == 0 && !r.ok()) rc = RPC_S_SERVER_UNAVAILABLE;
  // Reuses rc for the layout's result, so a name that does not fit gives FALSE with 234 and the
  // length in *chars.
  if (rc == 0) rc = put_name(text, buffer, chars);
  set_last_error(rc);
  return rc == 0 ? TRUE : FALSE;
}

DWORD GetClusterNetInterface(HCLUSTER cluster, LPCWSTR node_name, LPCWSTR network_name,
                             LPWSTR interface_name, LPDWORD interface_chars) {
  handle* c = lookup(cluster, hkind::cluster);
  if (!c) return done(ERROR_INVALID_HANDLE);
  std::string node, net;
  // Node and network are given by name and not by handle, so there is no foreign connection to
  // check. Both are required.
  uint32_t rc = check_text(node_name, kMaxName, &node);
  if (rc == 0) rc = check_text(network_name, kMaxName, &net);
  if (rc != 0) return done(rc);
  std::string fields, out;
  put_str(fields, node);
  put_str(fields, net);
  rc = call(*c->conn, kGetNetInterface, fields, &out);
  if (rc != 0) return done(rc);
  reader r(out.data(), out.size());
  std::string text = r.str();
  if (!r.ok()) return done(RPC_S_SERVER_UNAVAILABLE);
  return done(put_name(text, interface_name, interface_chars));
}

// ---- controls --------------------------------------------------------------

DWORD ClusterResourceControl(HRESOURCE resource, HNODE node, DWORD code, LPVOID in, DWORD in_size,
                             LPVOID out, DWORD out_size, LPDWORD bytes_returned) {
  return object_control(resource, hkind::resource, kResource, node, code, in, in_size, out,
                        out_size, bytes_returned);
}
DWORD ClusterGroupControl(HGROUP group, HNODE node, DWORD code, LPVOID in, DWORD in_size,
                          LPVOID out, DWORD out_size, LPDWORD bytes_returned) {
  return object_control(group, hkind::group, kGroup, node, code, in, in_size, out, out_size,
                        bytes_returned);
}
DWORD ClusterNodeControl(HNODE node, HNODE host_node, DWORD code, LPVOID in, DWORD in_size,
                         LPVOID out, DWORD out_size, LPDWORD bytes_returned) {
  return object_control(node, hkind::node, kNode, host_node, code, in, in_size, out, out_size,
                        bytes_returned);
}
DWORD ClusterNetworkControl(HNETWORK network, HNODE node, DWORD code, LPVOID in, DWORD in_size,
                            LPVOID out, DWORD out_size, LPDWORD bytes_returned) {
  return object_control(network, hkind::network, kNetwork, node, code, in, in_size, out, out_size,
                        bytes_returned);
}
DWORD ClusterNetInterfaceControl(HNETINTERFACE netinterface, HNODE node, DWORD code, LPVOID in,
                                 DWORD in_size, LPVOID out, DWORD out_size,
                                 LPDWORD bytes_returned) {
  return object_control(netinterface, hkind::netinterface, kNetInterface, node, code, in, in_size,
                        out, out_size, bytes_returned);
}
DWORD ClusterResourceTypeControl(HCLUSTER cluster, LPCWSTR type_name, HNODE node, DWORD code,
                                 LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                                 LPDWORD bytes_returned) {
  handle* c = lookup(cluster, hkind::cluster);
  if (!c) return done(ERROR_INVALID_HANDLE);
  std::string t;
  if (uint32_t rc = check_text(type_name, kMaxName, &t)) return done(rc);
  // A type has no handle, so it goes by name with number 0, where the object controls send a
  // number and an empty name.
  return control(c, kResourceType, 0, t, node, code, in, in_size, out, out_size, bytes_returned);
}

// ---- keys ------------------------------------------------------------------

HKEY GetClusterKey(HCLUSTER cluster, REGSAM sam) {
  handle* c = lookup(cluster, hkind::cluster);
  if (!c) return fail_null<HKEY>(ERROR_INVALID_HANDLE);
  // A cluster handle's own number leads to the root of the cluster's registry, from which the
  // ClusterReg calls open subkeys.
  return get_key(c, c->server, "", sam);
}
HKEY GetClusterGroupKey(HGROUP group, REGSAM sam) { return object_key(group, hkind::group, sam); }
HKEY GetClusterResourceKey(HRESOURCE resource, REGSAM sam) {
  return object_key(resource, hkind::resource, sam);
}
HKEY GetClusterNodeKey(HNODE node, REGSAM sam) { return object_key(node, hkind::node, sam); }
HKEY GetClusterNetworkKey(HNETWORK network, REGSAM sam) {
  return object_key(network, hkind::network, sam);
}
HKEY GetClusterNetInterfaceKey(HNETINTERFACE netinterface, REGSAM sam) {
  return object_key(netinterface, hkind::netinterface, sam);
}
HKEY GetClusterResourceTypeKey(HCLUSTER cluster, LPCWSTR type_name, REGSAM sam) {
  handle* c = lookup(cluster, hkind::cluster);
  if (!c) return fail_null<HKEY>(ERROR_INVALID_HANDLE);
  std::string t;
  if (uint32_t rc = check_text(type_name, kMaxName, &t)) return fail_null<HKEY>(rc);
  return get_key(c, 0, t, sam);
}

LONG ClusterRegCloseKey(HKEY key) {
  // close_handle reports through the last error, which is read here before anything can change it.
  return close_handle(key, hkind::key) ? 0 : LONG(get_last_error());
}

LONG ClusterRegCreateKey(HKEY key, LPCWSTR subkey, DWORD options, REGSAM sam, const void*,
                         HKEY* result, LPDWORD disposition) {
  handle* h = nullptr;
  std::string fields, out;
  uint32_t rc = key_start(key, subkey, kMaxPath, &h, &fields);
  // key_start framed a null subkey as empty, so it has to be caught here for a create.
  if (rc == 0 && (result == nullptr || subkey == nullptr)) rc = ERROR_INVALID_PARAMETER;
  if (rc != 0) return LONG(done(rc));
  put_u32(fields, options);
  put_u32(fields, sam);
  rc = call(*h->conn, kRegCreate, fields, &out);
  reader r(out.data(), out.size());
  // The answer has a second number beside the handle's, so new_handle does not serve here. Both
  // are read before the status is looked at and are used only when it is 0.
  uint32_t number = r.u32(), disp = r.u32();
  if (rc == 0 && !r.ok()) rc = RPC_S_SERVER_UNAVAILABLE;
  if (rc != 0) return LONG(done(rc));
  *result = give<HKEY>(new handle{hkind::key, h->conn, number, {}, 0});
  if (disposition) *disposition = disp;
  return LONG(done(0));
}

LONG ClusterRegOpenKey(HKEY key, LPCWSTR subkey, REGSAM sam, HKEY* result) {
  handle* h = nullptr;
  std::string fields;
  // A null subkey is allowed for an open and goes out as an empty one, unlike in create and
  // delete.
  uint32_t rc = key_start(key, subkey, kMaxPath, &h, &fields);
  if (rc == 0 && result == nullptr) rc = ERROR_INVALID_PARAMETER;
  if (rc != 0) return LONG(done(rc));
  put_u32(fields, sam);
  // Held in a local first, so *result is left as it was when the open fails.
  HKEY k = new_handle<HKEY>(h->conn, hkind::key, kRegOpen, fields);
  if (!k) return LONG(get_last_error());
  *result = k;
  return 0;
}

LONG ClusterRegDeleteKey(HKEY key, LPCWSTR subkey) {
  handle* h = nullptr;
  std::string fields;
  uint32_t rc = key_start(key, subkey, kMaxPath, &h, &fields);
  // Without this test a null subkey would reach the service as an empty name in a delete request.
  if (rc == 0 && subkey == nullptr) rc = ERROR_INVALID_PARAMETER;
  if (rc != 0) return LONG(done(rc));
  return LONG(simple(h, kRegDeleteKey, fields));
}

LONG ClusterRegEnumKey(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars,
                       FILETIME* last_write) {
  handle* h = nullptr;
  std::string fields, out;
  // The index takes the place of a name, so bound 0 keeps a string out of the request.
  uint32_t rc = key_start(key, nullptr, 0, &h, &fields);
  if (rc == 0 && (name == nullptr || name_chars == nullptr)) rc = ERROR_INVALID_PARAMETER;
  if (rc != 0) return LONG(done(rc));
  put_u32(fields, index);
  rc = call(*h->conn, kRegEnumKey, fields, &out);
  if (rc != 0) return LONG(done(rc));
  reader r(out.data(), out.size());
  std::string text = r.str();
  // The time comes as two halves, the low one first, as FILETIME has them.
  uint32_t lo = r.u32(), hi = r.u32();
  if (!r.ok()) return LONG(done(RPC_S_SERVER_UNAVAILABLE));
  if (last_write) *last_write = FILETIME{lo, hi};
  // The time was already written, so it is valid even when the name gives 234.
  return LONG(done(put_name(text, name, name_chars)));
}

DWORD ClusterRegSetValue(HKEY key, LPCWSTR name, DWORD type, const BYTE* data, DWORD size) {
  handle* h = nullptr;
  std::string fields;
  uint32_t rc = key_start(key, name, kMaxName, &h, &fields);
  // Null data with size 0 sets an empty value; null data with a size is an error, as is more than
  // kMaxData.
  if (rc == 0 && ((data == nullptr && size != 0) || size > kMaxData)) rc = ERROR_INVALID_PARAMETER;
  if (rc != 0) return done(rc);
  put_u32(fields, type);
  put_str(fields, std::string(reinterpret_cast<const char*>(data), size));
  return simple(h, kRegSetValue, fields);
}

DWORD ClusterRegDeleteValue(HKEY key, LPCWSTR name) {
  handle* h = nullptr;
  std::string fields;
  uint32_t rc = key_start(key, name, kMaxName, &h, &fields);
  if (rc != 0) return done(rc);
  return simple(h, kRegDeleteValue, fields);
}

LONG ClusterRegQueryValue(HKEY key, LPCWSTR name, LPDWORD type, BYTE* data, LPDWORD data_size) {
  handle* h = nullptr;
  std::string fields, out;
  uint32_t rc = key_start(key, name, kMaxName, &h, &fields);
  if (rc == 0 && data != nullptr && data_size == nullptr) rc = ERROR_INVALID_PARAMETER;
  if (rc != 0) return LONG(done(rc));
  // Read before *data_size is overwritten below; it is also the limit for the copy.
  DWORD room = data_size ? *data_size : 0;
  put_u32(fields, std::min<DWORD>(room, DWORD(kMaxData)));
  // Tells the service a size question (null data) from a real buffer of 0 bytes, which the room
  // alone could not.
  put_u32(fields, data != nullptr);
  rc = call(*h->conn, kRegQueryValue, fields, &out);
  // 234 goes on, because its answer still holds the type and the size. For a value of 10 bytes and
  // *data_size 4, the caller gets 234 and *data_size 10, and data is not written.
  if (rc != 0 && rc != ERROR_MORE_DATA) return LONG(done(rc));
  reader r(out.data(), out.size());
  uint32_t t = r.u32(), size = r.u32();
  std::string bytes = rc == 0 ? r.str() : std::string();
  if (!r.ok() || (data && bytes.size() > room)) return LONG(done(RPC_S_SERVER_UNAVAILABLE));
  if (type) *type = t;
  if (data_size) *data_size = size;
  if (data && !bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return LONG(done(rc));
}

DWORD ClusterRegEnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD type,
                          BYTE* data, LPDWORD data_size) {
  handle* h = nullptr;
  std::string fields, out;
  uint32_t rc = key_start(key, nullptr, 0, &h, &fields);
  if (rc == 0 && (name == nullptr || name_chars == nullptr || (data && !data_size)))
    rc = ERROR_INVALID_PARAMETER;
  if (rc != 0) return done(rc);
  DWORD room = data_size ? *data_size : 0;
  put_u32(fields, index);
  // Sent before put_name replaces it with the name's length, so the service can weigh the name's
  // room along with the data's.
  put_u32(fields, *name_chars);
  put_u32(fields, std::min<DWORD>(room, DWORD(kMaxData)));
  put_u32(fields, data != nullptr);
  rc = call(*h->conn, kRegEnumValue, fields, &out);
  if (rc != 0 && rc != ERROR_MORE_DATA) return done(rc);
  reader r(out.data(), out.size());
  std::string text = r.str();
  uint32_t t = r.u32(), size = r.u32();
  // Read for 234 as well: here the string belongs to both forms of the answer, unlike in
  // ClusterRegQueryValue.
  std::string bytes = r.str();
  if (!r.ok() || (data && bytes.size() > room)) return done(RPC_S_SERVER_UNAVAILABLE);
  uint32_t nrc = put_name(text, name, name_chars);
  if (type) *type = t;
  if (data_size) *data_size = size;
  if (data && !bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  // The service's status wins; the name's own result counts only when the service was content.
  return done(rc ? rc : nrc);
}

LONG ClusterRegQueryInfoKey(HKEY key, LPDWORD subkeys, LPDWORD max_subkey_chars, LPDWORD values,
                            LPDWORD max_value_name_chars, LPDWORD max_value_bytes,
                            LPDWORD security_size, FILETIME* last_write) {
  handle* h = nullptr;
  std::string fields, out;
  uint32_t rc = key_start(key, nullptr, 0, &h, &fields);
  if (rc != 0) return LONG(done(rc));
  rc = call(*h->conn, kRegQueryInfo, fields, &out);
  if (rc != 0) return LONG(done(rc));
  reader r(out.data(), out.size());
  // The first six words are in the order of outs, the last two are the time's low and high half.
  // The whole answer is read and checked before the first output is written.
  uint32_t w[8];
  for (uint32_t& x : w) x = r.u32();
  if (!r.ok()) return LONG(done(RPC_S_SERVER_UNAVAILABLE));
  LPDWORD outs[6] = {subkeys, max_subkey_chars, values, max_value_name_chars, max_value_bytes,
                     security_size};
  for (int i = 0; i < 6; ++i)
    if (outs[i]) *outs[i] = w[i];
  if (last_write) *last_write = FILETIME{w[6], w[7]};
  return LONG(done(0));
}

LONG ClusterRegGetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                              PSECURITY_DESCRIPTOR descriptor, LPDWORD size) {
  handle* h = nullptr;
  std::string fields, out;
  uint32_t rc = key_start(key, nullptr, 0, &h, &fields);
  if (rc == 0 && size == nullptr) rc = ERROR_INVALID_PARAMETER;
  if (rc != 0) return LONG(done(rc));
  // A null descriptor asks for the size alone, so the room is 0 whatever *size holds.
  DWORD room = descriptor ? std::min<DWORD>(*size, DWORD(kMaxData)) : 0;
  put_u32(fields, information);
  put_u32(fields, room);
  rc = call(*h->conn, kRegGetSecurity, fields, &out);
  reader r(out.data(), out.size());
  uint32_t need = r.u32();
  std::string bytes = rc == 0 ? r.str() : std::string();
  // These three statuses carry a size, so the caller gets it in *size on success and when the
  // buffer is too small. With another error *size is left alone.
  if (rc == 0 || rc == ERROR_MORE_DATA || rc == ERROR_INSUFFICIENT_BUFFER) {
    if (!r.ok() || bytes.size() > room) return LONG(done(RPC_S_SERVER_UNAVAILABLE));
    *size = need;
    if (!bytes.empty()) std::memcpy(descriptor, bytes.data(), bytes.size());
  }
  return LONG(done(rc));
}

LONG ClusterRegSetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                              PSECURITY_DESCRIPTOR descriptor) {
  handle* h = nullptr;
  std::string fields;
  uint32_t rc = key_start(key, nullptr, 0, &h, &fields);
  if (rc == 0 && descriptor == nullptr) rc = ERROR_INVALID_PARAMETER;
  if (rc != 0) return LONG(done(rc));
  // A self-relative descriptor: its size is in the record it starts with.
  DWORD bytes = IsValidSecurityDescriptor(descriptor) ? GetSecurityDescriptorLength(descriptor) : 0;
  // 0 stands for a descriptor that failed the validity test, so one check catches both that and
  // one too large for a message.
  if (bytes == 0 || bytes > kMaxData) return LONG(done(ERROR_INVALID_PARAMETER));
  put_u32(fields, information);
  put_str(fields, std::string(static_cast<const char*>(descriptor), bytes));
  return LONG(simple(h, kRegSetSecurity, fields));
}

// ---- notifications ---------------------------------------------------------

HCHANGE CreateClusterNotifyPort(HCHANGE change, HCLUSTER cluster, DWORD filter,
                                DWORD_PTR notify_key) {
  handle* c = lookup(cluster, hkind::cluster);
  if (!c) return fail_null<HCHANGE>(ERROR_INVALID_HANDLE);
  handle* existing = nullptr;
  // Null and these two values ask for a new port and are not looked up; another value must be an
  // open port to add to.
  if (change != nullptr && change != reinterpret_cast<HCHANGE>(INTPTR_MAX) &&
      change != reinterpret_cast<HCHANGE>(-1)) {
    existing = lookup(change, hkind::port);
    if (!existing) return fail_null<HCHANGE>(ERROR_INVALID_HANDLE);
  }
  std::string fields, out;
  // Port number 0 asks the service for a new port.
  put_u32(fields, existing ? existing->server : 0);
  put_u32(fields, filter);
  // The key is the caller's own value. The library does not look into it; GetClusterNotify hands
  // it back with the event.
  put_u64(fields, notify_key);
  // Goes over the cluster's connection and not the port's: a get waiting on the port holds that
  // connection's lock, and this call would be stuck behind it.
  if (existing) {
    // Adds the cluster's events of filter to the port.
    uint32_t rc = call(*c->conn, kCreatePort, fields, &out);
    if (rc != 0) return fail_null<HCHANGE>(rc);
    set_last_error(0);
    // The same handle comes back, so it is closed once, however many clusters or filters were
    // added to it.
    return change;
  }
  // A new port: a connection of its own to the cluster's node.
  return new_handle<HCHANGE>(connect_service(c->conn->instance, true), hkind::port, kCreatePort,
                             fields);
}

DWORD RegisterClusterNotify(HCHANGE change, DWORD filter, HANDLE object, DWORD_PTR notify_key) {
  handle* port = lookup(change, hkind::port);
  handle* h = nullptr;
  {
    // Looks into the table directly, because the object may be of several kinds and lookup() tests
    // for one.
    std::lock_guard<std::mutex> g(g_lock);
    if (object && g_handles.count(object)) h = static_cast<handle*>(object);
  }
  // Ports and enumerations have no object behind them to watch. The instances are compared and not
  // the connections, since a port has its own connection and would fail that test even for its own
  // cluster.
  if (!port || !h || h->kind == hkind::port || h->kind == hkind::cenum ||
      h->conn->instance != port->conn->instance)
    return done(ERROR_INVALID_HANDLE);
  std::string fields;
  put_u32(fields, port->server);
  put_u32(fields, filter);
  put_u32(fields, h->server);
  put_u64(fields, notify_key);
  // Sent on the object's connection, where its number is valid and where no waiting get holds the
  // lock.
  return simple(h, kRegisterNotify, fields);
}

DWORD GetClusterNotify(HCHANGE change, DWORD_PTR* notify_key, LPDWORD filter_type, LPWSTR name,
                       LPDWORD name_chars, DWORD milliseconds) {
  // The port's connection is held here: a close meanwhile ends the wait
  // (6) but not the connection under it.
  std::shared_ptr<connection> conn;
  uint32_t number = 0;
  {
    // Connection and number are copied under the table's lock and the handle is not touched
    // afterwards, because a close from another thread may free it during the wait.
    std::lock_guard<std::mutex> g(g_lock);
    if (change && g_handles.count(change)) {
      auto* h = reinterpret_cast<handle*>(change);
      if (h->kind == hkind::port) {
        conn = h->conn;
        number = h->server;
      }
    }
  }
  if (!conn) return done(ERROR_INVALID_HANDLE);
  std::string fields, out;
  put_u32(fields, number);
  put_u32(fields, milliseconds);
  // 0 when there is no buffer or no size; otherwise the room in characters, with the terminator.
  put_u32(fields, name && name_chars ? *name_chars : 0);
  uint32_t rc = call(*conn, kGetNotify, fields, &out);
  reader r(out.data(), out.size());
  // This form of the answer holds just the length needed, so key and filter are not written.
  if (rc == ERROR_MORE_DATA) {
    uint32_t need = r.u32();
    if (!r.ok()) return done(RPC_S_SERVER_UNAVAILABLE);
    if (name_chars) *name_chars = need;
    return done(rc);
  }
  // A wait that ran out ends here with the service's 258 and leaves the outputs as they were.
  if (rc != 0) return done(rc);
  uint64_t key = get_u64(r);
  uint32_t filter = r.u32();
  std::string text = r.str();
  if (!r.ok()) return done(RPC_S_SERVER_UNAVAILABLE);
  if (notify_key) *notify_key = DWORD_PTR(key);
  if (filter_type) *filter_type = filter;
  // The outputs are written after the whole answer proved readable, so a cut-off answer changes
  // none of them.
  return done(put_name(text, name, name_chars));
}

BOOL CloseClusterNotifyPort(HCHANGE change) {
  // The table's entry goes first, so a later get or register finds no port, while a get already
  // waiting keeps its own share of the connection. No kClose is sent, since call() would queue
  // behind that get.
  std::unique_ptr<handle> port = take(change, hkind::port);
  if (!port) {
    set_last_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The port closes with its connection; a get waiting on it ends with 6.
  port->conn->closed = true;
  // closed must be set before this: the shutdown wakes the waiting read, and call() then looks at
  // the flag to answer 6 and not 1722. The descriptor is only shut down here; closing it is left
  // to the last share, so it stays valid for the thread reading it.
  if (port->conn->fd >= 0) ::shutdown(port->conn->fd, SHUT_RDWR);
  set_last_error(0);
  return TRUE;
}

}  // extern "C"

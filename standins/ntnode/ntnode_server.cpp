// The node server's registry (ntnode_server.h): mounts, key resolution,
// handles, the calls of the wire format, and the socket loop.
//
// A request's road: poll -> read_client (whole message) -> dispatch (peer
// check, op) -> the op's function (resolve the handle and path, one
// transaction when it changes a hive) -> send_answer.
#include "ntnode_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "local_server.h"
#include "hive.h"
#include "ntnoded_os.h"
#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "qdwin/node.h"
#include "qdwin/ntnoded_endpoint.h"
#include "qdwin/ntreg_wire.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/security.h"

namespace {

void no_pause(const char*) {}
int real_commit(sqlite3* db) { return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }

}  // namespace

// Returns a reference, so a caller can replace the commit and the hook that txn::commit runs just
// before it; ntnoded_reset_os puts both defaults back.
ntnoded_os_calls& ntnoded_os() {
  static ntnoded_os_calls calls{no_pause, real_commit};
  return calls;
}
void ntnoded_reset_os() { ntnoded_os() = ntnoded_os_calls{no_pause, real_commit}; }

namespace ntnode {
namespace {

using namespace qdwin::ntreg_wire;

// These values go to the client as the answer's status. Functions such as hive::open and
// hive::flush return the bare numbers 0 and 1009 straight into the same field, so kOk and kBadDb
// must keep their values.
enum : uint32_t {
  kOk = 0,
  kNotFound = 2,
  kPathNotFound = 3,
  kDenied = 5,
  kBadHandle = 6,
  kSharing = 32,
  kBadParam = 87,
  kBadPath = 161,
  kExists = 183,
  kNoMore = 259,
  kBadDb = 1009,
  kIoFailed = 1016,
  kKeyDeleted = 1018,
  kPrivilege = 1314,
  kBadDescriptor = 1338,
};
constexpr size_t kMaxName = 255;
constexpr size_t kMaxData = 1u << 20;
constexpr uint32_t kMaxDepth = 512;
constexpr size_t kMaxClients = 512;
constexpr uint32_t kOptionBackupRestore = 4;
constexpr uint32_t kForceRestore = 8;

// Folds ASCII letters only: "Run" and "RUN" are one name, while names that differ in the case of
// an accented letter are two. The result is stored in the folded columns and compared there, so
// changing this rule would make names already in hive files unfindable.
std::string fold(const std::string& s) {
  std::string f = s;
  for (char& c : f)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return f;
}

// Characters of a UTF-8 string.
uint32_t chars(const std::string& s) {
  // Counts the bytes that do not continue a character. "é" is C3 A9: C3 & C0 gives C0 and counts,
  // A9 & C0 gives 80 and does not, so the result is 1.
  uint32_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Counts in steps of 100 ns: one second after the system clock's epoch gives 10000000 above the
// constant.
int64_t now_filetime() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns / 100 + 116444736000000000LL;
}

// A hive in its place in the tree. The pair of root and folded name is unique, since op_load
// refuses a taken name. handles counts the open handles of all clients into this hive and must
// reach 0 before an unload, because each handle holds a plain pointer to its mount.
struct mount {
  uint32_t root;     // kRootLocalMachine, kRootUsers or kRootCurrentUser
  std::string name;  // below the root ("" for HKEY_CURRENT_USER)
  bool base;         // a base hive: never unloaded
  std::unique_ptr<ntnode::hive> h;
  int handles = 0;
};

// Names a key by its mount and row id, not by path, so it must be checked again at each use: the
// row may have been deleted since. depth counts the levels from the root, the mount's own name
// included, and bounds how deep resolve may go.
struct handle {
  mount* m = nullptr;  // null: the virtual root `root`
  uint32_t root = 0;
  int64_t key = 0;
  uint32_t depth = 0;
};

// One connection. in collects bytes until a whole request is there, and handle numbers are private
// to the connection. They start at 1, so 0 is not given out.
struct client {
  int fd = -1;
  bool allowed = false;
  std::string in;
  std::map<uint32_t, handle> handles;
  uint32_t next = 1;
};

std::string g_instance;
std::vector<std::unique_ptr<mount>> g_mounts;
std::vector<std::unique_ptr<client>> g_clients;
int g_listen = -1;
int g_lock = -1;
volatile sig_atomic_t g_signalled = 0;

mount* find_mount(uint32_t root, const std::string& folded) {
  for (auto& m : g_mounts)
    if (m->root == root && fold(m->name) == folded) return m.get();
  return nullptr;
}

// Ids are not reused after a deletion, so a missing row proves that the handle's key is gone and
// not replaced by another.
bool key_exists(mount* m, int64_t key) {
  stmt s(m->h->db(), "SELECT 1 FROM hive_keys WHERE id=?");
  return s.bind(1, key).step() == SQLITE_ROW;
}

// Returns 0 when there is no such child. That is unambiguous because ids start at 1; 0 appears in
// the table only as the parent of the hive's root.
int64_t child_of(mount* m, int64_t key, const std::string& folded) {
  stmt s(m->h->db(), "SELECT id FROM hive_keys WHERE parent=? AND folded=?");
  s.bind(1, key).bind(2, folded);
  return s.step() == SQLITE_ROW ? s.i64(0) : 0;
}

int64_t parent_of(mount* m, int64_t key) {
  stmt s(m->h->db(), "SELECT parent FROM hive_keys WHERE id=?");
  return s.bind(1, key).step() == SQLITE_ROW ? s.i64(0) : 0;
}

// True when key is below or at top within the same hive.
bool at_or_below(mount* m, int64_t key, int64_t top) {
  // Climbs from key towards the root, whose parent 0 ends the loop. The count bounds the climb, so
  // parent links that form a circle in a damaged hive cannot keep the server here forever.
  for (int i = 0; key != 0 && i <= int(kMaxDepth) + 1; ++i) {
    if (key == top) return true;
    key = parent_of(m, key);
  }
  return false;
}

void touch(mount* m, int64_t key) {
  stmt s(m->h->db(), "UPDATE hive_keys SET written=? WHERE id=?");
  s.bind(1, now_filetime()).bind(2, key).step();
}

// Counts the changes that can move a key's place among its siblings (every
// transaction begun, every mount and unmount): an enumeration's cursor
// holds only while it stays the same.
uint64_t g_changes = 0;

// Where a walk by index of one key's subkeys (or values) stands: the index
// and the name (or value id) it gave last.
struct walk_cursor {
  bool valid = false;
  uint32_t index = 0;
  uint64_t changes = 0;
  std::string folded;
  int64_t id = 0;
};
using walk_cursors = std::map<std::pair<sqlite3*, int64_t>, walk_cursor>;
walk_cursors g_key_walks, g_value_walks;

// The cursor of key in db; a few hundred at most are kept (a deep tree's
// walks, each of its levels), the rest start from the first again.
walk_cursor& walk_cursor_of(walk_cursors& all, sqlite3* db, int64_t key) {
  // The table is emptied only when a new key would be added, so a walk that already has its cursor
  // keeps it. Losing a cursor costs speed and not correctness: the next call falls back to
  // counting from the first entry.
  if (all.size() > 256 && all.find({db, key}) == all.end()) all.clear();
  return all[{db, key}];
}

// One call's transaction on a hive: begun at construction (or by begin()),
// rolled back unless commit() succeeded.
class txn {
 public:
  txn() = default;
  explicit txn(sqlite3* db) : db_(db) {}
  txn(const txn&) = delete;
  txn& operator=(const txn&) = delete;
  // A failed commit leaves open_ set, so every early return in a call, and a failed COMMIT too,
  // ends here in a rollback. Statements declared after the txn are destroyed before it, which
  // resets them ahead of the ROLLBACK.
  ~txn() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // Begins on db (the one given at construction when null).
  uint32_t begin(sqlite3* db = nullptr) {
    // A second begin is harmless, which lets resolve call it for each key it has to create while
    // all of them share one transaction.
    if (open_) return kOk;
    if (db != nullptr) db_ = db;
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      return kIoFailed;
    open_ = true;
    // Counted at the start and not at the commit, so a rolled-back change also ends the running
    // walks. That costs them one slower lookup and cannot give a wrong key.
    ++g_changes;
    return kOk;
  }
  uint32_t commit(const char* call) {
    // Committing what was never begun succeeds: an open, or a create that finds its key, leaves
    // the file untouched.
    if (!open_) return kOk;
    ntnoded_os().in_transaction(call);
    if (ntnoded_os().commit(db_) != SQLITE_OK) return kIoFailed;  // the destructor rolls back
    open_ = false;
    return kOk;
  }

 private:
  sqlite3* db_ = nullptr;
  bool open_ = false;
};

// ---- paths of hive files ----

// A hive file's path as this node sees it (qdwin::map_path_on: "X:\..."
// below the node's drive X, "\\HOST\X$\..." below HOST's); it must stay
// inside this node's tree (161), whoever asks.
uint32_t map_file(const std::string& given, std::string* out) {
  // out is written only on success. Callers rely on the path being absolute: dir_exists cuts it at
  // its last slash.
  std::string path;
  uint32_t rc = qdwin::map_path_on(g_instance, given, &path);
  if (rc != kOk) return rc;
  if (path.empty() || path[0] != '/' || !qdwin::path_inside(g_instance, path)) return kBadPath;
  *out = path;
  return kOk;
}

bool dir_exists(const std::string& file) {
  struct stat st{};
  // For "/a/b.hiv" this checks "/a". For "/b.hiv" the part before the slash is empty and "/" is
  // checked instead.
  std::string dir = file.substr(0, file.rfind('/'));
  return ::stat(dir.empty() ? "/" : dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- handles and key resolution ----

bool is_root(uint32_t h) { return h >= kRootClassesRoot && h <= kRootUsers; }

// The handle h of c: 6 unknown, 1018 its key deleted.
uint32_t get_handle(client& c, uint32_t h, handle* out) {
  // A predefined root needs no entry in the client's table and cannot go stale. It comes back with
  // a null mount, which key_handle and resolve turn into a real key where there is one.
  if (is_root(h)) {
    out->m = nullptr;
    out->root = h;
    out->key = 0;
    out->depth = 0;
    return kOk;
  }
  auto it = c.handles.find(h);
  if (it == c.handles.end()) return kBadHandle;
  if (it->second.m != nullptr && !key_exists(it->second.m, it->second.key)) return kKeyDeleted;
  *out = it->second;
  return kOk;
}

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  // Empty parts are dropped, so leading, doubled and trailing backslashes do not matter: "\a\\b\"
  // gives "a" and "b". An empty path gives no parts, and resolve then returns the starting key
  // itself.
  while (i <= path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Resolves path below start; with create, makes the missing keys inside
// t's transaction (begun here when needed) and sets *created.
uint32_t resolve(const handle& start, const std::string& path, bool create,
                 const std::string& key_class, txn* t, handle* out, bool* created) {
  std::vector<std::string> parts = split(path);
  // All names are checked before the first key is made, so a name that is too long in the middle
  // of a path does not begin a transaction.
  for (auto& p : parts)
    if (chars(p) > kMaxName) return kBadParam;
  handle h = start;
  size_t i = 0;
  if (h.m == nullptr) {
    // HKEY_CLASSES_ROOT has no hive of its own: "txtfile" below it becomes
    // SOFTWARE\Classes\txtfile below HKEY_LOCAL_MACHINE and goes through the steps below like any
    // other path.
    if (h.root == kRootClassesRoot) {
      parts.insert(parts.begin(), {"SOFTWARE", "Classes"});
      h.root = kRootLocalMachine;
    }
    if (h.root == kRootCurrentUser) {
      h.m = find_mount(kRootCurrentUser, "");
      h.key = 1;
    } else if (!parts.empty()) {
      // Directly below the other virtual roots stand mounts and not keys, so the first part picks
      // the hive and the walk starts at its root, id 1, with i past that part. A create cannot
      // make a new hive there and is denied.
      h.m = find_mount(h.root, fold(parts[0]));
      if (h.m == nullptr) return create ? kDenied : kNotFound;
      h.key = 1;
      h.depth = 1;
      i = 1;
    }
  }
  if (h.m == nullptr) {
    *out = h;
    return kOk;
  }
  for (; i < parts.size(); ++i) {
    if (h.depth + 1 > kMaxDepth) return kBadParam;
    // Directly below the root of the base SYSTEM hive, CurrentControlSet is another name for
    // ControlSet001. The swap happens before the lookup, so opening, creating and deleting through
    // either name reach the same row.
    std::string name = parts[i];
    if (h.key == 1 && h.m->base && h.m->root == kRootLocalMachine && fold(h.m->name) == "system" &&
        fold(name) == "currentcontrolset")
      name = "ControlSet001";
    int64_t next = child_of(h.m, h.key, fold(name));
    if (next == 0) {
      if (!create) return kNotFound;
      if (t == nullptr) return kIoFailed;
      // The transaction starts at the first missing key. If a later step fails, the caller
      // returns, its txn rolls back, and none of the path's new keys remain.
      uint32_t rc = t->begin(h.m->h->db());
      if (rc != kOk) return rc;
      stmt ins(h.m->h->db(),
               "INSERT INTO hive_keys(parent, name, folded, class, written) VALUES(?,?,?,?,?)");
      ins.bind(1, h.key).bind(2, name).bind(3, fold(name));
      // The class given by the caller belongs to the last key of the path; keys made on the way to
      // it get an empty one.
      ins.bind(4, i + 1 == parts.size() ? key_class : std::string()).bind(5, now_filetime());
      if (ins.step() != SQLITE_DONE) return kIoFailed;
      // The id must be read before another insert on this connection. touch runs only an UPDATE,
      // which leaves it as it is, but it is taken first and becomes the parent of the next part.
      next = sqlite3_last_insert_rowid(h.m->h->db());
      touch(h.m, h.key);
      *created = true;
    }
    h.key = next;
    h.depth++;
  }
  *out = h;
  return kOk;
}

// Ids stay below kRootClassesRoot, so is_root cannot take one for a predefined root. The mount's
// count goes up here and down in drop_handle; going round either of them would upset the check in
// op_unload.
uint32_t add_handle(client& c, const handle& h) {
  uint32_t id = c.next++;
  if (c.next >= kRootClassesRoot) c.next = 1;
  c.handles[id] = h;
  if (h.m != nullptr) h.m->handles++;
  return id;
}

void drop_handle(client& c, std::map<uint32_t, handle>::iterator it) {
  if (it->second.m != nullptr) it->second.m->handles--;
  c.handles.erase(it);
}

// ---- calls ----

struct answer {
  uint32_t status = kOk;
  std::string fields;
};

void op_open(client& c, reader& r, answer& a, bool create, uint32_t privileges) {
  uint32_t h = r.u32();
  std::string path = r.str();
  std::string key_class = create ? r.str() : std::string();
  uint32_t options = r.u32();
  if (!r.at_end()) {
    a.status = kBadParam;
    return;
  }
  // Either privilege is enough for this option, and it is tested before anything is looked up or
  // created. Other opens do not need one.
  if ((options & kOptionBackupRestore) &&
      !(privileges & (qdwin::PRIVILEGE_BACKUP | qdwin::PRIVILEGE_RESTORE))) {
    a.status = kPrivilege;
    return;
  }
  handle start;
  if ((a.status = get_handle(c, h, &start)) != kOk) return;
  handle out;
  bool created = false;
  txn t;
  if ((a.status = resolve(start, path, create, key_class, &t, &out, &created)) != kOk) return;
  // The commit comes before the handle is handed out, so a client does not get a handle to a key
  // that is then rolled back.
  if ((a.status = t.commit("create")) != kOk) return;
  put_u32(a.fields, add_handle(c, out));
  // created is set when some key of the path was missing. The last key was then missing too, as a
  // new key has no children, so 1 means the named key itself is new and 2 that it was there.
  if (create) put_u32(a.fields, created ? 1 : 2);
}

// Looks into the table directly and not through get_handle: a handle whose key was deleted must
// still be closable, since it keeps counting against its mount until then. Closing a predefined
// root does nothing and succeeds.
void op_close(client& c, reader& r, answer& a) {
  uint32_t h = r.u32();
  if (is_root(h)) return;
  auto it = c.handles.find(h);
  if (it == c.handles.end()) {
    a.status = kBadHandle;
    return;
  }
  drop_handle(c, it);
}

// RegFlushKey: the key's hive written out and synced (a virtual root's
// flush syncs nothing and succeeds, as on Windows).
void op_flush(client& c, reader& r, answer& a) {
  handle h;
  a.status = get_handle(c, r.u32(), &h);
  if (a.status == kOk && h.m != nullptr) a.status = h.m->h->flush();
}

// The handle of a real key (not a virtual root), for value calls.
uint32_t key_handle(client& c, uint32_t id, handle* h, uint32_t on_root) {
  uint32_t rc = get_handle(c, id, h);
  if (rc != kOk) return rc;
  // HKEY_CURRENT_USER and HKEY_CLASSES_ROOT stand for real keys and are replaced by them. The
  // other two virtual roots have no row, and on_root is the caller's answer for them: an error
  // where a row is needed, or kOk where the caller handles a null mount itself.
  if (h->m == nullptr && h->root == kRootCurrentUser) {
    h->m = find_mount(kRootCurrentUser, "");
    h->key = 1;
  } else if (h->m == nullptr && h->root == kRootClassesRoot) {
    handle out;
    bool created = false;
    rc = resolve(*h, "", false, "", nullptr, &out, &created);
    if (rc != kOk) return rc;
    *h = out;
  }
  return h->m == nullptr ? on_root : kOk;
}

void op_query_value(client& c, reader& r, answer& a) {
  handle h;
  uint32_t id = r.u32();
  std::string name = r.str();
  if ((a.status = key_handle(c, id, &h, kNotFound)) != kOk) return;
  stmt s(h.m->h->db(), "SELECT type, data FROM hive_values WHERE key=? AND folded=?");
  s.bind(1, h.key).bind(2, fold(name));
  if (s.step() != SQLITE_ROW) {
    a.status = kNotFound;
    return;
  }
  put_u32(a.fields, uint32_t(s.i64(0)));
  put_str(a.fields, s.blob(1));
}

void op_set_value(client& c, reader& r, answer& a) {
  handle h;
  uint32_t id = r.u32();
  std::string name = r.str();
  uint32_t type = r.u32();
  std::string data = r.str();
  if (!r.at_end() || chars(name) > 16383 || data.size() > kMaxData) {
    a.status = kBadParam;
    return;
  }
  if ((a.status = key_handle(c, id, &h, kDenied)) != kOk) return;
  txn t(h.m->h->db());
  if ((a.status = t.begin()) != kOk) return;
  // Setting an existing value updates its row in place. It keeps its id, and so its place in an
  // enumeration, and also the spelling its name was first stored with: setting "PATH" over "Path"
  // leaves the name "Path".
  stmt s(h.m->h->db(),
         "INSERT INTO hive_values(key, name, folded, type, data) VALUES(?,?,?,?,?) "
         "ON CONFLICT(key, folded) DO UPDATE SET type=excluded.type, data=excluded.data");
  s.bind(1, h.key).bind(2, name).bind(3, fold(name)).bind(4, int64_t(type)).bind_blob(5, data);
  if (s.step() != SQLITE_DONE) {
    a.status = kIoFailed;
    return;
  }
  touch(h.m, h.key);
  a.status = t.commit("set");
}

void op_delete_value(client& c, reader& r, answer& a) {
  handle h;
  uint32_t id = r.u32();
  std::string name = r.str();
  if ((a.status = key_handle(c, id, &h, kNotFound)) != kOk) return;
  txn t(h.m->h->db());
  if ((a.status = t.begin()) != kOk) return;
  stmt s(h.m->h->db(), "DELETE FROM hive_values WHERE key=? AND folded=?");
  s.bind(1, h.key).bind(2, fold(name));
  if (s.step() != SQLITE_DONE) {
    a.status = kIoFailed;
    return;
  }
  // The count must be read before touch, whose UPDATE would replace it. Returning here leaves the
  // transaction uncommitted, and the txn rolls it back.
  if (sqlite3_changes(h.m->h->db()) == 0) {
    a.status = kNotFound;
    return;
  }
  touch(h.m, h.key);
  a.status = t.commit("delete value");
}

void op_delete_key(client& c, reader& r, answer& a) {
  handle start;
  uint32_t id = r.u32();
  std::string path = r.str();
  if ((a.status = get_handle(c, id, &start)) != kOk) return;
  handle h;
  bool created = false;
  if ((a.status = resolve(start, path, false, "", nullptr, &h, &created)) != kOk) return;
  if (h.m == nullptr || h.key == 1) {
    a.status = kDenied;  // a root or a hive's mount point
    return;
  }
  // A key with subkeys is refused, so a deletion cannot leave children without a parent. Open
  // handles to the key do not prevent it; they get kKeyDeleted from get_handle afterwards.
  stmt sub(h.m->h->db(), "SELECT 1 FROM hive_keys WHERE parent=? LIMIT 1");
  if (sub.bind(1, h.key).step() == SQLITE_ROW) {
    a.status = kDenied;
    return;
  }
  // The parent is looked up while the row still exists; after the deletion there would be nothing
  // to find it by, and its written time could not be updated.
  int64_t parent = parent_of(h.m, h.key);
  txn t(h.m->h->db());
  if ((a.status = t.begin()) != kOk) return;
  stmt dv(h.m->h->db(), "DELETE FROM hive_values WHERE key=?");
  stmt dk(h.m->h->db(), "DELETE FROM hive_keys WHERE id=?");
  if (dv.bind(1, h.key).step() != SQLITE_DONE || dk.bind(1, h.key).step() != SQLITE_DONE) {
    a.status = kIoFailed;
    return;
  }
  touch(h.m, parent);
  a.status = t.commit("delete key");
}

// Mounts below the virtual root in name order.
std::vector<mount*> mounts_of(uint32_t root) {
  // The map sorts by folded name, so an index means the same mount from call to call until one is
  // loaded or unloaded. HKEY_CURRENT_USER is left out because its mount is the root key itself and
  // not a child.
  std::map<std::string, mount*> sorted;
  for (auto& m : g_mounts)
    if (m->root == root && root != kRootCurrentUser) sorted[fold(m->name)] = m.get();
  std::vector<mount*> out;
  for (auto& [k, m] : sorted) out.push_back(m);
  return out;
}

void op_enum_key(client& c, reader& r, answer& a) {
  handle h;
  uint32_t id = r.u32();
  uint32_t index = r.u32();
  if ((a.status = key_handle(c, id, &h, kOk)) != kOk) return;
  if (h.m == nullptr) {
    std::vector<mount*> ms = mounts_of(h.root);
    if (index >= ms.size()) {
      a.status = kNoMore;
      return;
    }
    put_str(a.fields, ms[index]->name);
    put_str(a.fields, "");
    put_u32(a.fields, 0);
    put_u32(a.fields, 0);
    return;
  }
  // A walk asks for index 0, 1, 2 ... in turn: the next key after the one
  // it was given last is found from that key's place, not by counting from
  // the first (which made a walk of n siblings cost n squared).  A walk of
  // a tree walks each subkey between two steps of its parent's walk: one
  // cursor a key.
  walk_cursor& last = walk_cursor_of(g_key_walks, h.m->h->db(), h.key);
  // All four conditions are needed. After index 4 gave "delta", a request for 5 with no change
  // since looks for the first folded name above "delta"; a jump to 7, or a transaction in between,
  // counts with OFFSET again. g_changes also covers a closed database whose address a new one
  // takes over.
  const bool next = index > 0 && last.index + 1 == index && last.changes == g_changes && last.valid;
  stmt s(h.m->h->db(), next ? "SELECT name, class, written, folded FROM hive_keys WHERE parent=? AND folded>? "
                              "ORDER BY folded LIMIT 1"
                            : "SELECT name, class, written, folded FROM hive_keys WHERE parent=? ORDER BY folded "
                              "LIMIT 1 OFFSET ?");
  s.bind(1, h.key);
  if (next)
    s.bind(2, last.folded);
  else
    s.bind(2, int64_t(index));
  if (s.step() != SQLITE_ROW) {
    g_key_walks.erase({h.m->h->db(), h.key});  // the walk is over
    a.status = kNoMore;
    return;
  }
  last.valid = true;
  last.index = index;
  last.changes = g_changes;
  last.folded = s.text(3);
  put_str(a.fields, s.text(0));
  put_str(a.fields, s.text(1));
  auto t = uint64_t(s.i64(2));
  // The 64-bit time travels as two 32-bit halves, the low one first.
  put_u32(a.fields, uint32_t(t));
  put_u32(a.fields, uint32_t(t >> 32));
}

void op_enum_value(client& c, reader& r, answer& a) {
  handle h;
  uint32_t id = r.u32();
  uint32_t index = r.u32();
  if ((a.status = key_handle(c, id, &h, kNoMore)) != kOk) return;
  // As for the keys: the next value after the one given last.
  walk_cursor& last = walk_cursor_of(g_value_walks, h.m->h->db(), h.key);
  // Values go in id order where keys go by folded name, so the cursor remembers the id. The
  // parameter means one of two things: the last id when continuing, or the number of rows to skip
  // otherwise.
  const bool next = index > 0 && last.index + 1 == index && last.changes == g_changes && last.valid;
  stmt s(h.m->h->db(),
         next ? "SELECT name, type, data, id FROM hive_values WHERE key=? AND id>? ORDER BY id LIMIT 1"
              : "SELECT name, type, data, id FROM hive_values WHERE key=? ORDER BY id LIMIT 1 OFFSET ?");
  s.bind(1, h.key).bind(2, next ? last.id : int64_t(index));
  if (s.step() != SQLITE_ROW) {
    g_value_walks.erase({h.m->h->db(), h.key});  // the walk is over
    a.status = kNoMore;
    return;
  }
  last.valid = true;
  last.index = index;
  last.changes = g_changes;
  last.id = s.i64(3);
  put_str(a.fields, s.text(0));
  put_u32(a.fields, uint32_t(s.i64(1)));
  put_str(a.fields, s.blob(2));
}

// The descriptor a key has until one is set: self-relative, nothing in it.
std::string empty_descriptor() {
  std::string d(20, '\0');
  d[0] = 1;
  d[2] = 0x00;
  d[3] = char(0x80);
  return d;
}

void op_query_info(client& c, reader& r, answer& a) {
  handle h;
  if ((a.status = key_handle(c, r.u32(), &h, kOk)) != kOk) return;
  if (h.m == nullptr) {
    std::vector<mount*> ms = mounts_of(h.root);
    uint32_t longest = 0;
    for (mount* m : ms) longest = std::max(longest, chars(m->name));
    put_str(a.fields, "");
    // A virtual root answers with the same ten fields as a real key, an empty class and nine
    // numbers, so the client reads both alike. Here the subkeys are the mounts.
    for (uint32_t v : {uint32_t(ms.size()), longest, 0u, 0u, 0u, 0u, 0u, 0u, 0u}) put_u32(a.fields, v);
    return;
  }
  sqlite3* db = h.m->h->db();
  stmt k(db, "SELECT class, security, written FROM hive_keys WHERE id=?");
  k.bind(1, h.key).step();
  std::string key_class = k.text(0);
  std::string security = k.blob(1);
  auto written = uint64_t(k.i64(2));
  uint32_t subkeys = 0, max_sub = 0, max_class = 0, values = 0, max_name = 0, max_data = 0;
  stmt sk(db, "SELECT name, class FROM hive_keys WHERE parent=?");
  sk.bind(1, h.key);
  while (sk.step() == SQLITE_ROW) {
    ++subkeys;
    max_sub = std::max(max_sub, chars(sk.text(0)));
    max_class = std::max(max_class, chars(sk.text(1)));
  }
  stmt sv(db, "SELECT name, length(data) FROM hive_values WHERE key=?");
  sv.bind(1, h.key);
  while (sv.step() == SQLITE_ROW) {
    ++values;
    // Names are measured in characters and data in bytes. length(data) lets SQLite give the size
    // without the data being copied out.
    max_name = std::max(max_name, chars(sv.text(0)));
    max_data = std::max(max_data, uint32_t(sv.i64(1)));
  }
  put_str(a.fields, key_class);
  for (uint32_t v : {subkeys, max_sub, max_class, values, max_name, max_data,
                     uint32_t(security.empty() ? empty_descriptor().size() : security.size()),
                     uint32_t(written), uint32_t(written >> 32)})
    put_u32(a.fields, v);
}

void op_get_security(client& c, reader& r, answer& a) {
  handle h;
  if ((a.status = key_handle(c, r.u32(), &h, kOk)) != kOk) return;
  std::string d;
  if (h.m != nullptr) {
    stmt s(h.m->h->db(), "SELECT security FROM hive_keys WHERE id=?");
    s.bind(1, h.key).step();
    d = s.blob(0);
  }
  put_str(a.fields, d.empty() ? empty_descriptor() : d);
}

void op_set_security(client& c, reader& r, answer& a) {
  handle h;
  uint32_t id = r.u32();
  uint32_t information = r.u32();
  std::string parts = r.str();
  if (!r.at_end() || parts.size() > 65536) {
    a.status = kBadDescriptor;
    return;
  }
  if ((a.status = key_handle(c, id, &h, kDenied)) != kOk) return;
  // The stored descriptor is read first because the request carries only some of its parts;
  // security_replace combines the two, and a refusal from it ends the call before a transaction
  // begins.
  stmt old(h.m->h->db(), "SELECT security FROM hive_keys WHERE id=?");
  old.bind(1, h.key).step();
  std::string kept = old.blob(0);
  std::vector<uint8_t> merged;
  if ((a.status = qdwin::security_replace(std::vector<uint8_t>(kept.begin(), kept.end()), information,
                                          parts.data(), &merged)) != kOk)
    return;
  txn t(h.m->h->db());
  if ((a.status = t.begin()) != kOk) return;
  stmt s(h.m->h->db(), "UPDATE hive_keys SET security=? WHERE id=?");
  if (s.bind_blob(1, std::string(merged.begin(), merged.end())).bind(2, h.key).step() != SQLITE_DONE) {
    a.status = kIoFailed;
    return;
  }
  a.status = t.commit("set security");
}

// The root handle a hive call names: HKEY_LOCAL_MACHINE or HKEY_USERS.
bool mount_root(uint32_t h) { return h == kRootLocalMachine || h == kRootUsers; }

bool valid_mount_name(const std::string& name) {
  return !name.empty() && chars(name) <= kMaxName && name.find('\\') == std::string::npos;
}

void op_load(client&, reader& r, answer& a, uint32_t privileges) {
  uint32_t h = r.u32();
  std::string name = r.str();
  std::string file = r.str();
  if (!r.at_end() || !mount_root(h) || !valid_mount_name(name)) {
    a.status = kBadParam;
    return;
  }
  if (!(privileges & qdwin::PRIVILEGE_RESTORE)) {
    a.status = kPrivilege;
    return;
  }
  // The name is tested before the file is opened, so a refused load leaves the file untouched.
  // mounts_of and find_mount both count on there being one mount for a folded name.
  if (find_mount(h, fold(name)) != nullptr) {
    a.status = kDenied;
    return;
  }
  std::string path;
  if ((a.status = map_file(file, &path)) != kOk) return;
  std::unique_ptr<ntnode::hive> hv;
  if ((a.status = ntnode::hive::open(path, false, &hv)) != kOk) return;
  auto m = std::make_unique<mount>();
  m->root = h;
  m->name = name;
  m->base = false;
  m->h = std::move(hv);
  g_mounts.push_back(std::move(m));
  ++g_changes;
}

void op_unload(client&, reader& r, answer& a, uint32_t privileges) {
  uint32_t h = r.u32();
  std::string name = r.str();
  if (!r.at_end() || !mount_root(h)) {
    a.status = kBadParam;
    return;
  }
  if (!(privileges & qdwin::PRIVILEGE_RESTORE)) {
    a.status = kPrivilege;
    return;
  }
  mount* m = find_mount(h, fold(name));
  if (m == nullptr) {
    a.status = kBadParam;
    return;
  }
  // Base hives stay for the server's whole run. Any open handle also blocks the unload, even one
  // to a deleted key, because it still points at this mount.
  if (m->base || m->handles > 0) {
    a.status = kDenied;
    return;
  }
  for (auto it = g_mounts.begin(); it != g_mounts.end(); ++it)
    if (it->get() == m) {
      // Erasing the mount destroys its hive, which writes the log back into the file and closes
      // it. m is dangling from here on, and the iterator is no longer valid, hence the break.
      g_mounts.erase(it);
      ++g_changes;
      break;
    }
}

// 32 when some process holds the file without sharing its reading.
uint32_t held_elsewhere(const std::string& path) {
  using namespace qdwin;
  fhandle f = create_file(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          OPEN_EXISTING, false);
  if (f == nullptr) return get_last_error();
  close_handle(f);
  return kOk;
}

// Writes a key and what is below it into a new hive file. The file is claimed first, then filled
// in one of two ways: a page copy for a hive's root, or a renumbered copy through an attached
// database for a key further down.
void op_save(client& c, reader& r, answer& a, uint32_t privileges) {
  handle h;
  uint32_t id = r.u32();
  std::string file = r.str();
  if (!r.at_end()) {
    a.status = kBadParam;
    return;
  }
  if (!(privileges & qdwin::PRIVILEGE_BACKUP)) {
    a.status = kPrivilege;
    return;
  }
  if ((a.status = key_handle(c, id, &h, kDenied)) != kOk) return;
  std::string path;
  if ((a.status = map_file(file, &path)) != kOk) return;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    // An existing file is refused either way; the probe only chooses the error. Held without
    // sharing gives kSharing, and everything else gives kExists.
    uint32_t held = held_elsewhere(path);
    a.status = held == kSharing ? kSharing : kExists;
    return;
  }
  if (!dir_exists(path)) {
    a.status = kPathNotFound;
    return;
  }
  // Claimed without sharing while it is written, so nobody copies half a hive.
  qdwin::fhandle claim = qdwin::create_file(path.c_str(), qdwin::GENERIC_READ | qdwin::GENERIC_WRITE, 0,
                                            qdwin::CREATE_NEW, false);
  if (claim == nullptr) {
    // The file may have appeared after the stat above. CREATE_NEW then fails with 80, which is
    // answered with kExists just like a file found earlier.
    a.status = qdwin::get_last_error() == 80 ? kExists : qdwin::get_last_error();
    return;
  }
  sqlite3* db = h.m->h->db();
  if (h.key == 1) {
    // A whole hive: its pages copied as they are (SQLite's online backup).
    sqlite3* to = nullptr;
    uint32_t rc = kIoFailed;
    if (sqlite3_open_v2(path.c_str(), &to, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_backup* b = sqlite3_backup_init(to, "main", db, "main");
      // The copy takes the mounted hive's write-ahead-log mark with its
      // pages: a saved file is a plain one, nothing beside it.
      if (b != nullptr && sqlite3_backup_step(b, -1) == SQLITE_DONE &&
          sqlite3_backup_finish(b) == SQLITE_OK &&
          sqlite3_exec(to, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) == SQLITE_OK)
        rc = kOk;
      else if (b != nullptr)
        sqlite3_backup_finish(b);
    }
    // The connection is closed before the claim is released. Closing another descriptor of the
    // same file in this process would drop the locks SQLite holds on it.
    sqlite3_close(to);
    qdwin::close_handle(claim);
    if (rc != kOk) ::unlink(path.c_str());
    a.status = rc;
    return;
  }
  bool attached = false;
  {
    // The attach stands outside the transaction because SQLite refuses ATTACH within one. The
    // inner block ends the statement before the work on the attached file starts.
    stmt at(db, "ATTACH DATABASE ? AS saved");
    attached = at.bind(1, path).step() == SQLITE_DONE;
  }
  uint32_t rc = attached ? kOk : kIoFailed;
  if (rc == kOk) {
    txn t(db);
    rc = t.begin();
    std::string schema = hive_schema_sql("saved");
    if (rc == kOk && sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      rc = kIoFailed;
    if (rc == kOk) {
      // Renumbers the saved key to 1 with parent 0 and an empty name, as hive_schema_ok demands of
      // a root. Saving key 7 with child 9 and grandchild 12 writes (1, 0), (9, 1) and (12, 9). The
      // other ids stay as they are and cannot clash with 1, which is the mounted hive's own root
      // and lies outside this subtree.
      stmt keys(db,
                "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL "
                "SELECT k.id FROM main.hive_keys k JOIN sub ON k.parent = sub.id) "
                "INSERT INTO saved.hive_keys(id, parent, name, folded, class, security, written) "
                "SELECT CASE WHEN k.id = ?1 THEN 1 ELSE k.id END, "
                "CASE WHEN k.id = ?1 THEN 0 WHEN k.parent = ?1 THEN 1 ELSE k.parent END, "
                "CASE WHEN k.id = ?1 THEN '' ELSE k.name END, "
                "CASE WHEN k.id = ?1 THEN '' ELSE k.folded END, k.class, k.security, k.written "
                "FROM main.hive_keys k WHERE k.id IN sub");
      // Values of the saved key move to key 1 to match the keys above. Their ids are kept, so they
      // enumerate in the same order in the saved file.
      stmt vals(db,
                "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL "
                "SELECT k.id FROM main.hive_keys k JOIN sub ON k.parent = sub.id) "
                "INSERT INTO saved.hive_values(id, key, name, folded, type, data) "
                "SELECT v.id, CASE WHEN v.key = ?1 THEN 1 ELSE v.key END, v.name, v.folded, v.type, "
                "v.data FROM main.hive_values v WHERE v.key IN sub ORDER BY v.id");
      if (keys.bind(1, h.key).step() != SQLITE_DONE || vals.bind(1, h.key).step() != SQLITE_DONE)
        rc = kIoFailed;
    }
    if (rc == kOk) rc = t.commit("save");
  }
  // The txn has left its scope by now, committed or rolled back, which DETACH requires. Detaching
  // also comes before the claim is closed, for the sake of SQLite's locks, and a failed save
  // removes the unfinished file last.
  if (attached) sqlite3_exec(db, "DETACH DATABASE saved", nullptr, nullptr, nullptr);
  qdwin::close_handle(claim);
  if (rc != kOk) ::unlink(path.c_str());
  a.status = rc;
}

// True when some handle but skip (of any client) is at or below key.
bool other_handles_below(mount* m, int64_t key, const client& self, uint32_t skip) {
  // The skipped handle must match both in client and in number, because two clients may use the
  // same number. The mount is compared first, since ids are unique only within one hive.
  for (auto& c : g_clients)
    for (auto& [id, h] : c->handles)
      if (h.m == m && !(c.get() == &self && id == skip) && at_or_below(m, h.key, key)) return true;
  return false;
}

// Copies the tree below the attached hive's root under key of db (fresh ids).
bool copy_in(sqlite3* db, int64_t key) {
  // Each entry pairs a key's id in the attached file with its new id here, starting with the
  // file's root 1 and the target key. If child 5 is inserted as 40, the pair (5, 40) makes its own
  // children rows with parent 40. Only values and children are copied for a pair, so the target
  // keeps its own name, class and descriptor.
  std::deque<std::pair<int64_t, int64_t>> todo{{1, key}};
  stmt kids(db, "SELECT id, name, folded, class, security, written FROM restored.hive_keys WHERE parent=?");
  stmt ins(db,
           "INSERT INTO main.hive_keys(parent, name, folded, class, security, written) VALUES(?,?,?,?,?,?)");
  stmt vals(db,
            "INSERT INTO main.hive_values(key, name, folded, type, data) "
            "SELECT ?, name, folded, type, data FROM restored.hive_values WHERE key=? ORDER BY id");
  size_t steps = 0;
  while (!todo.empty()) {
    auto [from, to] = todo.front();
    todo.pop_front();
    // Bounds the number of keys copied. Exceeding it makes op_restore fail, and its transaction
    // takes back what was copied.
    if (++steps > 10000000) return false;
    vals.bind(1, to).bind(2, from);
    if (vals.step() != SQLITE_DONE) return false;
    vals.reset();
    kids.bind(1, from);
    while (kids.step() == SQLITE_ROW) {
      ins.bind(1, to).bind(2, kids.text(1)).bind(3, kids.text(2)).bind(4, kids.text(3));
      std::string sec = kids.blob(4);
      // An absent descriptor stays NULL: ins.reset() at the end of each turn clears the bindings,
      // so parameter 5 is unbound here. Without that clearing the key would inherit its sibling's
      // descriptor.
      if (!sec.empty()) ins.bind_blob(5, sec);
      ins.bind(6, kids.i64(5));
      if (ins.step() != SQLITE_DONE) return false;
      ins.reset();
      // The new id is read right after the insert, before another one replaces it.
      todo.emplace_back(kids.i64(0), sqlite3_last_insert_rowid(db));
    }
    kids.reset();
  }
  return true;
}

// Replaces what is below a key with the contents of a hive file, in one transaction, so a failure
// halfway leaves the old tree in place. The key itself keeps its row, and handles to it stay good.
void op_restore(client& c, reader& r, answer& a, uint32_t privileges) {
  handle h;
  uint32_t id = r.u32();
  std::string file = r.str();
  uint32_t flags = r.u32();
  if (!r.at_end()) {
    a.status = kBadParam;
    return;
  }
  if (!(privileges & qdwin::PRIVILEGE_RESTORE)) {
    a.status = kPrivilege;
    return;
  }
  if ((a.status = key_handle(c, id, &h, kDenied)) != kOk) return;
  std::string path;
  if ((a.status = map_file(file, &path)) != kOk) return;
  // Held (shared for reading only) while it is read, so it cannot change meanwhile.
  qdwin::fhandle src = qdwin::create_file(path.c_str(), qdwin::GENERIC_READ, qdwin::FILE_SHARE_READ,
                                          qdwin::OPEN_EXISTING, false);
  if (src == nullptr) {
    a.status = qdwin::get_last_error();
    return;
  }
  // Without the force flag, a handle of another client, or a second one of this client, at or
  // below the key refuses the restore. With it, handles to the keys below get kKeyDeleted
  // afterwards, as the copied keys have fresh ids.
  if (!(flags & kForceRestore) && other_handles_below(h.m, h.key, c, id)) {
    qdwin::close_handle(src);
    a.status = kDenied;
    return;
  }
  sqlite3* db = h.m->h->db();
  bool attached = false;
  {
    stmt at(db, "ATTACH DATABASE ? AS restored");
    attached = at.bind(1, "file:" + path + "?mode=ro").step() == SQLITE_DONE;
  }
  uint32_t rc = attached ? kOk : kBadDb;
  // The file is checked before the transaction starts, so one that is not a hive is refused before
  // any existing key is deleted.
  if (rc == kOk && !hive_schema_ok(db, "restored")) rc = kBadDb;
  if (rc == kOk) {
    txn t(db);
    rc = t.begin();
    if (rc == kOk) {
      // Values go first because their subtree is found through hive_keys, which the next statement
      // empties. This list starts with the key itself, so its own values go too; the next starts
      // with its children, so its row stays.
      stmt dv(db,
              "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL "
              "SELECT k.id FROM main.hive_keys k JOIN sub ON k.parent = sub.id) "
              "DELETE FROM main.hive_values WHERE key IN sub");
      stmt dk(db,
              "WITH RECURSIVE sub(id) AS (SELECT id FROM main.hive_keys WHERE parent = ?1 UNION ALL "
              "SELECT k.id FROM main.hive_keys k JOIN sub ON k.parent = sub.id) "
              "DELETE FROM main.hive_keys WHERE id IN sub");
      if (dv.bind(1, h.key).step() != SQLITE_DONE || dk.bind(1, h.key).step() != SQLITE_DONE ||
          !copy_in(db, h.key))
        rc = kIoFailed;
    }
    if (rc == kOk) {
      touch(h.m, h.key);
      rc = t.commit("restore");
    }
  }
  if (attached) sqlite3_exec(db, "DETACH DATABASE restored", nullptr, nullptr, nullptr);
  qdwin::close_handle(src);
  a.status = rc;
}

answer dispatch(client& c, const char* body, size_t n) {
  reader r(body, n);
  uint32_t op = r.u32();
  uint32_t privileges = r.u32();
  answer a;
  if (!r.ok()) {
    a.status = kBadParam;
    return a;
  }
  // A connection from another user is answered with kDenied for each request and not cut off. The
  // test comes before the switch, so it covers the ping too.
  if (!c.allowed) {
    a.status = kDenied;
    return a;
  }
  switch (op) {
    case kPing: put_str(a.fields, g_instance); break;
    case kOpen: op_open(c, r, a, false, privileges); break;
    case kCreate: op_open(c, r, a, true, privileges); break;
    case kClose: op_close(c, r, a); break;
    case kFlush: op_flush(c, r, a); break;
    case kQueryValue: op_query_value(c, r, a); break;
    case kSetValue: op_set_value(c, r, a); break;
    case kDeleteValue: op_delete_value(c, r, a); break;
    case kDeleteKey: op_delete_key(c, r, a); break;
    case kEnumKey: op_enum_key(c, r, a); break;
    case kEnumValue: op_enum_value(c, r, a); break;
    case kQueryInfo: op_query_info(c, r, a); break;
    case kGetSecurity: op_get_security(c, r, a); break;
    case kSetSecurity: op_set_security(c, r, a); break;
    case kLoad: op_load(c, r, a, privileges); break;
    case kUnload: op_unload(c, r, a, privileges); break;
    case kSave: op_save(c, r, a, privileges); break;
    case kRestore: op_restore(c, r, a, privileges); break;
    default: a.status = qdwin::ERROR_INVALID_FUNCTION;
  }
  // An operation may have added fields before it failed. Clearing them makes a failed answer
  // consist of its status alone.
  if (a.status != kOk) a.fields.clear();
  return a;
}

// ---- the socket loop ----

void close_client(size_t i) {
  // Handles are dropped one by one so that each mount's count goes down; otherwise a client that
  // died with open keys would block an unload until the server stops.
  client& c = *g_clients[i];
  while (!c.handles.empty()) drop_handle(c, c.handles.begin());
  ::close(c.fd);
  g_clients.erase(g_clients.begin() + long(i));
}

// Reads what the client sent and answers each whole request; false when
// the connection is to be closed.
bool serve_client(client& c) {
  char buf[65536];
  ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  c.in.append(buf, size_t(n));
  // One read may bring several requests or part of one. Whole ones are answered in order, and a
  // remainder waits in c.in for the next read.
  while (c.in.size() >= 4) {
    reader len(c.in.data(), 4);
    uint32_t body = len.u32();
    // A body holds at least the operation and the privileges, 4 bytes each, hence 8. The length is
    // judged as soon as its 4 bytes are there, so an oversized request is cut off before it is
    // collected.
    if (body > kMaxBody || body < 8) return false;
    if (c.in.size() < 4 + size_t(body)) break;
    answer a = dispatch(c, c.in.data() + 4, body);
    std::string out;
    // The length counts the status and the fields but not itself: an answer without fields is the
    // length 4 followed by the status, 8 bytes in all.
    put_u32(out, uint32_t(4 + a.fields.size()));
    put_u32(out, a.status);
    out += a.fields;
    // Erased only after dispatch is done, because the request is read directly from this buffer.
    c.in.erase(0, 4 + size_t(body));
    if (!qdwin::ntnoded_send_all(c.fd, out)) return false;
  }
  return true;
}

void accept_client() {
  int fd = ::accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (g_clients.size() >= kMaxClients) {
    ::close(fd);
    return;
  }
  auto c = std::make_unique<client>();
  c->fd = fd;
  ucred cred{};
  socklen_t len = sizeof cred;
  // The user id comes from the kernel and not from the message, and is taken once for the life of
  // the connection. If it cannot be read, the client counts as not allowed.
  c->allowed = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
  timeval tv{5, 0};  // a client that does not read its answers is dropped
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  g_clients.push_back(std::move(c));
}

void on_signal(int) { g_signalled = 1; }

bool open_base(uint32_t root, const std::string& name, const std::string& file,
               std::initializer_list<const char*> keys) {
  std::unique_ptr<ntnode::hive> hv;
  std::string path = g_instance + "/registry/" + file;
  uint32_t rc = ntnode::hive::open(path, true, &hv);
  if (rc != kOk) {
    std::fprintf(stderr, "ntnoded: cannot open the hive %s (error %u)\n", path.c_str(), rc);
    return false;
  }
  for (const char* k : keys) {
    // Runs at every start; for a hive that already has the key, the unique pair of parent and
    // folded name makes the insert do nothing.
    stmt ins(hv->db(), "INSERT OR IGNORE INTO hive_keys(parent, name, folded) VALUES(1, ?, ?)");
    ins.bind(1, std::string(k)).bind(2, fold(k)).step();
  }
  auto m = std::make_unique<mount>();
  m->root = root;
  m->name = name;
  m->base = true;
  m->h = std::move(hv);
  g_mounts.push_back(std::move(m));
  ++g_changes;
  return true;
}

}  // namespace

bool server_start(const std::string& instance_dir) {
  g_instance = instance_dir;
  std::string run = instance_dir + "/run";
  if (!qdwin::make_dirs(run) || !qdwin::make_dirs(instance_dir + "/registry")) {
    std::fprintf(stderr, "ntnoded: cannot make %s\n", run.c_str());
    return false;
  }
  // The lock comes before the hives and the socket. listen_local removes whatever stands at the
  // socket's path, which would cut off a server still running for this directory. The descriptor
  // is kept open, as closing it would release the lock.
  g_lock = ::open((run + "/ntnoded.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (g_lock < 0 || flock(g_lock, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "ntnoded: another server runs for %s\n", instance_dir.c_str());
    return false;
  }
  if (!open_base(kRootLocalMachine, "SYSTEM", "SYSTEM", {"ControlSet001", "Select"}) ||
      !open_base(kRootLocalMachine, "SOFTWARE", "SOFTWARE", {"Classes", "Microsoft"}) ||
      !open_base(kRootUsers, ".DEFAULT", "DEFAULT", {}) ||
      !open_base(kRootCurrentUser, "", "NTUSER.DAT", {"Software"}))
    return false;
  std::string path = qdwin::ntnoded_socket_path(instance_dir);
  g_listen = listen_local(path, "ntnoded");
  if (g_listen < 0) return false;
  on_stop_signals(on_signal);
  return true;
}

namespace {

// The longest a committed change waits for its sync: QD_REGISTRY_FLUSH_MS
// (1 to 60000), default 1000 ms.  A power loss takes at most that much of
// a hive; the death of a process takes nothing.
long flush_interval_ms() {
  static const long ms = [] {
    // Read once and kept. "250" gives 250, while an unset or empty variable, "0", "70000" and
    // "12x" all give 1000.
    const char* v = std::getenv("QD_REGISTRY_FLUSH_MS");
    char* end = nullptr;
    const long n = v ? strtol(v, &end, 10) : 0;
    return v && *v && end && *end == '\0' && n >= 1 && n <= 60000 ? n : 1000L;
  }();
  return ms;
}

std::chrono::steady_clock::time_point g_dirty_since;
bool g_dirty = false;

// Flushes every mounted hive with changes once the oldest unsynced change
// is flush_interval_ms() old; the poll's time-out until then.
int flush_due_hives() {
  bool any = false;
  for (auto& m : g_mounts) any = any || m->h->dirty();
  if (!any) {
    g_dirty = false;
    return 200;
  }
  const auto now = std::chrono::steady_clock::now();
  // The clock starts when this function first sees a change, and later changes do not restart it,
  // so steady writing cannot put the flush off. With 1000 ms, a call after 900 ms returns 100 as
  // the time-out, and the call at 1000 ms flushes.
  if (!g_dirty) {
    g_dirty = true;
    g_dirty_since = now;
  }
  const long waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - g_dirty_since).count();
  if (waited < flush_interval_ms()) return static_cast<int>(std::min(200L, flush_interval_ms() - waited));
  for (auto& m : g_mounts)
    if (m->h->dirty()) m->h->flush();
  g_dirty = false;
  return 200;
}

}  // namespace

void server_run(volatile bool* stop_flag) {
  while (!g_signalled && !(stop_flag && *stop_flag)) {
    std::vector<pollfd> fds;
    fds.push_back({g_listen, POLLIN, 0});
    for (auto& c : g_clients) fds.push_back({c->fd, POLLIN, 0});
    // The time-out is at most 200 ms, so stop_flag and due flushes are looked at even when no
    // client speaks. A signal interrupts poll with a negative result, and the loop's condition
    // then sees g_signalled.
    int n = ::poll(fds.data(), fds.size(), flush_due_hives());
    if (n <= 0) continue;
    // A new client is added at the end of g_clients and has no entry in fds this round, so the
    // pairing of fds[i] with g_clients[i - 1] still holds below.
    if (fds[0].revents & POLLIN) accept_client();
    // From the end, so that closing one keeps the others' indices.
    for (size_t i = fds.size() - 1; i >= 1; --i) {
      if (fds[i].revents == 0) continue;
      if (!serve_client(*g_clients[i - 1])) close_client(i - 1);
    }
  }
  while (!g_clients.empty()) close_client(g_clients.size() - 1);
  // The clients went first because dropping their handles writes to the mounts. Clearing the
  // mounts closes each hive, which brings its log into the file.
  g_mounts.clear();
  ::close(g_listen);
  ::unlink(qdwin::ntnoded_socket_path(g_instance).c_str());
}

}  // namespace ntnode

// Peer credentials (qdwin/peer.h), and the
// confinement of request paths to the configuration directory.
#include "qdqld_access.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "qdcf.h"
#include "qdgl_exc.h"
#include "qdpl.h"
#include "qdqld_os.h"
#include "qdwin/peer.h"

namespace {

// Judges a client by the kernel's view of its socket and a request's path by where it really
// leads. The socket's two addresses go to a replaceable call that finds the owning user. A path is
// resolved before it is compared with roots resolved the same way, so links cannot make the two
// sides differ. The directory setting is shared under a lock; the call table has none, so replace
// it only while no other thread uses it.
const qdqld_os_calls kDefaults{qdwin::tcp_peer_uid};
qdqld_os_calls g_os = kDefaults;

// Never destroyed, so a thread still running while the process exits can lock it.
std::mutex& dir_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::string& config_dir_setting() {
  static std::string* dir = new std::string;
  return *dir;
}

[[noreturn]] void outside(const std::string& path, const std::string& dir) {
  const std::string text = "qdqld: " + path + " is outside the configuration directory " + dir;
  throw exc_permission_denied_t(__FILE__, __LINE__, text.c_str());
}

// The path with every symbolic link followed; "" when it does not resolve.
std::string resolved(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, void (*)(void*)> r(realpath(path.c_str(), nullptr), free);
  return r ? std::string(r.get()) : std::string();
}

// The configuration directory, resolved.
std::string config_root() {
  std::string dir;
  {
    // Held for the copy only; the file system is asked after the lock is released.
    std::lock_guard<std::mutex> hold(dir_lock());
    dir = config_dir_setting();
  }
  if (dir.empty()) {
    char* name = nullptr;
    if (qdcf_get_name(qdcf_name_config, "qdmeta.cfg", &name) == 0) {
      dir = name;
      qdpl_free(name);
    }
  }
  const std::string root = dir.empty() ? std::string() : resolved(dir);
  // An empty root must not reach within(), which reads its last character.
  if (root.empty())
    throw exc_permission_denied_t(__FILE__, __LINE__,
                                  "qdqld: the configuration directory cannot be found");
  return root;
}

// The node's diagnostic directory (qdcf_name_diag), resolved; "" when it
// cannot be had.  The daemons keep their diagnostic databases there.
std::string diag_root() {
  char* name = nullptr;
  if (qdcf_get_name(qdcf_name_diag, "qdqld", &name) != 0) return std::string();
  std::string dir = name;
  qdpl_free(name);
  // Only the directory part is wanted: "/d/qdqld" gives "/d".
  const size_t slash = dir.rfind('/');
  return slash == std::string::npos ? std::string() : resolved(dir.substr(0, slash));
}

// With root "/a/cfg", "/a/cfg/x" passes; "/a/cfgs/x" fails because an "s" stands where the slash
// must be, and the root itself fails as not longer.
bool within(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         (root.back() == '/' || path[root.size()] == '/');
}

}  // namespace

qdqld_os_calls& qdqld_os() { return g_os; }
void qdqld_reset_os() { g_os = kDefaults; }

namespace qdqld {

std::string peer_refusal(int s) {
  sockaddr_in local{}, peer{};
  socklen_t n = sizeof local;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET)
    return "qdqld: connection refused: the address of its socket cannot be found";
  // getsockname has overwritten n with the length it stored.
  n = sizeof peer;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &n) != 0 || peer.sin_family != AF_INET)
    return "qdqld: connection refused: the address of its peer cannot be found";
  uid_t uid = 0;
  if (!qdqld_os().peer_uid(local, peer, &uid))
    return "qdqld: connection refused: the user of the client cannot be found";
  if (uid == 0 || uid == geteuid()) return "";
  return "qdqld: connection refused: the client runs as user " + std::to_string(uid) +
         ", not as root or as the daemon user " + std::to_string(geteuid());
}

std::string confined_path(const std::string& path) {
  const std::string root = config_root();
  if (path.empty()) outside(path, root);
  std::string full = resolved(path);
  if (full.empty()) {
    // Not there (yet): its directory must resolve into the tree, and its
    // own name be a plain one.  A dangling symbolic link is refused: the
    // file it would create could lie anywhere.
    struct stat st;
    // lstat does not follow links, so it finds an entry that realpath could not resolve.
    if (lstat(path.c_str(), &st) == 0) outside(path, root);
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // "x.db" gives ".", "/x.db" gives "/", and "/a/x.db" gives "/a".
    const std::string parent =
        slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash));
    // A path ending in a slash leaves an empty name; ".." would climb out of the directory
    // resolved below.
    if (name.empty() || name == "." || name == "..") outside(path, root);
    const std::string dir = resolved(parent);
    if (dir.empty()) outside(path, root);
    full = dir + (dir.back() == '/' ? "" : "/") + name;
  }
  if (within(full, root)) return full;
  const std::string diag = diag_root();
  if (diag.empty() || !within(full, diag)) outside(path, root);
  return full;
}

// Stored as given; config_root resolves it anew for each path checked.
void set_config_dir(const std::string& dir) {
  std::lock_guard<std::mutex> hold(dir_lock());
  config_dir_setting() = dir;
}

}  // namespace qdqld

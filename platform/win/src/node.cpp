// Node identity: instance directory, installation directory and the
// directories and object namespace derived from them; the hosts table, node
// names, node servers and the mapping of Windows paths.
#include "qdwin/node.h"

#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qdwin/errors.h"
#include "qdwin/node_os.h"

namespace qdwin {
namespace {

// Works out which node this process belongs to and turns node names and Windows paths into local
// ones. The instance directory, read from the environment on each call, is the starting point for
// the run and log directories, the node name, the object namespace and the drive mapping. Name
// lookups read the hosts file afresh and then fall back to this node's own entry. A share path on
// another node is mapped only after that node's server socket has answered a probe. Probes go
// through the replaceable call table g_os, which node_os() exposes and node_reset_os() restores.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A lone "/" stays as it is; cut to nothing, it would read as a variable that is not set.
// "/srv/n1//" gives "/srv/n1".
std::string strip_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// FNV-1a, 64 bits: stable across processes and builds.
uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  // Unsigned bytes keep the value independent of whether plain char is signed.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string ensured(const std::string& dir) {
  make_dirs(dir);
  return dir;
}

// Why dir, a directory of this user's in a place that every user may write
// to, cannot be trusted ("" when it can): made here with mode 0700 when
// missing, it must be a directory, not a link, owned by this user and
// closed to group and others.  A directory another user made first would
// hand that user the node's sockets and kernel objects.
std::string untrusted_because(const std::string& dir) {
  // EEXIST is no failure: the checks below judge whatever is already there.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::string("cannot be made: ") + std::strerror(errno);
  struct stat st;
  // lstat looks at the link itself; with stat the symbolic link test below could not succeed.
  if (lstat(dir.c_str(), &st) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  char why[96];
  if (st.st_uid != geteuid()) {
    std::snprintf(why, sizeof why, "is owned by uid %u, not by this user (uid %u)",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    return why;
  }
  // 077 covers the read, write and execute bits of group and others: mode 0750 leaves 050 and is
  // refused, 0700 leaves 0.
  if ((st.st_mode & 077) != 0) {
    std::snprintf(why, sizeof why, "is open to group or others (mode %04o)",
                  static_cast<unsigned>(st.st_mode & 07777));
    return why;
  }
  return "";
}

// The per-user fallback directory /tmp/qd-<uid>/<leaf>, each level checked;
// a program that would have to use an untrusted one stops here and says why.
std::string private_fallback(const char* leaf) {
  const std::string top = "/tmp/qd-" + std::to_string(getuid());
  // The order matters: the top level is checked before the leaf is made inside it. For uid 1000
  // and "run" these are /tmp/qd-1000 and then /tmp/qd-1000/run.
  for (const std::string& dir : {top, top + "/" + leaf}) {
    const std::string why = untrusted_because(dir);
    if (why.empty()) continue;
    std::fprintf(stderr, "%s: refusing to start: directory %s %s\n", program_invocation_short_name,
                 dir.c_str(), why.c_str());
    // _Exit runs no atexit handlers or static destructors.
    std::_Exit(EXIT_FAILURE);
  }
  return top + "/" + leaf;
}

// ASCII only, so the result does not depend on the locale.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string trimmed(const std::string& s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  // For blank input b is npos, and substr would throw on it.
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::string system_host_name() {
  char buffer[256];
  if (::gethostname(buffer, sizeof buffer) != 0) return std::string();
  // gethostname may leave a name that was cut short without its terminating null.
  buffer[sizeof buffer - 1] = 0;
  std::string name = buffer;
  // Keeps the first label: "node1.lan" gives "node1". Without a dot, find returns npos and the
  // whole name stays.
  return name.substr(0, name.find('.'));
}

std::string own_address() {
  const char* v = std::getenv("QD_NODE_ADDRESS");
  // A variable that is set but empty counts as not set.
  return v && *v ? std::string(v) : std::string("127.0.0.1");
}

// Connects to the local socket; 0 when the server accepted.
uint32_t real_server_probe(const std::string& socket_path) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because the copy below also takes the terminating
  // null.
  if (socket_path.size() >= sizeof address.sun_path) return ERROR_BAD_NETPATH;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return ERROR_BAD_NETPATH;
  int r;
  do {
    // A connect broken off by a signal is tried again, so a signal does not make a live server
    // look absent.
    r = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  ::close(s);
  return r == 0 ? ERROR_SUCCESS : ERROR_BAD_NETPATH;
}

// Kept constant beside the changeable g_os so that node_reset_os() has something to restore from.
const node_os_calls kRealCalls = {real_server_probe};
node_os_calls g_os = kRealCalls;

// Joins the parts of a drive or share path below root, applying "." and
// "..": false when ".." would leave root.
bool join_below(const std::string& root, std::string_view rest, std::string* out) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The test is <= so that the empty piece after a trailing slash is also handled; i then becomes
  // size + 1 and the loop ends.
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view part = rest.substr(i, j - i);
    // ".." takes back the last part kept: "a/../b" gives "b", while "a/../../b" finds nothing left
    // to take back and fails with *out untouched.
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string path = root;
  for (std::string_view part : parts) {
    path += '/';
    path += part;
  }
  *out = std::move(path);
  return true;
}

bool is_drive_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "X:..." below the instance directory: <instance>/drive/X/...
uint32_t map_drive(const std::string& instance, char drive, std::string_view rest,
                   std::string* out) {
  if (instance.empty()) return ERROR_PATH_NOT_FOUND;
  // The letter is put in upper case so that "c:" and "C:" share one directory; the case of the
  // rest is kept. With instance /srv/n1, both "c:/tmp/x" and "c:tmp/x" become
  // /srv/n1/drive/C/tmp/x.
  const std::string root = instance + "/drive/" + std::string(1, upper(drive));
  return join_below(root, rest, out) ? ERROR_SUCCESS : ERROR_BAD_PATHNAME;
}

// "//HOST/SHARE/rest" (slashes already turned).
uint32_t map_share(const std::string& own_instance, std::string_view path, std::string* out) {
  std::string_view body = path.substr(2);
  size_t slash = body.find('/');
  std::string_view host = body.substr(0, slash);
  // "//HOST" with nothing after it is refused here, since a share must follow the host.
  if (host.empty() || slash == std::string_view::npos) return ERROR_BAD_PATHNAME;
  std::string_view tail = body.substr(slash + 1);
  slash = tail.find('/');
  std::string_view share = tail.substr(0, slash);
  // A path that ends with its share has an empty rest and maps to the root of the drive.
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : tail.substr(slash + 1);
  if (share.empty()) return ERROR_BAD_PATHNAME;

  std::string instance;
  // This node's own name is tried first, so such a path needs neither the hosts file nor a running
  // server.
  const bool self = !own_instance.empty() && same_name(host, node_name_of(own_instance));
  if (self) {
    instance = own_instance;
  } else {
    host_entry entry;
    if (!find_host(host, &entry)) return ERROR_BAD_NETPATH;
    instance = entry.instance;
    // The hosts table may list this node under another name or by address; that also needs no
    // probe.
    const bool local = !own_instance.empty() && entry.instance == own_instance;
    if (!local && g_os.server_probe(node_server_socket(instance)) != 0)
      return ERROR_BAD_NETPATH;
  }
  // Only shares of the form "c$" exist. They are checked after the host, so an unreachable host is
  // reported before a bad share name.
  if (share.size() != 2 || share[1] != '$' || !is_drive_letter(share[0]))
    return ERROR_BAD_NET_NAME;
  return map_drive(instance, share[0], rest, out);
}

uint32_t map_path_from(const std::string& instance, std::string_view windows, std::string* out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  if (windows.empty()) return ERROR_BAD_PATHNAME;
  // The string_views handed on below point into this copy, which lives until the call ends.
  std::string path(windows);
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/')
    return map_share(instance, path, out);
  if (path.size() >= 2 && path[1] == ':' && is_drive_letter(path[0]))
    return map_drive(instance, path[0], std::string_view(path).substr(2), out);
  // The product's fixed installation path of its agent library.
  static constexpr std::string_view kHa = "/usr/ha/instance";
  // The character after the prefix must be "/" or the end: "/usr/ha/instance/lib" becomes
  // <instance>/ha/lib, while "/usr/ha/instance2" passes through as a plain path.
  if (path.compare(0, kHa.size(), kHa) == 0 && (path.size() == kHa.size() || path[kHa.size()] == '/')) {
    if (instance.empty()) return ERROR_PATH_NOT_FOUND;
    *out = instance + "/ha" + path.substr(kHa.size());
    return ERROR_SUCCESS;
  }
  *out = std::move(path);
  return ERROR_SUCCESS;
}

// The resolved form of a path: the existing part through realpath, the
// rest applied part by part.  Empty when a part of the rest climbs above /.
std::string resolved(const std::string& path) {
  std::string existing = path;
  std::string rest;
  char real[PATH_MAX];
  // Each turn moves the last component from existing to rest until realpath succeeds. For
  // /srv/n1/new/f with only /srv/n1 present, rest grows from "f" to "new/f".
  while (!existing.empty() && !realpath(existing.c_str(), real)) {
    size_t slash = existing.rfind('/');
    // No part of a relative path exists, so all of it is applied below the current directory.
    if (slash == std::string::npos) {
      rest = existing + (rest.empty() ? "" : "/" + rest);
      existing.clear();
      break;
    }
    rest = existing.substr(slash + 1) + (rest.empty() ? "" : "/" + rest);
    existing = existing.substr(0, slash);
    // The cut at a leading slash leaves nothing, which must mean the root and not a relative path.
    if (existing.empty()) existing = "/";
  }
  std::string base;
  if (existing.empty()) {
    if (!getcwd(real, sizeof real)) return std::string();
    base = real;
  } else {
    base = real;
  }
  // join_below puts a slash before each part, so a base of "/" would give "//x".
  if (base == "/") base.clear();
  std::string out;
  // The rest may not climb out of base: with /srv/n1 as base, "new/../../x" gives an empty result,
  // which path_inside takes as outside.
  if (!join_below(base, rest, &out)) return std::string();
  return out.empty() ? "/" : out;
}

}  // namespace

// The instance variable wins over the installation one. The result is empty when neither is set,
// and callers must allow for that.
std::string instance_dir() {
  std::string d = env("QD_INSTANCE_DIR");
  if (d.empty()) d = env("QD_INSTALL_DIR");
  return strip_slashes(d);
}

std::string install_dir() {
  std::string d = env("QD_INSTALL_DIR");
  if (!d.empty()) return strip_slashes(d);
  char buf[PATH_MAX];
  // readlink adds no terminating null, so the string below is built from the length n.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string exe(buf, static_cast<size_t>(n));
  std::string bin = exe.substr(0, exe.rfind('/'));
  // Two components are dropped: /opt/qd/bin/prog gives /opt/qd. For /bin/prog nothing is left,
  // which stands for "/".
  std::string top = bin.substr(0, bin.rfind('/'));
  return top.empty() ? "/" : top;
}

std::string program_path(const std::string& program) { return install_dir() + "/bin/" + program; }

// Creates the directory as a side effect. Without an instance it uses the per-user fallback, which
// ends the process when a check fails.
std::string run_dir() {
  std::string inst = instance_dir();
  if (inst.empty()) return private_fallback("run");
  return ensured(inst + "/run");
}

// Chooses between instance and fallback as run_dir does, so it can end the process too.
std::string log_dir() {
  std::string inst = instance_dir();
  if (inst.empty()) return private_fallback("log");
  return ensured(inst + "/log");
}

std::string object_namespace() {
  std::string inst = instance_dir();
  char real[PATH_MAX];
  // Two spellings of one directory, for instance through a link, must give the same prefix. If
  // realpath fails, the text is hashed as it stands.
  if (!inst.empty() && realpath(inst.c_str(), real)) inst = real;
  char buf[64];
  // The uid keeps users apart: uid 1000 gives "qd.1000.", sixteen hex digits and a final dot.
  std::snprintf(buf, sizeof buf, "qd.%u.%016llx.", static_cast<unsigned>(getuid()),
                static_cast<unsigned long long>(fnv1a(inst)));
  return buf;
}

bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  // An existing file that is not a directory makes the call fail.
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.rfind('/');
  // Parents are made first, by recursion that stops at the root. Their result can be ignored,
  // because the mkdir below fails when the parent is missing.
  if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
  // Another process may make the directory between stat and mkdir, so EEXIST counts as success.
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace qdwin

namespace qdwin {

// Hands out a reference, so an assignment through it changes the probe for the whole process until
// node_reset_os().
node_os_calls& node_os() { return g_os; }
void node_reset_os() { g_os = kRealCalls; }

std::string hosts_file() {
  std::string f = env("QD_HOSTS_FILE");
  return f.empty() ? install_dir() + "/etc/hosts" : f;
}

// The file is read on each call, so edits take effect at once. A file that cannot be opened gives
// an empty list.
std::vector<host_entry> read_hosts() {
  std::vector<host_entry> hosts;
  std::ifstream in(hosts_file());
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    host_entry e;
    // A line needs address, name and instance, separated by blanks; shorter and blank lines are
    // skipped and further fields ignored.
    if (!(fields >> e.address >> e.name >> e.instance)) continue;
    e.instance = strip_slashes(e.instance);
    hosts.push_back(std::move(e));
  }
  return hosts;
}

// The first matching line wins, and the table goes before this node's own entry. That own entry
// can have an empty instance, so callers that need a directory test for it.
bool find_host(std::string_view name_or_address, host_entry* out) {
  if (name_or_address.empty()) return false;
  for (host_entry& e : read_hosts()) {
    if (same_name(e.name, name_or_address) || e.address == name_or_address) {
      if (out) *out = std::move(e);
      return true;
    }
  }
  const std::string own = node_name();
  const std::string address = own_address();
  if (same_name(own, name_or_address) || address == name_or_address) {
    if (out) *out = host_entry{address, own, instance_dir()};
    return true;
  }
  return false;
}

// The first line of <instance>/hostname names the node; the system's host name stands in when the
// file is missing or that line is blank. Both are cut to the limit and put in upper case.
std::string node_name_of(const std::string& instance) {
  std::string name;
  if (!instance.empty()) {
    std::ifstream in(instance + "/hostname");
    std::string line;
    if (std::getline(in, line)) name = trimmed(line);
  }
  if (name.empty()) name = system_host_name();
  if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
  for (char& c : name) c = upper(c);
  return name;
}

std::string node_name() { return node_name_of(instance_dir()); }

// On entry *size is the room including the null. For NODE1 a smaller buffer fails with *size set
// to 6; success sets it to 5, without the null.
bool GetComputerName(char* buffer, uint32_t* size) {
  if (!buffer || !size) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::string name = node_name();
  if (*size < name.size() + 1) {
    *size = static_cast<uint32_t>(name.size() + 1);
    set_last_error(ERROR_BUFFER_OVERFLOW);
    return false;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<uint32_t>(name.size());
  return true;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

std::string system_root() {
  std::string root = env("SystemRoot");
  return root.empty() ? std::string("C:\\WINNT") : root;
}

std::string node_server_socket(const std::string& instance) {
  return instance + "/run/ntnoded.sock";
}

// An entry without an instance has no socket path to try, so it gets the same error as an unknown
// name.
uint32_t node_server_probe(std::string_view name_or_address) {
  host_entry e;
  if (!find_host(name_or_address, &e) || e.instance.empty()) return ERROR_BAD_NETPATH;
  return g_os.server_probe(node_server_socket(e.instance));
}

uint32_t map_path(std::string_view path, std::string* out) {
  return map_path_from(instance_dir(), path, out);
}

uint32_t map_path_on(const std::string& instance, std::string_view path, std::string* out) {
  // Slashes at the end are stripped because the mapping appends "/drive/" and "/ha" to the
  // instance.
  return map_path_from(strip_slashes(instance), path, out);
}

bool path_inside(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return false;
  const std::string r = resolved(root);
  const std::string p = resolved(path);
  if (r.empty() || p.empty()) return false;
  // Every absolute path lies below "/". The general test would miss them, as it looks for a second
  // slash at position 1.
  if (r == "/") return true;
  // The slash after the prefix keeps /srv/n10 from counting as inside /srv/n1.
  return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

}  // namespace qdwin

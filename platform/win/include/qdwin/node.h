// The node this process belongs to.
//
// A node is an instance directory plus a loopback address.  The instance
// directory is QD_INSTANCE_DIR, else QD_INSTALL_DIR; everything node-wide
// derives from it: the kernel-object namespace (so two nodes on one machine
// never share a named mutex, event or mapping), the run directory for local
// sockets, and the product's log.  The installation directory (QD_INSTALL_DIR)
// holds the programs in bin/.
//
// This is the one place where the product's Windows paths meet the Linux
// tree: callers ask for a directory here and never build one themselves.
//
// The cluster's nodes are named in one hosts table (hosts_file()), lines
//
//     address NAME instance-directory        e.g. 127.0.0.3 NODE3 /tmp/c/node3
//
// ('#' starts a comment).  It is how a node finds another by name: its
// address (gethostbyname in qdwin/winsock.h), its instance directory (for
// "\\NODE3\C$\..." paths) and its node server (node_server_socket()).
//
// Windows paths.  map_path() is the one mapping from the product's Windows
// paths to this tree:
//
//     "C:\WINNT\Cluster\CLUSDB"    <instance>/drive/C/WINNT/Cluster/CLUSDB
//     "\\NODE3\C$\WINNT"          <NODE3's instance>/drive/C/WINNT
//     "/usr/ha/instance/x"          <instance>/ha/x   (the product's fixed path)
//     "/var/tmp/x", "rel\x"         "/var/tmp/x", "rel/x"   (stay, '\' as '/')
//
// Thread-safe.  The values are read from the environment and the files on
// every call, so a process that changes QD_INSTANCE_DIR before creating
// objects gets the new node (tests do; daemons never do).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qdwin {

// The instance directory, without a trailing '/'.  Empty when neither
// QD_INSTANCE_DIR nor QD_INSTALL_DIR is set.
std::string instance_dir();

// The installation directory (QD_INSTALL_DIR) without a trailing '/'.  When
// unset: the directory above the one that holds the running program.
std::string install_dir();

// install_dir() + "/bin/" + program.
std::string program_path(const std::string& program);

// The node's run directory (instance_dir()/run), created with mode 0700 when
// missing.  Local sockets and other per-node rendezvous live here.  Falls back
// to a per-user directory under /tmp when there is no instance directory:
// /tmp/qd-<uid>/run, each level made with mode 0700 and used only when it is
// a directory (not a link) owned by this user with no group or other
// access.  Otherwise the process ends at once with status 1 after one line
// on standard error: "<program>: refusing to start: directory <path> <why>"
// (another user may have made it first to take the node's objects).
std::string run_dir();

// The node's log directory (instance_dir()/log), created when missing; the
// same fallback and checks as run_dir (/tmp/qd-<uid>/log).
std::string log_dir();

// Prefix of every kernel-object name of this node: it names the node by a
// hash of its canonical instance directory and the user id, so two nodes
// never meet.  Used by the kernel-object module only.
std::string object_namespace();

// Creates the directory and its parents (mode 0700); true when it exists.
bool make_dirs(const std::string& path);

// ---- Node names ------------------------------------------------------------

// Computer names are at most this many characters (NetBIOS names).
constexpr size_t MAX_COMPUTERNAME_LENGTH = 15;

// One line of the hosts table.
struct host_entry {
  std::string address;   // dotted IPv4 text
  std::string name;      // as written; compared without case
  std::string instance;  // instance directory, without a trailing '/'
};

// The cluster hosts table: QD_HOSTS_FILE, else install_dir() + "/etc/hosts".
std::string hosts_file();

// Every well-formed line of the table, in file order; empty when there is no
// table.  Lines with fewer than three fields are skipped.
std::vector<host_entry> read_hosts();

// The node of a name (without case) or of a dotted address: the table's line
// first; else this node itself when name is node_name() or node_address text
// given by QD_NODE_ADDRESS.  false when neither knows it.
bool find_host(std::string_view name_or_address, host_entry* out);

// The name a node with this instance directory has: its file "hostname"
// (first line, blanks trimmed), else the system's host name up to its first
// '.'; upper case, at most MAX_COMPUTERNAME_LENGTH characters.
std::string node_name_of(const std::string& instance);

// This node's name: node_name_of(instance_dir()).  What gethostname and
// GetComputerName give ("NODE1").
std::string node_name();

// GetComputerName: copies node_name() with its terminator into buffer, whose
// size (*size, in characters) must hold both; then *size is the name's
// length.  Else false with ERROR_BUFFER_OVERFLOW (111) and *size the
// characters needed with the terminator; null arguments: 87.
bool GetComputerName(char* buffer, uint32_t* size);

// Case-blind equality of two names (ASCII), as Windows compares computer,
// share and file names.
bool same_name(std::string_view a, std::string_view b);

// The node's SystemRoot: the variable SystemRoot, else "C:\WINNT".  Every
// node of a cluster has the same.
std::string system_root();

// ---- Node servers ------------------------------------------------------------

// Where the node server of the node with this instance directory listens
// (a local stream socket): <instance>/run/ntnoded.sock.
std::string node_server_socket(const std::string& instance);

// Whether a node's server answers: 0 when a connection to its socket is
// accepted, ERROR_BAD_NETPATH (53) when the node is unknown or its server is
// down.  name_or_address as find_host takes it; through the node_os seam.
uint32_t node_server_probe(std::string_view name_or_address);

// ---- Windows paths -----------------------------------------------------------

// Maps a Windows (or Linux) path as this node sees it into *out (rules
// above).  '\' is '/'; a drive letter is upper case; in a drive or share
// path "." and empty parts drop and ".." takes back one part.  Results:
//   0                       mapped
//   ERROR_BAD_NETPATH 53    "\\HOST\..." names no known node, or its server
//                           is down (node_server_probe)
//   ERROR_BAD_NET_NAME 67   a share other than the administrative "X$"
//   ERROR_BAD_PATHNAME 161  ".." above the drive or share root, a share path
//                           without share, an empty path
//   ERROR_PATH_NOT_FOUND 3  a drive path on a node without instance directory
uint32_t map_path(std::string_view path, std::string* out);

// map_path as the node with this instance directory sees it (a node server
// maps a remote caller's path so); share paths of that node itself are not
// probed.
uint32_t map_path_on(const std::string& instance, std::string_view path, std::string* out);

// Whether a Linux path lies inside the tree at root (or is root), once both
// are resolved: symbolic links of the existing part followed, "." and ".."
// of the rest applied.  A server checks a file a request names with it
// (ERROR_BAD_PATHNAME when it is outside).
bool path_inside(const std::string& root, const std::string& path);

}  // namespace qdwin

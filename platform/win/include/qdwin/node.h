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
// Thread-safe.  The values are read from the environment on every call, so a
// process that changes QD_INSTANCE_DIR before creating objects gets the new
// node (tests do; daemons never do).
#pragma once
#include <string>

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

}  // namespace qdwin

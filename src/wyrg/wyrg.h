// wyrg.h: the cluster registry library.  It prepares, saves, loads, restores
// and cleans the cluster hive (HKLM\Cluster, file %SystemRoot%\Cluster\CLUSDB)
// of every node of the node list, and starts and stops Windows services on
// the nodes, all from one machine: a node's files through its administrative
// share ("\\HOST\C$\..."), its hive through a remote registry connection,
// its services through its service control manager.
//
// Layers, bottom to top:
//   hive primitives     the seven wyrg_*_cluster_hive functions on one
//                       registry root or one directory
//   wyrg_net_hkey       one node's registry root with the hive members
//                       (wyrg_net_hkey_remote: another node's, connected)
//   wyrg_net_host       the node list read once from wyconfig.txt, one
//                       wyrg_net_hkey per node
//   wyrg_net_drive      one node's directories, from here and on the node
//   wyrg_service*       one node's service manager and one service on it
//   all-node operations init, save, load, unload, backup, restore,
//                       uninstall, service start and stop (one node or all)
//
// Node files (directories of wyrg_net_drive):
//   cluster directory   %SystemRoot%\Cluster       CLUSDB, the MSCS hive
//   product directory   ...\Cluster\MVQD           Cluster.ORG (the hive as
//                       MSCS left it), Cluster (the product's saved hive),
//                       Cluster.Info (a saved copy), Cluster.ID
//   MSCS directory      ...\Cluster\MSCS           quorum log, temporary files
//   backup directories  <dir>\backup               files moved aside
//
// Text: paths and names are wide (wchar_t, as qdwinreg's W calls take
// them); host names given on a command line are narrow (UTF-8); the node
// list keeps UTF-16 values (qdgl_value UNI).  wyrg_wide / wyrg_utf8 convert.
//
// Results: the free functions return Windows error codes (0 success) and
// never let an exception out; WYRG_RC_INTERNAL_ERROR marks an operation that
// an exception ended.  The classes raise the general library's exceptions
// (exc_t family).  The process's backup and restore privileges are enabled
// by the hive primitives and stay enabled until wyrg_reset_privileges.
//
// Threads: every call may come from any thread.  The all-node service
// operations and wyrg_init_hive run one detached thread per node and wait
// for all of them in list order; every other operation runs on the calling
// thread.  Two operations on the same node must not run at the same time.
//
// Time: services are polled once a second (divided by QD_WYRG_TIME_DIVISOR
// when set: for tests only), at most timeout_s times.
#pragma once

#include <stdint.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "qdgl_ntarray.h"
#include "qdgl_sync.h"
#include "qdgl_value.h"
#include "qdwin/svc.h"
#include "qdwin/wintypes.h"

#define WYRG_EXPORT __attribute__((visibility("default")))

// An operation ended by an exception (the cluster service's value for it).
constexpr uint32_t WYRG_RC_INTERNAL_ERROR = 0x20650001u;
// reset_node_id: the hive lists more than one node.
constexpr uint32_t WYRG_RC_MORE_THAN_ONE_NODE = 999991u;
// The all-node operations refuse node lists of this many nodes or more.
constexpr unsigned WYRG_MAX_SIZE = 256;

// ---- text ---------------------------------------------------------------------

// UTF-8 to wide and back; invalid sequences become U+FFFD.  Any thread.
WYRG_EXPORT std::wstring wyrg_wide(const char* utf8);
WYRG_EXPORT std::string wyrg_utf8(const wchar_t* wide);
// A UTF-16 text (a UNI value of the node list) as a wide string.
WYRG_EXPORT std::wstring wyrg_wide(const unsigned short* utf16);

// ---- node registry ----------------------------------------------------------------

// One node's registry root (HKEY_LOCAL_MACHINE of this machine) with the
// cluster hive operations.  Owned by the node list; a node thread uses only
// its own node's object, so the class holds no lock.  Members return the
// primitives' Windows error codes.
class WYRG_EXPORT wyrg_net_hkey : qdgl_ban_copy {
 public:
  // Save mode: keep_existing leaves an existing target file alone (nothing
  // saved, 0); overwrite deletes it and saves anew.
  enum mode { keep_existing = 0, overwrite = 1 };

  // _hkey = HKEY_LOCAL_MACHINE, _host = "\\" + host.
  explicit wyrg_net_hkey(const wchar_t* host);
  virtual ~wyrg_net_hkey();

  // wyrg_save_cluster_hive(_hkey, ...).
  virtual uint32_t save_cluster_hive(const wchar_t* remote_path, const wchar_t* local_path, mode m);
  // wyrg_load_cluster_hive(_hkey, ...).
  virtual uint32_t load_cluster_hive(const wchar_t* remote_path, const wchar_t* local_path);
  // wyrg_unload_cluster_hive(_hkey).
  virtual uint32_t unload_cluster_hive();
  // Mounts the source file, saves it as the destination file (mode), unmounts
  // it and mounts the destination: the source stays untouched, the
  // destination is the mounted hive afterwards.  The first failure is the
  // result (a missing source: 2 or 3, the former hive unmounted).
  virtual uint32_t restore_cluster_hive(const wchar_t* dest_remote, const wchar_t* dest_local,
                                        const wchar_t* source_remote, const wchar_t* source_local,
                                        mode m);
  // Unmounts a mounted hive, then wyrg_backup_cluster_hive(path,
  // wyrg_backup_all).
  virtual uint32_t backup_cluster_hive(const wchar_t* path);
  // Copies the node identifier of the mounted hive (the one subkey of
  // Cluster\Nodes) into "NodeId" of the key
  // SYSTEM\ControlSet001\Services\ClusSvc\Parameters.  No subkey or more
  // than one: WYRG_RC_MORE_THAN_ONE_NODE and
  // "NodeId" keeps its value.
  virtual uint32_t reset_node_id();
  // Deletes the files of directory path and the directory (a missing one:
  // 0).  A failed file deletion does not change the result; the directory's
  // removal does.
  virtual uint32_t remove_mvqd(const wchar_t* path);
  // Whether HKLM\Cluster opens under _hkey.
  virtual bool is_hive_loaded() const;
  virtual HKEY get_hkey() const;

  // "\\" + the node's name.
  const std::wstring& host_name() const { return _host; }

 protected:
  // Empty _host, null _hkey: for the derived class, which sets both.
  wyrg_net_hkey();

  HKEY _hkey;
  std::wstring _host;
};

// Another node's registry root: RegConnectRegistry("\\" + host).  A node
// that cannot be reached keeps a null root (only traced); every registry
// operation on it then fails with 6.  The destructor closes the root and
// cancels the "\\host\ipc$" connection (a failure only traced).
class WYRG_EXPORT wyrg_net_hkey_remote : public wyrg_net_hkey {
 public:
  explicit wyrg_net_hkey_remote(const wchar_t* host);
  ~wyrg_net_hkey_remote() override;
};

// ---- hive primitives (any thread; no state between calls) ---------------------------

// wyrg_backup_cluster_hive: all also moves the parent directory's CLUSDB*
// files into <parent>\backup; quorum_only moves the directory's files only.
enum wyrg_backup_mode { wyrg_backup_all = 0, wyrg_backup_quorum_only = 1 };

// Load and save take the file twice: remote_path as this machine reaches it
// (for another node a "\\HOST\C$\..." path), local_path as the node names it
// (the registry of the node opens it).  For this machine both are the same.

// Whether the key Cluster opens under root.
WYRG_EXPORT bool wyrg_is_cluster_hive_loaded(HKEY root);
// Mounts local_path as root\Cluster.  The file is tested (remote_path)
// before anything is unmounted: missing gives 2 or 3 and a mounted hive
// stays mounted; else a mounted hive is unmounted first (its failure is the
// result), then RegLoadKey's result.
WYRG_EXPORT uint32_t wyrg_load_cluster_hive(HKEY root, const wchar_t* remote_path,
                                            const wchar_t* local_path);
// Flushes root and unmounts root\Cluster; 87 (nothing mounted) counts as 0.
WYRG_EXPORT uint32_t wyrg_unload_cluster_hive(HKEY root);
// Saves root\Cluster into local_path: a missing file is written in either
// mode; an existing one is kept (keep_existing, 0) or deleted and written
// anew (overwrite; a failed deletion is the result and the file stays).
WYRG_EXPORT uint32_t wyrg_save_cluster_hive(HKEY root, const wchar_t* remote_path,
                                            const wchar_t* local_path, wyrg_net_hkey::mode m);
// RegRestoreKey of root\Cluster from file (not volatile, not forced).
WYRG_EXPORT uint32_t wyrg_restore_cluster_hive(HKEY root, const wchar_t* file);
// Moves the files of directory path into path\backup (made when missing),
// with wyrg_backup_all the parent's CLUSDB* files too into <parent>\backup.
// A missing directory: 2 or 3, nothing created.  A file that cannot be moved
// (a name clash in the backup directory) stays and does not change the result.
WYRG_EXPORT uint32_t wyrg_backup_cluster_hive(const wchar_t* path, wyrg_backup_mode m);
// Disables every privilege of the process token.
WYRG_EXPORT uint32_t wyrg_reset_privileges();

// ---- node list ----------------------------------------------------------------

// The cluster's nodes: lines 3 and later of <config>\wyconfig.txt (qdcf_get_name
// kind 6; lines 1 and 2, the cluster's name and address, are not used here),
// read once per process on the first call of host(), in file order, each
// without its line end (LF and a CR before it).  A missing file or fewer
// than three lines leave the list null: then get_list().as_value_array() and
// get_node_index raise exc_invalid_cast_t, and the all-node operations fail.
// Any thread; the accessors take the lock (which the same thread may take
// again); the registry objects are used without it.
class WYRG_EXPORT wyrg_net_host : qdgl_ban_copy {
 public:
  // The only instance; built on the first call (its only escaping failure:
  // exc_assertion_failed_t when qdcf_get_name fails).
  static wyrg_net_host& host();
  ~wyrg_net_host();

  // The node list: null, or an array of UNI values (UTF-16 names).
  qdgl_value& get_list();
  // Index of the first node whose name equals name without case;
  // exc_does_not_exist_t when none does.
  int get_node_index(const wchar_t* name);
  // Whether name is this machine (its host name up to the first '.',
  // without case); false when the host name cannot be read.
  bool is_local_host(const wchar_t* name);
  // The registry object of node index (index < number of nodes, else
  // exc_domain_overflow_t).
  wyrg_net_hkey& operator[](unsigned index);
  // Number of nodes (0 while the list is null).
  unsigned size();
  // Node index's name (wide); exc_domain_overflow_t past the end.
  std::wstring name(unsigned index);

 private:
  wyrg_net_host();

  qdgl_value _list;
  qdgl_sync_lock_private _lock;
  std::vector<wyrg_net_hkey*> _table;
};

// ---- node paths -------------------------------------------------------------------

// One node's directories as this machine reaches them (remote) and as the
// node names them (local); for another node this machine is connected to
// its share "\\host\X$" (X: the drive of this machine's SystemRoot) while
// the object lives.  Every node is taken to have this machine's SystemRoot
// (qdgl_env_get("SystemRoot"), else qdwin::system_root()).  One object per
// node and step, on the thread that uses it.
class WYRG_EXPORT wyrg_net_drive : qdgl_ban_copy {
 public:
  // Raise exc_t (throw_w32_error) when the share cannot be connected or the
  // name cannot be converted.
  explicit wyrg_net_drive(const char* host);
  explicit wyrg_net_drive(const wchar_t* host);
  // Cancels the share connection: 2250 (not connected) is only traced;
  // another failure raises the Win32-error exception when no exception is
  // in flight, else it is traced as an error record.
  ~wyrg_net_drive() noexcept(false);

  // Makes sure the product directory exists: 0 also when its creation
  // failed (the next file operation then fails); a failed test other than
  // 2 or 3 is the result.
  uint32_t setup_mvqd_dir();

  std::wstring get_remote_root() const;       // cluster directory from here
  std::wstring get_local_root() const;        // cluster directory on the node
  std::wstring get_remote_path() const;       // product directory from here
  std::wstring get_local_path() const;        // product directory on the node
  std::wstring get_remote_mscs_path() const;  // MSCS directory from here
  bool is_local() const { return _is_local; }

 private:
  void init(const wchar_t* host);

  bool _is_local = false;
  std::wstring _remote_drive;  // "\\host\X$"; empty for this machine
  std::wstring _remote_root;
  std::wstring _local_root;
};

// ---- service control ---------------------------------------------------------------

// One node's service control manager (empty host: this machine).  Raises
// exc_t (throw_w32_error with the last error) when it cannot be opened.
class WYRG_EXPORT wyrg_service_manager {
 public:
  explicit wyrg_service_manager(const wchar_t* host);
  ~wyrg_service_manager();
  wyrg_service_manager(const wyrg_service_manager&) = delete;
  wyrg_service_manager& operator=(const wyrg_service_manager&) = delete;

  qdwin::SC_HANDLE _hScm;
  std::wstring _host;
};

// One service on a node.  The constructor opens it (at most five tries;
// then exc_t with the last error, 1060 for an unknown service).
class WYRG_EXPORT wyrg_service {
 public:
  // keep_start_type never changes the start type; demand_start switches a
  // service found running to demand start.
  enum mode { keep_start_type = 0, demand_start = 1 };

  wyrg_service(wyrg_service_manager& scm, const wchar_t* name);
  ~wyrg_service();
  wyrg_service(const wyrg_service&) = delete;
  wyrg_service& operator=(const wyrg_service&) = delete;

  // Starts the service (argument: one start argument, null or empty for
  // none) unless it runs; then polls once a second at most timeout_s times.
  // A service found running is not started again (with demand_start its
  // start type becomes demand start).  0 when it runs at the end, else 1053.
  uint32_t start(unsigned long timeout_s, const wchar_t* argument, mode m);
  // Stops the service unless it is stopped: a start in progress is let
  // settle first, within the same time-out; polls as start.  0 when it is
  // stopped at the end, else 1053 (also for a start that never settles).
  uint32_t stop(unsigned long timeout_s);
  // *running: whether it runs now (with demand_start a running service is
  // switched to demand start).  Always 0.
  uint32_t is_running(bool* running, mode m);

  wyrg_service_manager& _scm;
  qdwin::SC_HANDLE _hService;
  std::wstring _name;
};

// The work record of one node thread of the fan-out (wyrg_init_hive,
// wyrg_service_start, wyrg_service_stop): written by the calling thread
// before the node thread starts, result written by the node thread before it
// posts done, read by the calling thread after done.
struct WYRG_EXPORT wyrg_node_job {
  // node_index -1, timeout_s 500, mode demand_start.
  wyrg_node_job();
  wyrg_node_job(int node_index, const wchar_t* service, uint32_t timeout_s,
                const wchar_t* argument, wyrg_service::mode mode);
  ~wyrg_node_job();
  wyrg_node_job(const wyrg_node_job&) = delete;
  wyrg_node_job& operator=(const wyrg_node_job&) = delete;

  int node_index;
  unsigned long result;
  qdgl_sync_sema_private done;
  std::wstring service;
  std::wstring argument;  // may be empty
  unsigned long timeout_s;
  wyrg_service::mode mode;
};

// The host name of a command line as a wide name: "." (without case) is this
// machine's host name up to its first '.'; any other name as given.  0, or
// the last error when the host name cannot be read or converted.
WYRG_EXPORT uint32_t resolve_host_name(std::wstring* wide_out, const char* host);

// Service start and stop on every node of the node list (one thread per
// node, results in list order: the last failing node's code, or 0) or on one
// node (host "." is this machine; it need not be in the list).  A node whose
// manager or service cannot be opened fails with that error (1722 for a
// manager that does not answer, 1060 for an unknown service).
WYRG_EXPORT uint32_t wyrg_service_start(const wchar_t* service, uint32_t timeout_s,
                                        const wchar_t* argument, wyrg_service::mode m);
WYRG_EXPORT uint32_t wyrg_service_start_on_node(const wchar_t* service, uint32_t timeout_s,
                                                const wchar_t* argument, wyrg_service::mode m,
                                                const char* host);
WYRG_EXPORT uint32_t wyrg_service_stop(const wchar_t* service, uint32_t timeout_s,
                                       wyrg_service::mode m);
WYRG_EXPORT uint32_t wyrg_service_stop_on_node(const wchar_t* service, uint32_t timeout_s,
                                               wyrg_service::mode m, const char* host);

// ---- hive operations on all nodes --------------------------------------------------

// Prepares every node at once (one thread per node): stops a running
// "clussvc" (360 s, demand start; a failed stop is that node's result and
// nothing is saved or moved there), keeps the hive as MSCS left it in
// Cluster.ORG (written the first time only), moves the MSCS directory's
// files into its backup directory and leaves a hive mounted: the node's
// CLUSDB the first time, a fresh copy of Cluster.ORG written over CLUSDB
// later.  A failure on one node never stops the others; the result is the
// last failing node's code in list order.
WYRG_EXPORT uint32_t wyrg_init_hive();
// Saves every node's mounted hive as product directory\name, nodes in list
// order; a node without a mounted hive first: 2, nothing written.
WYRG_EXPORT uint32_t wyrg_save_hive(const wchar_t* name, wyrg_net_hkey::mode m);
// The same for one node (host "." is this machine); a host not in the list:
// WYRG_RC_INTERNAL_ERROR; no mounted hive: 2.
WYRG_EXPORT uint32_t wyrg_save_hive_on_node(const wchar_t* name, wyrg_net_hkey::mode m,
                                            const char* host);
// Unmounts every mounted hive (a failure: 4), then mounts product
// directory\name on every node in list order (the first failure returned).
WYRG_EXPORT uint32_t wyrg_load_hive(const wchar_t* name);
// Unmounts the hive on every node; the last failure's code, or 0.
WYRG_EXPORT uint32_t wyrg_unload_hive();
// Unmounts every hive (a failure: 4), then moves every node's MSCS files and
// CLUSDB files into the backup directories.
WYRG_EXPORT uint32_t wyrg_backup_hive();

// ---- restore and uninstall ------------------------------------------------------------

// Stops "MVQD" (500 s) and "clussvc" (100 s, demand start) and unmounts the
// hives, then makes the product's saved hive (product directory\Cluster) the
// node's CLUSDB and mounts it; every node, or one node (host "." is this
// machine; a host not in the list: nothing stopped, non-zero).
WYRG_EXPORT uint32_t wyrg_restore_hive();
WYRG_EXPORT uint32_t wyrg_restore_hive_on_node(const char* host);
// Stops the services and unmounts the hives, then hands every node back to
// MSCS: Cluster.ORG becomes CLUSDB (the former files moved into the backup
// directories), "NodeId" is set from it, nothing stays mounted and the
// product directory is removed.  A node lacking Cluster.ORG: 2 or 3 before
// any file is moved.  The node identifier reset and the removal visit every
// node; the first failure of either is the result.
WYRG_EXPORT uint32_t wyrg_uninstall();
WYRG_EXPORT uint32_t wyrg_uninstall_on_node(const char* host);

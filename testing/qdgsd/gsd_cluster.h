// The multi-node harness of the group services tests: a cluster of 1 to
// kMaxNodes (64) nodes on one machine, each node an instance directory of its own with its
// loopback address 127.0.0.(first_address + i - 1), its databases, its
// stand-in database daemon qdqld, its stand-in topology daemon qdtsd and the
// daemon under test (a program the test names: the group services test
// driver, qdgsd, or a small qdrm program).  Used by the tests' fixture
// (gsd_cluster_fixture.h) and by the command gscluster.
//
// Layout under the cluster directory D:
//   D/net_shim.conf       the data-path fault table of every daemon (net_shim.h)
//   D/node<N>/            node N's instance directory: config/ (databases),
//                         services (QD_SERVICES_FILE: its database daemon's
//                         port, and "qdgs_remote", the daemons' messaging
//                         port, the same on every node), qdtsd.conf (all N
//                         nodes, the cluster's interval_ms and missed),
//                         ready (the daemon's daemon-control reports),
//                         cluster.key (the test process's cluster key,
//                         the same on every node),
//                         log/ (qdgsd.log, qdlg.log, qdtsd.log, the daemon's
//                         standard error in daemon.stderr, harness.log)
// Ports are chosen free for each cluster, so clusters run side by side.
//
// Nodes are numbered 1 to N (node 0 is configured in no topology).  The
// daemon is started with "-cc" (when control_channel) and the daemon-control
// test double reporting to QDCC_READY_FILE (qdtest::qdcc_double_env), so
// that its "ready" report says it serves; its standard output goes to
// /dev/null unless daemon_stdout.  A supervisor thread reaps a daemon that
// exits, notes its status in harness.log and, when the node is set to
// restart or the daemon ended with an exit status of the name server (10 to
// 15: it left its domain to join another), starts a new incarnation (daemon
// control's part).
//
// Faults: link faults and partitions of the data path through the shim's
// table (rewritten whole and renamed into place); partitions and stopped
// heartbeats of the topology through qdtsctl on the nodes concerned.
//
// Namespace mode (netns, root only): each node's processes run in a network
// namespace of its own, the namespaces joined by veth pairs to a bridge in
// another (netns_cluster.h, loopback plan): every node keeps its address
// 127.0.0.x inside its namespace, so qdtsd.conf, the services files and the
// shim's table are the same as without; only the node's own address is
// local to it, and the others are reached across the bridge as on a
// network.  Every process of a node starts from a thread that is in the
// node's namespace for the moment; faults, process control and the control
// channels (local sessions in the node's directory) work as without.
// netns_unavailable() says why the mode cannot work here (not root, no ip
// command); Up then fails with that reason.  Teardown kills whatever runs
// in the namespaces and deletes them with their links; so do exit() and
// SIGINT, SIGTERM and SIGHUP.
//
// Hosts mode (hosts, with netns): each node's namespace also has its own host
// name, node<n>, and link_delay_ms delays each node's link to the bridge.
//
// Teardown (Down, the destructor) kills every process it started with
// SIGKILL (so it works under ThreadSanitizer too, where a signal to a
// sleeping daemon is held back), reaps them and removes the cluster
// directory with every socket, object and file of the nodes
// (keep_directory keeps the logs and removes only the run directories).
// A start that fails (Up, or a start or restart of a node's daemon waiting
// for its ready report, or one that the user marks with
// keep_after_failed_start) keeps them too, and Down says on standard error
// where they are.
//
// Failures: Up returns false with the reason in error(); the other calls
// return false (or -1) when a process cannot be started, a command fails
// or a wait runs out.  Every wait is bounded.
//
// Threads: one thread (the test's) calls a cluster; the supervisor thread
// is the cluster's own.  The process environment is changed only for the
// moment a node's database is laid out or its database daemon started, and
// every start of a process by the cluster is serialised with that.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "net_shim.h"

class netns_cluster;

namespace gsd_cluster {

// The most nodes a cluster of the harness has.
constexpr int kMaxNodes = 64;

// Which path a partition or heal touches.
enum class fault_path {
  both,      // the data path (shim) and the topology (qdtsctl isolate)
  data,      // the shim only
  topology,  // qdtsctl only
};

struct options {
  int nodes = 3;                         // 1 to kMaxNodes
  int first_address = 1;                 // node i is 127.0.0.(first_address + i - 1)
  int interval_ms = 100;                 // qdtsd heartbeat interval ...
  int missed = 5;                        // ... and missed beats: the detection time
  std::string directory;                 // the cluster directory; empty: <instance dir>/cluster
  std::string daemon;                    // program path of the daemon under test; empty: none
  std::vector<std::string> daemon_args;  // after "-cc"
  std::vector<std::string> daemon_env;   // "NAME=value", on top of the node's
  bool control_channel = true;           // "-cc" and QDCC_READY_FILE
  bool start_daemons = true;             // Up starts every node's daemon, in node order
  bool wait_ready = true;                // Up waits for every daemon's "ready"
  bool daemon_stdout = false;            // into log/daemon.stdout, not /dev/null
  bool keep_directory = false;           // Down keeps logs and databases
  // Windows nodes: Up writes the hosts file D/hosts naming the nodes NODE1
  // to NODEn (each node's instance directory gets its "hostname"), puts
  // QD_HOSTS_FILE and SystemRoot "C:\WINNT" into every process's
  // environment and starts each node's server ntnoded before its other
  // processes (its log in log/ntnoded.stderr).
  bool nt_nodes = false;
  // With nt_nodes: each node's service manager ntsvcd starts after its
  // ntnoded (its standard error in log/ntsvcd.stderr) and starts the
  // node's auto-start services; a node's kill (kill_node) and restart
  // (restart_node) end and start it with the node, so a restart is a boot.
  bool service_manager = false;
  // With service_manager: shutdown requests are carried out.  Each node's
  // manager runs with QD_SVC_SHUTDOWNS=1: after a request's delay it sends
  // shutdown to the node's services, ends them and exits (0 power off, 3
  // reboot; ntsvc_shutdown.h); the supervisor then ends the node's other
  // processes as kill_node does and, for a reboot, boots the node again.
  // Without it a request stays a line of log/shutdown.log.
  bool carry_shutdowns = false;
  // With service_manager: each node gets a one-node Microsoft cluster of
  // its own, "CLUSTER<n>" with node id n (mscssetup, its output in
  // log/mscssetup.out), and Up starts its clussvc and waits until it serves.
  bool mscs = false;
  bool netns = false;                    // each node in a network namespace of its own (root)
  // With netns: each node a host of its own, its host name "node<n>" (a
  // UTS namespace of the node's, which every process of the node shares),
  // and with link_delay_ms every frame on its link to the bridge delayed
  // that long each way (netns_cluster::set_link_delay).
  bool hosts = false;
  int link_delay_ms = 0;
  int incarnation = 41;                  // the computer databases' start value
  int log_level = 1567;                  // qdgs_environment log_level
  int start_timeout_ms = 30000;
  // Daemon control: Up writes each node's daemon-control tables (qdqld,
  // qdtsd and the daemon, each run as "path -cc" in that order; the
  // daemon must be a program of the build's bin) and its trace settings,
  // and starts the node by "qdccmgr start"; the node's controller qdccd
  // then starts, watches and restarts them.  kill_daemon is kill -9 (daemon
  // control restarts the node's three), restart_daemon "qdccmgr restart",
  // start_daemon "qdccmgr start", Down "qdccmgr stop" on every node.  Pids
  // come from the node's daemon-control block; the supervisor restarts
  // nothing.  Without it (direct mode) the harness starts and supervises
  // the processes itself.
  bool daemon_control = false;
  // With daemon_control: a fourth component "wyqdd", this program of the
  // build's bin (the cluster service daemon: wyqdd, or the tests' host),
  // started after the daemon and stopped before it, given
  // cluster_service_shutdown_ms to stop; the node's wyqd rows come from
  // database_rows.
  std::string cluster_service;
  int cluster_service_shutdown_ms = 40000;
  // With cluster_service: a fifth component "wyrsd", this program of the
  // build's bin (the resource services daemon), started after the cluster
  // service daemon and stopped before it; its rows, definition files and
  // agent service come from database_rows.
  std::string resource_services;
  int resource_services_shutdown_ms = 60000;
  // With daemon_control, nt_nodes and service_manager: each node's daemon
  // control is started by the product's service MVQD ("MVQD -install
  // -path <bin>", then StartService until RUNNING), all nodes at once;
  // Down stops the service first.
  bool mvqd_service = false;
  std::map<int, std::string> adapter_names;  // node -> its adapter's name ("en0" when absent)
  // Further rows of a node's databases, written as the node is laid out
  // (before its database daemon starts): called with the node and the paths
  // of its cluster and computer databases, in the node's environment.
  std::function<void(int n, const std::string& cluster_db, const std::string& computer_db)>
      database_rows;
};

// Why the namespace mode cannot work on this machine, "" when it can.
std::string netns_unavailable();
// Why link_delay_ms cannot work on this machine, "" when it can.
std::string link_delay_unavailable();

class cluster {
 public:
  explicit cluster(const options& o);
  cluster(const cluster&) = delete;
  cluster& operator=(const cluster&) = delete;
  ~cluster();

  // Lays the nodes out and starts every node's processes; true when each
  // database daemon accepts, each topology daemon serves and (wait_ready)
  // each daemon reported ready.
  bool up();
  // Kills and reaps everything; removes the directory (see above).
  void down();
  // Under daemon control, after an up without start_daemons: "qdccmgr
  // start" on every node at once; true when each ended well (every
  // daemon ready, qdgsd once in its domain).
  bool start_all_nodes();
  const std::string& error() const { return error_; }
  // A start of the cluster failed for why: Down keeps the nodes'
  // directories and logs; the text says where they are.
  std::string keep_after_failed_start(const std::string& why);

  int size() const { return static_cast<int>(nodes_.size()); }
  const options& settings() const { return opts_; }
  const std::string& directory() const { return dir_; }
  std::string node_dir(int n) const;
  std::string address(int n) const;
  std::string log_dir(int n) const;
  uint16_t messaging_port() const { return messaging_port_; }
  uint16_t heartbeat_port() const { return heartbeat_port_; }
  // The nodes' namespaces in namespace mode (node n is member n), else null.
  const netns_cluster* namespaces() const { return net_.get(); }

  // ---- the nodes' servers (nt_nodes) ----
  pid_t ntnoded_pid(int n) const;  // 0 when not running
  // Starts node n's ntnoded and waits until it serves; false when it does not.
  bool start_ntnoded(int n);
  // kill -9 of node n's ntnoded, reaped.
  void kill_ntnoded(int n);

  // ---- the nodes' service managers (service_manager) ----
  pid_t ntsvcd_pid(int n) const;  // 0 when not running
  // Starts node n's ntsvcd and waits until it serves (its auto-start
  // services started); false when it does not.
  bool start_ntsvcd(int n);
  // With mscs: whether node n's clussvc accepts a connection now.
  bool clussvc_serves(int n) const;
  // kill -9 of node n's ntsvcd and of every service process it started
  // (the node's processes other than ntnoded, qdqld, qdtsd and the daemon
  // under test), reaped.
  void kill_ntsvcd(int n);
  // A node's death: its daemon, qdtsd, ntsvcd and services killed (ntnoded
  // and qdqld, the node's disk, stay); under daemon control the node's
  // qdccd first, then every component it runs (the cluster service daemon
  // among them, qdqld too), so that nothing of the node starts again until
  // its boot.  true when every one is gone.
  bool kill_node(int n);
  // A node's boot after kill_node (or in place of a running node, which is
  // killed first): qdtsd, ntsvcd (its auto-start services) and the daemon
  // under test, waiting for its "ready" when asked.
  bool restart_node(int n, bool wait_ready = true);
  // The shutdowns carried out on node n so far (carry_shutdowns).
  int shutdowns(int n) const;

  // ---- the daemon under test ----
  pid_t daemon_pid(int n) const;  // 0 when not running
  // Under daemon control: the running process of node n's component id
  // ("qdqld", "qdtsd", "qdgsd", "wyqdd"; "qdccd": its controller), 0 when
  // none runs.
  pid_t component_pid(int n, const std::string& id) const;
  // Under daemon control: the ids of a node's components in start-up order
  // (empty otherwise).
  std::vector<std::string> component_ids() const;
  // Whether the running daemon is stopped (SIGSTOP) / has reported ready.
  bool daemon_stopped(int n) const;
  bool daemon_ready(int n) const;
  // Starts it (when not running); waits for its "ready" when asked.
  bool start_daemon(int n, bool wait_ready = true);
  // kill -9 and reap.
  bool kill_daemon(int n);
  // SIGSTOP (waiting until it is stopped) and SIGCONT.
  bool stop_daemon(int n);
  bool continue_daemon(int n);
  // kill -9 when running, then a new incarnation.
  bool restart_daemon(int n, bool wait_ready = true);
  // Whether the supervisor starts an exited daemon of node n again.
  void set_restart(int n, bool on);
  // Exit statuses of node n's daemons so far (128 + signal when killed).
  std::vector<int> exits(int n) const;
  // Waits for "ready <pid>" of the running daemon in the node's ready file.
  bool wait_ready(int n, int timeout_ms);
  // How long a start or restart of a node's daemon waits for it to be
  // ready: the start-up time, under daemon control each component's in turn.
  int daemon_start_ms() const;

  // ---- clients of a node's daemon ----
  // Starts program with args as a client process of node n (the node's
  // environment, in the node's namespace in namespace mode), standard
  // output and error into out_path (empty: /dev/null); with uid other than
  // -1 as that user and group gid without other groups (root only).  The
  // pid, or -1; the caller reaps it (qdtest::wait_child).
  pid_t start_client(int n, const std::string& program, const std::vector<std::string>& args,
                     const std::string& out_path, uid_t uid = static_cast<uid_t>(-1),
                     gid_t gid = 0) const;

  // ---- the topology daemons ----
  pid_t topology_pid(int n) const;
  pid_t database_pid(int n) const;  // the node's qdqld, 0 when not running
  bool kill_topology(int n);
  bool start_topology(int n);
  // qdtsctl on node n with the words given ("stop", "isolate 2 3", ...).
  bool qdtsctl(int n, const std::string& words);
  bool stop_beats(int n) { return qdtsctl(n, "stop"); }
  bool start_beats(int n) { return qdtsctl(n, "start"); }
  // Stops or starts the beats of adapter number a (one of node n's) alone:
  // the other nodes see that adapter die or come back.
  bool stop_adapter_beats(int n, int a) { return qdtsctl(n, "stop " + std::to_string(a)); }
  bool start_adapter_beats(int n, int a) { return qdtsctl(n, "start " + std::to_string(a)); }

  // ---- data-path faults (the shim) ----
  bool set_link(int from, int to, const gsd_link_fault& fault);  // -1: every node
  bool clear_links();
  // Cuts every pair of nodes on different sides (nodes on no side keep
  // every link) on the path given: the shim both ways, qdtsctl isolate on
  // both sides.
  bool partition(const std::vector<std::vector<int>>& sides, fault_path path = fault_path::both);
  // Ends every partition on the path given (other link faults stay).
  bool heal(fault_path path = fault_path::both);
  const gsd_net_table& net_table() const { return table_; }

  // ---- observation ----
  // Node n's log file (in its log directory) as it stands, after the lines
  // of the file it last moved to ".bak" (the trace log's length limit).
  std::string log(int n, const std::string& file = "qdgsd.log") const;
  // How often text occurs in it.
  int count(int n, const std::string& file, const std::string& text) const;
  // Waits until text occurs at least times times in the file.
  bool wait_log(int n, const std::string& file, const std::string& text, int timeout_ms,
                int times = 1) const;
  // Every node's log files, each under a header line, at most max_bytes of
  // the end of each.
  void dump_logs(std::ostream& out, size_t max_bytes = 65536) const;
  // The sanitizer reports (AddressSanitizer, UndefinedBehaviorSanitizer,
  // ThreadSanitizer) in the nodes' standard-error files, each under its
  // node and file; empty when there are none.
  std::string sanitizer_reports() const;
  // Runs fn with the process environment set as node n's (QD_INSTANCE_DIR,
  // QD_NODE_ADDRESS, QD_SERVICES_FILE; restored afterwards), serialised
  // with the cluster's own environment changes and starts of processes
  // (the supervisor's restarts wait meanwhile): for clients of a node's
  // local services, such as the driver's control channel.
  void as_node(int n, const std::function<void()>& fn) const;
  // Appends a line to node n's harness.log.
  void note(int n, const std::string& text) const;

 private:
  struct node;
  bool fail(const std::string& why);
  bool layout(int n);
  bool start_nt_nodes();
  bool set_up_mscs(int n);
  void end_service_processes(int n);
  void carry_out_shutdowns();
  bool start_database(int n);
  pid_t spawn_daemon_locked(int n);
  bool write_table();
  // Daemon control (gsd_cluster_cc.cpp).
  bool cc_up();
  void cc_down();
  pid_t cc_manager_start(int n, const std::string& word) const;
  int cc_manager_end(int n, const std::string& word, pid_t pid, std::string* out) const;
  int cc_manager(int n, const std::string& word, std::string* out) const;
  pid_t cc_pid(int n, const std::string& id) const;
  bool cc_ready(int n) const;
  // Daemon control's node death: qdccd, then its components, killed.
  bool cc_kill_node(int n);
  // How long a node's start by daemon control may take: each component's
  // start-up time in turn.
  int cc_start_ms() const;
  bool cc_service_up();
  // MVQD on node n: installed (install), started and, with wait, RUNNING
  // (start), or waited for out of its start (wait: false unless RUNNING).
  bool cc_service_install(int n);
  bool cc_service_start(int n, bool wait);
  bool cc_service_wait(int n);
  void cc_service_down(int n);
  void supervise();
  std::vector<std::string> node_env(int n) const;
  node& at(int n);
  const node& at(int n) const;

  options opts_;
  std::string dir_;
  std::string error_;
  uint16_t messaging_port_ = 0, heartbeat_port_ = 0;
  gsd_net_table table_;
  std::vector<std::unique_ptr<node>> nodes_;
  struct supervisor;
  std::unique_ptr<supervisor> sup_;
  std::unique_ptr<netns_cluster> net_;
  bool down_ = false;
  std::string kept_;  // why a failed start keeps the directory ("" none)
  bool up_steps();
};

// The host name of node i in hosts mode.
std::string host_name(int i);

// The node's own address text for node i of a cluster.
std::string node_address(int first_address, int i);

// Runs program (argv[0] = program) with args and environment env (the
// whole environment), standard output to out_path (empty: /dev/null) and
// standard error appended to err_path (empty: /dev/null); the pid or -1.
// Serialised with the cluster's environment changes.
// With uid other than -1 the program runs as that user and group gid, with
// no other groups (root only; the child ends with 127 when it cannot).
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& out_path,
            const std::string& err_path, uid_t uid = static_cast<uid_t>(-1), gid_t gid = 0);

}  // namespace gsd_cluster

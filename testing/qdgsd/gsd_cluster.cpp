// The multi-node harness: layout, processes, faults and logs of a cluster.
#include "gsd_cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>

#include "netns_cluster.h"
#include "qdql_class.h"
#include "qdqld_testnode.h"
#include "qdtest.h"
#include "qdwin/node.h"

// Runs a cluster of test nodes on one machine: up() gives a node its directory, databases,
// services file and topology configuration, then starts its processes, with 127.0.0.x addresses
// and, if asked, network namespaces. A supervisor thread reaps the daemons that the harness starts
// itself, records how they ended and starts them again where wanted; under daemon_control the cc_
// methods stand in for that. Faults are made by signals, by rewriting the net shim table, by
// qdtsctl or by cutting a namespace link. Locks are taken in the order node_ops, the supervisor's
// lock, env_lock. down() joins the supervisor before it kills and reaps, and keeps the directory
// after a failed start.
extern char** environ;

namespace gsd_cluster {
namespace {

// Guards the process environment: changed while a node is laid out, read
// by every start of a process.
std::mutex& env_lock() {
  // Made on first use, so it does not depend on the order in which static objects are built. It is
  // not recursive: code that holds it must not call spawn or cluster::node_env, which take it
  // themselves.
  static std::mutex m;
  return m;
}

// The environment as it stands, with the settings given on top; the
// caller holds env_lock.
std::vector<std::string> environment_with(const std::vector<std::string>& settings) {
  // Settings are applied in order, so when two have the same key the later one replaces the
  // earlier.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& kv : settings) {
    // The '=' is part of the key, so setting "QD_A=1" replaces "QD_A=0" but leaves "QD_AB=2"
    // alone. A setting has to contain its '=': an empty key would match every entry.
    const std::string key = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, key.size(), key) == 0; });
    env.push_back(kv);
  }
  return env;
}

// Reads the state letter of /proc/PID/stat. The command name before it stands in parentheses and
// may itself hold blanks and parentheses, so the search is for the last ')': in "12 (a) b) T 1"
// the letter is two characters after it. A process that is gone gives an empty text and so false.
bool is_stopped(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

// Folds a wait status into one number as a shell does: exit(3) gives 3, and death by SIGKILL (9)
// gives 128 + 9 = 137.
int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Counts without overlap, since the search goes on behind the match: "aa" occurs once in "aaa".
// The text looked for must not be empty, or the search would not move on.
int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// Tests the condition before the clock, so it is tried at least once even with a timeout of 0, and
// once more after a last sleep that ran past the end. The steady clock keeps changes of the wall
// time out of the wait.
bool poll_until(const std::function<bool()>& pred, int timeout_ms, int step_ms = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The bound on the rounds ends the loop whatever the clock does; at the default 20 ms a step it
  // is reached after 20000 seconds or more.
  for (int round = 0; round < 1000000; ++round) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  return pred();
}

// Runs a program of the build to its end (at most timeout_ms); its exit code.
int run(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env, const std::string& err_path, int timeout_ms) {
  // The program's standard output is dropped (an empty path means /dev/null); its errors are
  // appended to err_path.
  const pid_t pid = spawn(program, args, env, "", err_path);
  return pid > 0 ? qdtest::wait_child(pid, timeout_ms) : -1;
}

// Holds the calling thread in node n's namespace (namespace mode) while a
// process of the node starts, so that it and its sockets are the node's.
class in_node {
 public:
  // Without namespaces net is null: nothing is entered and ok() is true, so callers need no second
  // path. The object has to outlive the fork, because a child gets the namespace its parent thread
  // is in at that moment.
  in_node(const netns_cluster* net, int n)
      : inside_(net ? std::make_unique<netns_cluster::thread_in>(*net, n) : nullptr) {}
  // Callers test this before they start a process; otherwise it would run in the harness's own
  // network instead of the node's.
  bool ok() const { return !inside_ || inside_->ok(); }

 private:
  std::unique_ptr<netns_cluster::thread_in> inside_;
};

}  // namespace

std::string netns_unavailable() { return netns_cluster::unavailable(); }

std::string link_delay_unavailable() { return netns_cluster::delay_unavailable(); }

std::string host_name(int i) { return "node" + std::to_string(i); }

// Nodes count from 1, so node 1 has the first address itself: with first_address 10, node 3 is
// 127.0.0.12.
std::string node_address(int first_address, int i) {
  return "127.0.0." + std::to_string(first_address + i - 1);
}

// Starts a program and returns its pid at once, or -1 when the fork failed. A program that cannot
// be executed still gives a positive pid; that child ends with 127.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& out_path,
            const std::string& err_path, uid_t uid, gid_t gid) {
  // The argument and environment arrays are built before the fork, because the child of a process
  // with several threads may not allocate memory. The strings are copied since execve wants
  // pointers to non-const characters; the copies must not change once their data() is taken.
  std::vector<std::string> strings = env;
  std::vector<char*> envp;
  for (auto& e : strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argstrings{program};
  argstrings.insert(argstrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argstrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = out_path.empty() ? "/dev/null" : out_path;
  const std::string err = err_path.empty() ? "/dev/null" : err_path;
  // Keeps the fork out of the spans in which layout or as_node has a node's settings in the
  // process environment.
  std::lock_guard<std::mutex> g(env_lock());
  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    const int in = open("/dev/null", O_RDONLY);
    // Append mode lets output and errors go to the same file, as start_client asks for: both
    // descriptors write at its current end instead of over each other. A process started again
    // also adds to the file of the one before.
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in >= 0) dup2(in, 0);
    if (o >= 0) dup2(o, 1);
    if (e >= 0) dup2(e, 2);
    // A uid of -1 means no change of user. Otherwise the groups go first and the user last,
    // because a process that has given up root may no longer change its groups. If one step fails
    // the program is not run at all, rather than run with too many rights.
    if (uid != static_cast<uid_t>(-1) &&
        (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
      _exit(127);
    // Comes back only on failure. _exit then ends the child without running the parent's exit
    // handlers or flushing copies of its buffers.
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// What the harness knows of one node. A pid of 0 means that no such process of the harness is
// running. The daemon's fields belong to the supervisor's lock; topology, ntsvcd and shutdowns are
// used under node_ops once the supervisor runs.
struct cluster::node {
  int number = 0;
  std::string dir, address;
  std::unique_ptr<qdqld_test::test_node> db;
  pid_t topology = 0;
  pid_t ntnoded = 0;  // nt_nodes: the node's server
  // service_manager, under the supervisor's node_ops:
  pid_t ntsvcd = 0;   // the node's service manager
  int shutdowns = 0;  // carry_shutdowns: carried out so far
  // Under the supervisor's lock:
  pid_t daemon = 0;
  // Stays on until set_restart changes it, unlike rejoin, which the supervisor clears with the one
  // start it causes.
  bool restart = false;
  bool rejoin = false;  // ended with 10 to 15: started once more
  // One entry per daemon reaped by the supervisor, oldest first, in the form of status_code.
  // kill_daemon sees that its victim is gone by the growth of this list.
  std::vector<int> exits;
  // Time of the last attempt to start the daemon, successful or not; it spaces out the
  // supervisor's restarts.
  std::chrono::steady_clock::time_point started{};
};

// What the supervisor thread and the test's thread share. lock is a plain mutex held for short
// spans. node_ops is recursive because operations on a whole node, such as restart_node, call
// others that take it too. It comes first: taking it while holding lock could block both threads
// for good.
struct cluster::supervisor {
  mutable std::mutex lock;  // the nodes' daemon fields
  // A node's kill, boot and service-manager fields: the test's thread and
  // the supervisor's shutdowns take it, before lock or the environment's.
  mutable std::recursive_mutex node_ops;
  // Atomic because supervise() reads it without a lock while down() sets it.
  std::atomic<bool> stopping{false};
  std::thread thread;
};

cluster::cluster(const options& o) : opts_(o), sup_(std::make_unique<supervisor>()) {
  dir_ = opts_.directory.empty() ? qdwin::instance_dir() + "/cluster" : opts_.directory;
}

cluster::~cluster() { down(); }

// Returns false so that a caller can record the reason and leave in one statement, as in return
// fail(...).
bool cluster::fail(const std::string& why) {
  error_ = why;
  return false;
}

// Node numbers count from 1, the vector from 0. The vector's at() checks the range, so a number
// outside 1 to size() throws std::out_of_range; 0 turns into a huge index and throws too.
cluster::node& cluster::at(int n) { return *nodes_.at(static_cast<size_t>(n - 1)); }
const cluster::node& cluster::at(int n) const { return *nodes_.at(static_cast<size_t>(n - 1)); }

std::string cluster::node_dir(int n) const { return dir_ + "/node" + std::to_string(n); }
std::string cluster::address(int n) const { return node_address(opts_.first_address, n); }
std::string cluster::log_dir(int n) const { return node_dir(n) + "/log"; }

// Builds the environment of a node's processes without changing the harness's own. Later settings
// win, so daemon_env can replace what stands before it here, while QD_INSTALL_DIR is added after
// it.
std::vector<std::string> cluster::node_env(int n) const {
  const std::string d = node_dir(n);
  std::vector<std::string> s = {"QD_INSTANCE_DIR=" + d, "QD_NODE_ADDRESS=" + address(n),
                                "QD_SERVICES_FILE=" + d + "/services",
                                std::string(kGsdNetShimFileEnv) + "=" + dir_ + "/net_shim.conf",
                                "QDCC_READY_FD="};  // dropped below: no inherited one
  // Under daemon control the daemons report to their controller instead.
  if (opts_.control_channel && !opts_.daemon_control) {
    // The ready file named here is the one daemon_ready searches.
    const std::vector<std::string> cc = qdtest::qdcc_double_env(d + "/ready");
    s.insert(s.end(), cc.begin(), cc.end());
  }
  if (opts_.nt_nodes) {
    s.push_back("QD_HOSTS_FILE=" + dir_ + "/hosts");
    s.push_back("SystemRoot=C:\\WINNT");
  }
  s.insert(s.end(), opts_.daemon_env.begin(), opts_.daemon_env.end());
  // MVQD finds qdccmgr in the installation its service manager names.
  if (opts_.mvqd_service) s.push_back("QD_INSTALL_DIR=" + qdwin::install_dir());
  // Taken this late because the lines above do not read the process environment; environment_with
  // does.
  std::lock_guard<std::mutex> g(env_lock());
  auto env = environment_with(s);
  // Drops the entry only if it is still the empty one. With QDCC_READY_FD=5 inherited, the empty
  // setting first replaces it and then goes itself; a value put in by a later setting stays.
  std::erase(env, "QDCC_READY_FD=");
  return env;
}

pid_t cluster::start_client(int n, const std::string& program, const std::vector<std::string>& args,
                            const std::string& out_path, uid_t uid, gid_t gid) const {
  // Declared before the spawn and destroyed after it, so the client starts in the node's
  // namespace. Failure to get in is reported as -1, just as a failed fork is.
  in_node inside(net_.get(), n);
  if (!inside.ok()) return -1;
  return spawn(program, args, node_env(n), out_path, out_path, uid, gid);
}

// Writes what a node needs on disk before a process of it starts. up_steps must have chosen both
// ports and filled nodes_ first, since the ports go into the files and the topology configuration
// lists the whole cluster.
bool cluster::layout(int n) {
  node& nd = at(n);
  qdwin::make_dirs(nd.dir + "/log");
  // Every node of the cluster gets the same cluster key.
  if (!qdtest::write_cluster_key(nd.dir))
    return fail("node " + std::to_string(n) + ": cannot write its cluster key");
  std::lock_guard<std::mutex> g(env_lock());
  // Declared after the lock and so destroyed before it is released: the guard's work on these
  // variables stays under env_lock.
  qdtest::env_guard saved({"QD_INSTANCE_DIR", "QD_NODE_ADDRESS", "QD_SERVICES_FILE"});
  // The databases are made in this process, not in a child, so the node's directory and address
  // have to stand in the process's own environment here.
  setenv("QD_INSTANCE_DIR", nd.dir.c_str(), 1);
  setenv("QD_NODE_ADDRESS", nd.address.c_str(), 1);
  try {
    nd.db = std::make_unique<qdqld_test::test_node>();
    const auto kChange = static_cast<qdql_action_requested>(18);
    {
      // The block closes this context before the one on the node's other database is opened.
      qdql_context c(nd.db->cluster_db().c_str(), kChange, qdql_process_scope);
      // Deleting first leaves one row in the table, whatever the new database came with.
      c.exec("delete from qdgs_environment where 1=1");
      c.exec(
          "insert into qdgs_environment ( logfile_names, remote_comm, local_comm, log_level, "
          "logfile_length ) values ( %s, %s, %s, %d, %d )",
          "qdgsd.log;qdgsd.log.1;qdgsd.log.2", "qdgs_remote", "qdgs_local", opts_.log_level,
          1000000);
      c.exec("delete from qdts_environment where 1=1");
      c.exec("insert into qdts_environment ( local_comm ) values ( %s )", "qdtsd");
    }
    {
      qdql_context c(nd.db->computer_db().c_str(), kChange, qdql_process_scope);
      c.exec("delete from qdgs_environment where 1=1");
      c.exec("insert into qdgs_environment ( incarnation_number ) values ( %d )",
             opts_.incarnation);
      c.exec("delete from qdts_environment where 1=1");
      c.exec(
          "insert into qdts_environment ( mem_shared_1_name, mem_shared_2_name ) values ( %s, %s )",
          "default_config", "default_route");
    }
    // Called after the default rows are in, so that a test can change them, and before the
    // database server is started. env_lock is held during the call, so the callback must not start
    // processes through spawn. What it throws as a std::exception becomes this node's error.
    if (opts_.database_rows) opts_.database_rows(n, nd.db->cluster_db(), nd.db->computer_db());
  } catch (const std::exception& e) {
    return fail("node " + std::to_string(n) + ": databases: " + e.what());
  }
  {
    // Appends, so entries already in the file stay. With port 40000 the line reads "qdgs_remote
    // 40000/udp".
    std::ofstream s(nd.dir + "/services", std::ios::app);
    s << "qdgs_remote " << messaging_port_ << "/udp\n";
    if (!s) return fail("node " + std::to_string(n) + ": cannot write its services file");
  }
  // Node numbers start at 1, so "nodes" is one more than the size: a cluster of three gets "nodes
  // 4", which covers the numbers 0 to 3.
  std::string conf = "server qdtsd\nmy_node " + std::to_string(n) + "\nnodes " +
                     std::to_string(size() + 1) + "\nadapters_per_node 1\nport " +
                     std::to_string(heartbeat_port_) + "\ninterval_ms " +
                     std::to_string(opts_.interval_ms) + "\nmissed " +
                     std::to_string(opts_.missed) + "\nnetwork 0 net0 ether\n";
  // A node's file names the adapters of the whole cluster, its own included; one without an entry
  // in adapter_names is called en0.
  for (int i = 1; i <= size(); ++i) {
    const auto name = opts_.adapter_names.find(i);
    conf += "adapter " + std::to_string(i) + " 0 " + address(i) + " 0 " +
            (name == opts_.adapter_names.end() ? std::string("en0") : name->second) + "\n";
  }
  if (!qdtest::write_file(nd.dir + "/qdtsd.conf", conf))
    return fail("node " + std::to_string(n) + ": cannot write qdtsd.conf");
  return true;
}

// Starts the node's server from within its environment and, in namespace mode, its namespace.
// env_lock is held until the start is over, so other starts wait for it.
bool cluster::start_database(int n) {
  bool ok = false;
  as_node(n, [&] {
    in_node inside(net_.get(), n);
    // Nothing is started if the namespace could not be entered.
    ok = inside.ok() && at(n).db->start(opts_.start_timeout_ms);
  });
  return ok;
}

// Runs fn in this process with the node's environment. env_lock is held while fn runs and is not
// recursive, so fn must not call spawn, node_env or a method that uses them: it would wait for
// itself.
void cluster::as_node(int n, const std::function<void()>& fn) const {
  const node& nd = at(n);
  std::lock_guard<std::mutex> g(env_lock());
  qdtest::env_guard saved({"QD_INSTANCE_DIR", "QD_NODE_ADDRESS", "QD_SERVICES_FILE"});
  setenv("QD_INSTANCE_DIR", nd.dir.c_str(), 1);
  setenv("QD_NODE_ADDRESS", nd.address.c_str(), 1);
  setenv("QD_SERVICES_FILE", (nd.dir + "/services").c_str(), 1);
  fn();
}

// Marks the directory to be kept by down() and returns the words that say where it is. The first
// reason is the one that stays.
std::string cluster::keep_after_failed_start(const std::string& why) {
  // An empty reason is replaced because a non-empty kept_ is itself the mark that down() looks at.
  if (kept_.empty()) kept_ = why.empty() ? "a start failed" : why;
  std::string where = "the nodes' directories and logs stay in " + dir_;
  if (!nodes_.empty()) where += " (node N's logs in " + dir_ + "/nodeN/log)";
  return where;
}

// A failure leaves the processes started so far running, for their state to be looked at; down()
// or the destructor ends them. A second up() is refused once nodes_ is filled.
bool cluster::up() {
  if (up_steps()) return true;
  // Nothing of a layout that never got its nodes is worth keeping.
  if (!nodes_.empty()) keep_after_failed_start(error_);
  return false;
}

// The order matters: nodes and files first, then the namespaces that processes are started in,
// then servers before the daemons. The first step to fail ends it, with the reason in error_.
bool cluster::up_steps() {
  if (opts_.nodes < 1 || opts_.nodes > kMaxNodes)
    return fail("a cluster has 1 to " + std::to_string(kMaxNodes) + " nodes");
  if ((opts_.hosts || opts_.link_delay_ms > 0) && !opts_.netns)
    return fail("hosts and link delays need the namespace mode (netns)");
  // The last address is first_address + nodes - 1: from 250 on, five nodes end at 254 and are
  // accepted, six would need 255 and are refused.
  if (opts_.first_address < 1 || opts_.first_address + opts_.nodes - 1 > 254)
    return fail("node addresses must stay inside 127.0.0.1 to 127.0.0.254");
  if (!nodes_.empty()) return fail("the cluster is up already");
  if (!qdwin::make_dirs(dir_)) return fail("cannot create " + dir_);
  std::vector<std::string> addresses;
  for (int i = 1; i <= opts_.nodes; ++i) addresses.push_back(node_address(opts_.first_address, i));
  try {
    // Two UDP ports serve the whole cluster, as the nodes differ by address.
    const auto ports = qdtest::free_ports(2, SOCK_DGRAM, addresses);
    messaging_port_ = ports[0];
    heartbeat_port_ = ports[1];
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The list is complete before the first layout, because size() and the adapter lines written
  // there cover the whole cluster.
  for (int i = 1; i <= opts_.nodes; ++i) {
    auto nd = std::make_unique<node>();
    nd->number = i;
    nd->dir = node_dir(i);
    nd->address = addresses[static_cast<size_t>(i - 1)];
    nodes_.push_back(std::move(nd));
  }
  for (int i = 1; i <= size(); ++i)
    if (!layout(i)) return false;
  if (!write_table()) return fail("cannot write the net shim table");
  // Has to come before the first process: in_node takes a null net_ to mean that there are no
  // namespaces, and a process started earlier would stay outside them.
  if (opts_.netns) {
    if (std::string why = netns_unavailable(); !why.empty()) return fail("namespace mode: " + why);
    net_ = std::make_unique<netns_cluster>();
    if (std::string why; !net_->start_loopback(addresses, &why))
      return fail("namespace mode: " + why);
    std::vector<std::string> names;
    for (int i = 1; i <= size(); ++i) names.push_back(host_name(i));
    if (std::string why; opts_.hosts && !net_->set_host_names(names, &why))
      return fail("hosts: " + why);
    if (std::string why;
        opts_.link_delay_ms > 0 && !net_->set_link_delay(opts_.link_delay_ms, &why))
      return fail("hosts: link delay of " + std::to_string(opts_.link_delay_ms) + " ms: " + why);
  }
  if (opts_.nt_nodes && !start_nt_nodes()) return false;
  // A Windows node's service manager (and its Microsoft cluster) come up
  // with the node, before its daemons, whoever starts those.
  if (opts_.nt_nodes && opts_.service_manager)
    for (int i = 1; i <= size(); ++i)
      if (!start_ntsvcd(i)) return fail("node " + std::to_string(i) + ": ntsvcd did not start");
  if (opts_.nt_nodes && opts_.service_manager && opts_.mscs)
    for (int i = 1; i <= size(); ++i)
      if (!set_up_mscs(i)) return fail("node " + std::to_string(i) + ": clussvc did not start");
  if (opts_.daemon_control) return cc_up();
  for (int i = 1; i <= size(); ++i)
    if (!start_database(i)) return fail("node " + std::to_string(i) + ": qdqld did not start");
  for (int i = 1; i <= size(); ++i)
    if (!start_topology(i)) return fail("node " + std::to_string(i) + ": qdtsd did not start");
  // Started once nodes_ has its final contents, since the thread walks it, and before the daemons,
  // whose ends it has to reap.
  sup_->thread = std::thread([this] { supervise(); });
  if (opts_.daemon.empty() || !opts_.start_daemons) return true;
  // Starts the daemons without waiting and waits in a second loop. Waiting here would hold node 2
  // back until node 1 is ready. The timeout below applies to one node at a time, so the whole wait
  // can be longer.
  for (int i = 1; i <= size(); ++i)
    if (!start_daemon(i, false)) return fail("node " + std::to_string(i) + ": no daemon");
  if (opts_.wait_ready)
    for (int i = 1; i <= size(); ++i)
      if (!wait_ready(i, opts_.start_timeout_ms))
        return fail("node " + std::to_string(i) + ": the daemon did not report ready");
  return true;
}

// Works once; later calls, such as the destructor's after a test has called it, return at once. It
// also clears up after an up() that stopped half-way, which is why pids and pointers are tested
// first.
void cluster::down() {
  if (down_) return;
  down_ = true;
  if (opts_.daemon_control) cc_down();
  // The supervisor has to be gone before the kills: it could reap a daemon first or start it
  // again. After the join the daemon fields are used here without its lock.
  sup_->stopping = true;
  if (sup_->thread.joinable()) sup_->thread.join();
  for (auto& nd : nodes_) {
    if (opts_.service_manager) kill_ntsvcd(nd->number);
    if (nd->daemon > 0) {
      kill(nd->daemon, SIGKILL);
      qdtest::wait_child(nd->daemon, 10000);
      nd->daemon = 0;
    }
    if (nd->ntnoded > 0) {
      kill(nd->ntnoded, SIGKILL);
      qdtest::wait_child(nd->ntnoded, 10000);
      nd->ntnoded = 0;
    }
    if (nd->topology > 0) {
      kill(nd->topology, SIGKILL);
      qdtest::wait_child(nd->topology, 10000);
      nd->topology = 0;
    }
    if (nd->db) nd->db->kill();
    nd->db.reset();
  }
  // Whatever else runs in the namespaces goes with them.
  if (net_) net_->stop();
  std::error_code ec;
  if (!kept_.empty()) {
    // kept_ is set already, so this call changes nothing and only gives the text that says where
    // things are.
    fprintf(stderr, "gsd_cluster: kept (%s): %s\n", kept_.c_str(),
            keep_after_failed_start(kept_).c_str());
    // A test's runner keeps the instance directory that holds the cluster.
    const char* instance = getenv("QD_INSTANCE_DIR");
    // Searching at position 0 only tests for a prefix. The added slash keeps an instance directory
    // /tmp/a from matching a cluster in /tmp/ab.
    if (instance && *instance && dir_.rfind(std::string(instance) + "/", 0) == 0)
      qdtest::write_file(std::string(instance) + "/.keep", kept_ + "\n");
  }
  if (opts_.keep_directory || !kept_.empty()) {
    // Directories and logs stay; the nodes' run directories go. Errors go into ec instead of being
    // thrown, as this also runs in the destructor.
    for (auto& nd : nodes_) std::filesystem::remove_all(nd->dir + "/run", ec);
  } else if (!nodes_.empty() || std::filesystem::exists(dir_ + "/net_shim.conf", ec)) {
    // Reached only if this object made nodes or a shim table lies there, so a directory given by
    // the caller in which nothing was laid out is left alone.
    std::filesystem::remove_all(dir_, ec);
  }
}

// The caller holds sup_->lock, as the daemon fields change here. Returns the pid, or 0 when the
// start failed.
pid_t cluster::spawn_daemon_locked(int n) {
  node& nd = at(n);
  std::vector<std::string> args;
  if (opts_.control_channel) args.push_back("-cc");
  args.insert(args.end(), opts_.daemon_args.begin(), opts_.daemon_args.end());
  const std::string logs = log_dir(n);
  in_node inside(net_.get(), n);
  nd.daemon = !inside.ok() ? -1
                           : spawn(opts_.daemon, args, node_env(n),
                                   opts_.daemon_stdout ? logs + "/daemon.stdout" : "",
                                   logs + "/daemon.stderr");
  // Turns a failed start's -1 into 0, the mark for "not running". The start time is set all the
  // same, so the supervisor's next try keeps its distance.
  if (nd.daemon < 0) nd.daemon = 0;
  nd.started = std::chrono::steady_clock::now();
  note(n, "daemon started as pid " + std::to_string(nd.daemon));
  return nd.daemon;
}

// Runs on the supervisor's thread, one round about every 10 ms. The lock is released between
// rounds, so the test's thread can get at the daemon fields.
void cluster::supervise() {
  while (!sup_->stopping) {
    {
      std::lock_guard<std::mutex> g(sup_->lock);
      for (auto& nd : nodes_) {
        if (nd->daemon > 0) {
          int status = 0;
          // Without waiting, waitpid returns 0 while the daemon runs; the loop then goes on to the
          // next node.
          if (waitpid(nd->daemon, &status, WNOHANG) != nd->daemon) continue;
          nd->exits.push_back(status_code(status));
          note(nd->number, "daemon pid " + std::to_string(nd->daemon) + " ended with status " +
                               std::to_string(nd->exits.back()));
          nd->daemon = 0;
          // A daemon that left its domain to join another comes back.
          const int code = nd->exits.back();
          // A daemon that exits with 12 is started once more even without restart; one killed by
          // SIGKILL has 137 and is started only if restart is on.
          if (code >= 10 && code <= 15) nd->rejoin = true;
        }
        // Daemon control's restart, at most one a tenth of a second.
        if ((nd->restart || nd->rejoin) && nd->daemon == 0 && !opts_.daemon.empty() &&
            std::chrono::steady_clock::now() - nd->started > std::chrono::milliseconds(100)) {
          // Cleared before the start, so one such exit leads to one attempt.
          nd->rejoin = false;
          spawn_daemon_locked(nd->number);
        }
      }
    }
    // Called after the lock's block has ended: it takes node_ops first and then needs the lock
    // itself, through daemon_pid for one.
    if (opts_.carry_shutdowns) carry_out_shutdowns();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

pid_t cluster::daemon_pid(int n) const {
  if (opts_.daemon_control) return cc_pid(n, "qdgsd");
  std::lock_guard<std::mutex> g(sup_->lock);
  return at(n).daemon;
}

std::vector<int> cluster::exits(int n) const {
  std::lock_guard<std::mutex> g(sup_->lock);
  return at(n).exits;
}

// Takes effect with the supervisor's next rounds. Switched on while the daemon is down, it makes
// the supervisor start it.
void cluster::set_restart(int n, bool on) {
  std::lock_guard<std::mutex> g(sup_->lock);
  at(n).restart = on;
}

// Starts the node's daemons in one of three ways: by the service, by daemon control's manager, or
// as a child of the harness. For the last, a daemon already running counts as success. With wait
// false, true means started, not ready.
bool cluster::start_daemon(int n, bool wait) {
  bool ok;
  if (opts_.daemon_control && opts_.mvqd_service) {
    // The product's service starts daemon control.
    ok = cc_service_start(n, wait) && (!wait || wait_ready(n, cc_start_ms()));
  } else if (opts_.daemon_control) {
    ok = cc_manager(n, "start", nullptr) == 0 && (!wait || wait_ready(n, cc_start_ms()));
  } else {
    if (opts_.daemon.empty()) return false;
    {
      std::lock_guard<std::mutex> g(sup_->lock);
      // The test and the start share one hold of the lock, so the supervisor cannot start a second
      // daemon in between.
      if (at(n).daemon == 0 && spawn_daemon_locked(n) <= 0) return false;
    }
    ok = !wait || wait_ready(n, opts_.start_timeout_ms);
  }
  // A failed start keeps the directory only when the caller wanted readiness; a test that did not
  // wait decides for itself.
  if (!ok && wait) keep_after_failed_start("node " + std::to_string(n) + "'s daemons did not report ready");
  return ok;
}

bool cluster::kill_daemon(int n) {
  if (opts_.daemon_control) {
    // Daemon control sees it end and starts the node's components again.
    const pid_t pid = daemon_pid(n);
    // Waits for the pid to differ from the one killed, which covers both no daemon and a new one.
    return pid > 0 && kill(pid, SIGKILL) == 0 &&
           poll_until([&] { const pid_t now = daemon_pid(n); return now != pid; }, 10000, 5);
  }
  size_t before;
  {
    std::lock_guard<std::mutex> g(sup_->lock);
    node& nd = at(n);
    if (nd.daemon <= 0) return false;
    // Read under the same lock as the kill, so the victim's exit cannot be counted already. The
    // pid would not do as a sign: with restart on, a new daemon may be there before this thread
    // looks again.
    before = nd.exits.size();
    kill(nd.daemon, SIGKILL);
  }
  // The supervisor reaps it (and restarts it when the node is set to).
  return poll_until([&] { return exits(n).size() > before; }, 10000, 5);
}

bool cluster::stop_daemon(int n) {
  const pid_t pid = daemon_pid(n);
  // The signal is delivered in its own time, so success is reported only when /proc shows the
  // process as stopped.
  if (pid <= 0 || kill(pid, SIGSTOP) != 0) return false;
  return poll_until([&] { return is_stopped(pid); }, 10000, 5);
}

bool cluster::continue_daemon(int n) {
  const pid_t pid = daemon_pid(n);
  return pid > 0 && kill(pid, SIGCONT) == 0;
}

bool cluster::restart_daemon(int n, bool wait) {
  if (opts_.daemon_control) {
    const bool ok = cc_manager(n, "restart", nullptr) == 0 && (!wait || wait_ready(n, cc_start_ms()));
    if (!ok && wait)
      keep_after_failed_start("node " + std::to_string(n) + "'s restart did not report ready");
    return ok;
  }
  bool restart;
  {
    std::lock_guard<std::mutex> g(sup_->lock);
    // Restart is off during the kill; otherwise the supervisor could put up a new daemon before
    // start_daemon is reached. The old setting is remembered and put back.
    restart = at(n).restart;
    at(n).restart = false;
  }
  if (daemon_pid(n) > 0 && !kill_daemon(n)) return false;
  // From here on the supervisor may be the first to start the daemon; start_daemon accepts one
  // that is running already.
  set_restart(n, restart);
  return start_daemon(n, wait);
}

int cluster::daemon_start_ms() const {
  return opts_.daemon_control ? cc_start_ms() : opts_.start_timeout_ms;
}

bool cluster::wait_ready(int n, int timeout_ms) {
  return poll_until([&] { return daemon_ready(n); }, timeout_ms);
}

pid_t cluster::topology_pid(int n) const {
  if (opts_.daemon_control) return cc_pid(n, "qdtsd");
  std::lock_guard<std::recursive_mutex> g(sup_->node_ops);  // a shutdown's boot may change it
  return at(n).topology;
}

pid_t cluster::database_pid(int n) const {
  if (opts_.daemon_control) return cc_pid(n, "qdqld");
  const node& nd = at(n);
  return nd.db && nd.db->running() ? nd.db->pid() : 0;
}

bool cluster::daemon_stopped(int n) const {
  const pid_t pid = daemon_pid(n);
  return pid > 0 && is_stopped(pid);
}

// Looks for the ready line of the present pid, so a line left by an earlier daemon does not count.
// The newline belongs to the text searched for: without it, pid 12 would match "ready 123".
bool cluster::daemon_ready(int n) const {
  if (opts_.daemon_control) return cc_ready(n);
  const pid_t pid = daemon_pid(n);
  return pid > 0 &&
         qdtest::read_file(node_dir(n) + "/ready").find("ready " + std::to_string(pid) + "\n") !=
             std::string::npos;
}

// Returns true at once if the process runs already, and otherwise when its log says that it is
// serving. Under daemon control it starts nothing and just tells whether there is one.
bool cluster::start_topology(int n) {
  if (opts_.daemon_control) return topology_pid(n) > 0;
  std::lock_guard<std::recursive_mutex> g(sup_->node_ops);
  node& nd = at(n);
  if (nd.topology > 0) return true;
  const std::string serving = "serving \"qdtsd\" as node " + std::to_string(n) + "\n";
  // The log outlives the process, so earlier starts have left the same line. After one earlier
  // start this is 1, and the wait below needs a second line.
  const int before = count(n, "qdtsd.log", serving);
  {
    in_node inside(net_.get(), n);
    nd.topology = !inside.ok() ? -1
                               : spawn(qdtest::bin("qdtsd"), {"-f", nd.dir + "/qdtsd.conf"},
                                       node_env(n), "", log_dir(n) + "/qdtsd.stderr");
  }
  if (nd.topology <= 0) {
    nd.topology = 0;
    return false;
  }
  if (poll_until([&] { return count(n, "qdtsd.log", serving) > before; }, opts_.start_timeout_ms))
    return true;
  // Takes down a process that did not report in time, so a failed call leaves none behind and a
  // later one begins anew.
  kill_topology(n);
  return false;
}

bool cluster::kill_topology(int n) {
  if (opts_.daemon_control) {
    const pid_t pid = topology_pid(n);
    // Here the signal is sent without waiting for the end; for a child of the harness, below, the
    // method returns after reaping it.
    return pid > 0 && kill(pid, SIGKILL) == 0;
  }
  std::lock_guard<std::recursive_mutex> g(sup_->node_ops);
  node& nd = at(n);
  if (nd.topology <= 0) return false;
  kill(nd.topology, SIGKILL);
  qdtest::wait_child(nd.topology, 10000);
  nd.topology = 0;
  return true;
}

// Cuts words at blanks, with no quoting: "isolate 2 3" becomes three arguments, and several blanks
// in a row make no empty ones.
bool cluster::qdtsctl(int n, const std::string& words) {
  std::vector<std::string> args = {"-f", node_dir(n) + "/qdtsd.conf"};
  size_t i = 0;
  while (i < words.size()) {
    // The last word has no blank after it; the minimum turns find's npos into the end of the text,
    // which ends the loop too.
    const size_t j = std::min(words.find(' ', i), words.size());
    if (j > i) args.push_back(words.substr(i, j - i));
    i = j + 1;
  }
  in_node inside(net_.get(), n);
  const int rc = !inside.ok() ? -1
                              : run(qdtest::bin("qdtsctl"), args, node_env(n),
                                    log_dir(n) + "/qdtsctl.stderr", 15000);
  note(n, "qdtsctl " + words + ": " + std::to_string(rc));
  return rc == 0;
}

// Fills in the nodes' addresses again and leaves the rules as they are.
bool cluster::write_table() {
  table_.nodes.clear();
  for (int i = 1; i <= size(); ++i) table_.nodes[i] = address(i);
  const std::string path = dir_ + "/net_shim.conf";
  if (!qdtest::write_file(path + ".new", gsd_net_table_format(table_))) return false;
  // The table is written beside the old one and then renamed over it, which is atomic within a
  // directory: a reader gets the old table or the new one, not half of one.
  return std::rename((path + ".new").c_str(), path.c_str()) == 0;
}

// Applies to one direction; a fault both ways takes a second call with from and to exchanged.
bool cluster::set_link(int from, int to, const gsd_link_fault& fault) {
  // One rule per pair, ahead of the partitions' cuts (which win).
  auto& r = table_.rules;
  // Removes the pair's earlier link fault but not a partition's cut, which belongs to heal.
  std::erase_if(r, [&](const gsd_net_table::rule& x) {
    return x.from == from && x.to == to && !x.fault.cut;
  });
  auto first_cut = std::find_if(r.begin(), r.end(), [](const auto& x) { return x.fault.cut; });
  // Keeps link faults before the cuts in the list; partition adds its cuts at the end. If there is
  // no cut yet, the new rule goes last.
  r.insert(first_cut, gsd_net_table::rule{from, to, fault});
  return write_table();
}

bool cluster::clear_links() {
  std::erase_if(table_.rules, [](const gsd_net_table::rule& x) { return !x.fault.cut; });
  return write_table();
}

// Separates the sides from one another; nodes named in none of them are not touched. With sides
// {1,2} and {3}, node 1 gets {3}, node 2 gets {3} and node 3 gets {1,2}, which gives the cuts 1-3,
// 2-3, 3-1 and 3-2: both directions come from walking both sides. Earlier cuts stay until heal.
bool cluster::partition(const std::vector<std::vector<int>>& sides, fault_path path) {
  std::vector<std::pair<int, std::vector<int>>> isolate;  // node, the other sides' nodes
  for (size_t s = 0; s < sides.size(); ++s)
    for (int a : sides[s]) {
      // The numbers are checked while the lists are built, before a rule or a daemon is touched.
      if (a < 1 || a > size()) return false;
      std::vector<int> others;
      for (size_t t = 0; t < sides.size(); ++t)
        if (t != s) others.insert(others.end(), sides[t].begin(), sides[t].end());
      isolate.push_back({a, others});
    }
  bool ok = true;
  if (path != fault_path::topology) {
    gsd_link_fault cut;
    cut.cut = true;
    for (const auto& [a, others] : isolate)
      for (int b : others) table_.rules.push_back({a, b, cut});
    ok = write_table();
  }
  if (path != fault_path::data)
    for (const auto& [a, others] : isolate) {
      std::string words = "isolate";
      for (int b : others) words += " " + std::to_string(b);
      // qdtsctl stands before ok so that it runs for the remaining nodes even after one has
      // failed.
      ok = qdtsctl(a, words) && ok;
    }
  return ok;
}

bool cluster::heal(fault_path path) {
  bool ok = true;
  if (path != fault_path::topology) {
    // Takes out the cuts only; faults made by set_link stay in force until clear_links.
    std::erase_if(table_.rules, [](const gsd_net_table::rule& x) { return x.fault.cut; });
    ok = write_table();
  }
  if (path != fault_path::data)
    // Under daemon control the topology daemons are daemon control's (the
    // node's block has their pids), not the harness's.
    for (int i = 1; i <= size(); ++i)
      if (topology_pid(i) > 0) ok = qdtsctl(i, "heal") && ok;
  return ok;
}

bool cluster::set_host_plugged(int n, bool plugged) {
  if (!net_ || n < 1 || n > size()) return false;
  std::string why;
  const bool ok = net_->set_member_link(n, plugged, &why);
  note(n, std::string(plugged ? "link to the bridge mended" : "link to the bridge cut") +
              (ok ? "" : ": " + why));
  return ok;
}

std::string cluster::log(int n, const std::string& file) const {
  // A daemon's trace log moves to ".bak" when it reaches its length in
  // lines; the previous file comes first so that no line of it is missed.
  const std::string path = log_dir(n) + "/" + file;
  const std::string bak = path + ".bak";  // empty when there is none
  return qdtest::read_file(bak) + qdtest::read_file(path);
}

int cluster::count(int n, const std::string& file, const std::string& text) const {
  return occurrences(log(n, file), text);
}

bool cluster::wait_log(int n, const std::string& file, const std::string& text, int timeout_ms,
                       int times) const {
  // Counts from the start of the log, not from the call. To wait for a new occurrence, pass the
  // count taken beforehand plus one as times.
  return poll_until([&] { return count(n, file, text) >= times; }, timeout_ms);
}

void cluster::dump_logs(std::ostream& out, size_t max_bytes) const {
  std::error_code ec;
  for (int i = 1; i <= size(); ++i) {
    std::vector<std::string> files;
    // With ec, a missing log directory gives an empty walk instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(log_dir(i), ec))
      if (e.is_regular_file(ec)) files.push_back(e.path().filename().string());
    // A directory is read in no particular order; sorting makes dumps comparable.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::string text = log(i, f);
      out << "==== node " << i << " (" << address(i) << "): " << f << " (" << text.size()
          << " bytes) ====\n";
      if (text.size() > max_bytes) {
        out << "[... " << text.size() - max_bytes << " bytes before ...]\n";
        // Keeps the end of a long log, where a failure shows: of 5000 bytes with max_bytes 2000,
        // the first 3000 go.
        text.erase(0, text.size() - max_bytes);
      }
      out << text;
      if (!text.empty() && text.back() != '\n') out << "\n";
    }
  }
  out << "==== net shim table ====\n" << gsd_net_table_format(table_);
}

std::string cluster::sanitizer_reports() const {
  static const char* const kMarks[] = {"ERROR: AddressSanitizer",
                                       "runtime error:", "WARNING: ThreadSanitizer",
                                       "ERROR: LeakSanitizer"};
  std::string reports;
  std::error_code ec;
  for (int i = 1; i <= size(); ++i)
    for (const auto& e : std::filesystem::directory_iterator(log_dir(i), ec)) {
      const std::string f = e.path().filename().string();
      if (!f.ends_with(".stderr")) continue;
      const std::string text = log(i, f);
      for (const char* mark : kMarks)
        if (text.find(mark) != std::string::npos) {
          reports += "node " + std::to_string(i) + " " + f + ":\n" + text;
          // One mark is enough to report the whole file; going on would add it once more for a
          // second mark.
          break;
        }
    }
  return reports;
}

void cluster::note(int n, const std::string& text) const {
  // The stream is a temporary: the line is written out and the file closed before the call
  // returns.
  std::ofstream(log_dir(n) + "/harness.log", std::ios::app) << text << "\n";
}

// ---- Windows nodes (nt_nodes) ----

bool cluster::start_nt_nodes() {
  std::string hosts;
  for (int i = 1; i <= size(); ++i) {
    const std::string name = "NODE" + std::to_string(i);
    hosts += address(i) + " " + name + " " + node_dir(i) + "\n";
    if (!qdtest::write_file(node_dir(i) + "/hostname", name + "\n") ||
        !qdwin::make_dirs(node_dir(i) + "/drive/C/WINNT"))
      return fail("node " + std::to_string(i) + ": cannot lay out its Windows tree");
  }
  if (!qdtest::write_file(dir_ + "/hosts", hosts)) return fail("cannot write the hosts file");
  for (int i = 1; i <= size(); ++i)
    if (!start_ntnoded(i)) return fail("node " + std::to_string(i) + ": ntnoded did not start");
  return true;
}

pid_t cluster::ntnoded_pid(int n) const { return at(n).ntnoded; }

bool cluster::start_ntnoded(int n) {
  node& nd = at(n);
  if (nd.ntnoded > 0) return true;
  const std::string ready = nd.dir + "/run/ntnoded.ready";
  std::error_code ec;
  // A file left by an earlier start would make the wait below succeed at once.
  std::filesystem::remove(ready, ec);
  {
    in_node inside(net_.get(), n);
    if (!inside.ok()) return false;
    nd.ntnoded = spawn(qdtest::bin("ntnoded"), {ready}, node_env(n), "",
                       log_dir(n) + "/ntnoded.stderr");
  }
  if (nd.ntnoded <= 0) return false;
  return poll_until([&] { return qdtest::exists(ready); }, opts_.start_timeout_ms);
}

// ---- the nodes' Microsoft clusters (mscs) ----

bool cluster::clussvc_serves(int n) const {
  const std::string path = node_dir(n) + "/run/clussvc.sock";
  sockaddr_un addr{};
  // The path and its closing zero must both fit into sun_path, so a path as long as the array is
  // refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A connection that succeeds shows that a process is listening; the mere socket file could have
  // outlived its server.
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// The setup has to precede the service's start. ntsc's success is not taken as the end of it: the
// node counts as set up when clussvc accepts connections.
bool cluster::set_up_mscs(int n) {
  const std::string id = std::to_string(n);
  auto env = node_env(n);
  if (qdtest::run_to_file(qdtest::bin("mscssetup"), "mscssetup", {"CLUSTER" + id, id},
                          log_dir(n) + "/mscssetup.out", env) != 0)
    return false;
  if (qdtest::run_to_file(qdtest::bin("ntsc"), "ntsc", {"start", "clussvc"},
                          log_dir(n) + "/clussvc.start", env) != 0)
    return false;
  note(n, "clussvc started");
  return poll_until([&] { return clussvc_serves(n); }, opts_.start_timeout_ms);
}

void cluster::kill_ntnoded(int n) {
  node& nd = at(n);
  if (nd.ntnoded <= 0) return;
  kill(nd.ntnoded, SIGKILL);
  qdtest::wait_child(nd.ntnoded, 10000);
  nd.ntnoded = 0;
}


// ---- the nodes' service managers (service_manager) ----

namespace {

// Whether process pid is one of this user's and runs with instance as its
// QD_INSTANCE_DIR: a process of that node.
bool of_node(pid_t pid, const std::string& instance) {
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st;
  // Tests the owner first, which leaves out other users' processes before their environment is
  // read. A process that ended in the meantime fails the stat.
  if (stat(proc.c_str(), &st) != 0 || st.st_uid != getuid()) return false;
  const std::string env = qdtest::read_file(proc + "/environ");
  const std::string want = "QD_INSTANCE_DIR=" + instance;
  for (size_t at = 0; at < env.size();) {
    // Entries in environ end with a zero byte. Comparing a whole entry keeps the directory of
    // node1 from matching that of node10.
    const size_t end = std::min(env.find('\0', at), env.size());
    if (env.compare(at, end - at, want) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Whether pid is gone or a zombie.
bool ended(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  // No text means that the process has no /proc entry any more. A zombie counts as ended: it runs
  // no code and merely waits to be reaped.
  return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() &&
                          (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X'));
}

// kill -9 of a child of ours, reaped.
void kill_child(pid_t* pid) {
  // The pid is set to 0 after the reaping, because the system may give the number to another
  // process and a second kill would hit that one.
  if (*pid <= 0) return;
  kill(*pid, SIGKILL);
  qdtest::wait_child(*pid, 10000);
  *pid = 0;
}

}  // namespace

pid_t cluster::ntsvcd_pid(int n) const {
  std::lock_guard<std::recursive_mutex> g(sup_->node_ops);
  return at(n).ntsvcd;
}

int cluster::shutdowns(int n) const {
  std::lock_guard<std::recursive_mutex> g(sup_->node_ops);
  return at(n).shutdowns;
}

bool cluster::start_ntsvcd(int n) {
  std::lock_guard<std::recursive_mutex> g(sup_->node_ops);
  node& nd = at(n);
  if (nd.ntsvcd > 0) return true;
  const std::string ready = nd.dir + "/run/ntsvcd.ready";
  std::error_code ec;
  // Removes the mark of an earlier start, which would end the wait below too soon.
  std::filesystem::remove(ready, ec);
  {
    in_node inside(net_.get(), n);
    if (!inside.ok()) return false;
    auto env = node_env(n);
    if (opts_.carry_shutdowns) env.push_back("QD_SVC_SHUTDOWNS=1");
    nd.ntsvcd = spawn(qdtest::bin("ntsvcd"), {ready}, env, "", log_dir(n) + "/ntsvcd.stderr");
  }
  if (nd.ntsvcd <= 0) {
    nd.ntsvcd = 0;
    return false;
  }
  note(n, "ntsvcd started as pid " + std::to_string(nd.ntsvcd));
  if (poll_until([&] { return qdtest::exists(ready); }, opts_.start_timeout_ms)) return true;
  // Also ends services that the manager had started before the wait ran out.
  kill_ntsvcd(n);
  return false;
}

// Finds the node's leftover processes by their environment, since they need not be children of the
// harness. The caller holds node_ops, under which the topology pid is read.
void cluster::end_service_processes(int n) {
  const node& nd = at(n);
  // Spared are the harness itself and the node's processes that have their own way to be ended. A
  // 0 for one that is not running does no harm, as the scan skips such numbers.
  std::vector<pid_t> keep = {getpid(), nd.ntnoded, nd.topology, database_pid(n), daemon_pid(n)};
  std::vector<pid_t> killed;
  DIR* d = opendir("/proc");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // /proc also holds entries such as "self"; only names that are a positive number throughout
    // are processes.
    if (pid <= 0 || *end != '\0') continue;
    if (std::find(keep.begin(), keep.end(), pid_t(pid)) != keep.end()) continue;
    if (!of_node(pid_t(pid), nd.dir)) continue;
    kill(pid_t(pid), SIGKILL);
    killed.push_back(pid_t(pid));
  }
  closedir(d);
  // The signals have gone out by now, so the processes end side by side while this loop waits for
  // them in turn.
  for (pid_t pid : killed) {
    // A child of ours (this process may reap orphans) is reaped here.
    poll_until([&] { return ended(pid); }, 10000, 5);
    // For a process that is not a child of the harness this fails without effect.
    waitpid(pid, nullptr, WNOHANG);
  }
}

void cluster::kill_ntsvcd(int n) {
  std::lock_guard<std::recursive_mutex> g(sup_->node_ops);
  node& nd = at(n);
  kill_child(&nd.ntsvcd);
  // Its services outlive it otherwise (a manager that died leaves them too).
  if (opts_.service_manager) end_service_processes(n);
}

// Ends the node's service manager with its services, the daemon and the topology process. Without
// daemon control the node's database and ntnoded stay up, and restart_node relies on them.
bool cluster::kill_node(int n) {
  std::lock_guard<std::recursive_mutex> g(sup_->node_ops);
  if (opts_.daemon_control) {
    // The controller first: it would start the others again.
    const bool ok = cc_kill_node(n);
    kill_ntsvcd(n);
    note(n, "node killed");
    return ok;
  }
  kill_ntsvcd(n);
  // A daemon that is not running is no failure. The topology kill below is tried even if this one
  // failed.
  bool ok = daemon_pid(n) <= 0 || kill_daemon(n);
  if (topology_pid(n) > 0) ok = kill_topology(n) && ok;
  note(n, "node killed");
  return ok;
}

// Kills and boots in one hold of node_ops, so the supervisor's shutdowns cannot step in between.
// The topology process and the service manager are up again before the daemon starts.
bool cluster::restart_node(int n, bool wait) {
  std::lock_guard<std::recursive_mutex> g(sup_->node_ops);
  if (!kill_node(n)) return false;
  // Under daemon control the node's qdccd starts qdtsd with the others.
  if (!opts_.daemon_control && !start_topology(n)) return false;
  if (opts_.nt_nodes && opts_.service_manager && !start_ntsvcd(n)) return false;
  note(n, "node booted");
  // A cluster without a daemon program is booted at this point.
  if (opts_.daemon.empty()) return true;
  return opts_.daemon_control ? restart_daemon(n, wait) : start_daemon(n, wait);
}

// The supervisor's part: a node whose manager ended by itself has carried a
// shutdown out (0 a power-off, 3 a reboot) or died.
void cluster::carry_out_shutdowns() {
  // An end caused by kill_ntsvcd is not mistaken for a shutdown: that method reaps the manager and
  // clears its pid under this same lock.
  std::lock_guard<std::recursive_mutex> g(sup_->node_ops);
  for (auto& nd : nodes_) {
    if (nd->ntsvcd <= 0) continue;
    int status = 0;
    if (waitpid(nd->ntsvcd, &status, WNOHANG) != nd->ntsvcd) continue;
    // Cleared at once, since the process is reaped; kill_node below then finds no manager to
    // signal but still ends its services.
    nd->ntsvcd = 0;
    const int code = status_code(status);
    if (code == 0 || code == 3) ++nd->shutdowns;
    note(nd->number, "ntsvcd ended with " + std::to_string(code) +
                         (code == 0 || code == 3 ? ": shutdown carried out" : ""));
    // By example: 0 counts as a shutdown and leaves the node down, 3 counts and boots it again,
    // and 137 is noted but leaves the rest of the node as it is.
    if (code != 0 && code != 3) continue;
    kill_node(nd->number);
    // Does not wait for readiness, as this runs on the supervisor's thread, which has the other
    // nodes to look after.
    if (code == 3 && !restart_node(nd->number, false))
      note(nd->number, "the reboot after the shutdown failed");
  }
}

}  // namespace gsd_cluster

// gscluster: a test cluster on this machine for people, built on the
// multi-node harness (gsd_cluster.h).
//
//   gscluster up N DIR [--gs-only | --nt | --mscs | --wyqd | --wyrs]
//                      [--service] [--qdpa FILE] [--no-product-group]
//                      [--start-timeout S] [--interval MS] [--missed K]
//                      [--first-address A] [--netns] [--hosts [--delay MS]]
//                      [--daemon PROGRAM] [--shutdowns] [-- DAEMON-ARGS...]
//       lays out N nodes (1 to 64) in DIR on 127.0.0.A to 127.0.0.(A+N-1)
//       (A 1 by default) as an administrator installs the product (what
//       --wyrs below says: Windows nodes with their Microsoft clusters, the
//       product installed, daemon control running qdqld, qdqlced, qdtsd,
//       qdgsd, wyqdd and wyrsd on every node); a flag naming a lower part
//       leaves the parts above it out: --wyqd no resource services, --mscs
//       no product, --nt no Microsoft cluster, --gs-only plain nodes whose
//       daemon control ("qdccmgr start": its qdccd starts qdqld, qdqlced,
//       qdtsd and qdgsd, each "path -cc", and restarts them when one ends)
//       runs group services only; the highest part named holds.  With
//       --daemon (or daemon arguments, or --shutdowns) each node's qdqld,
//       qdtsd and that daemon run directly under the harness's own
//       supervisor, group services only; then leaves a supervisor
//       process in the background that holds them; exit 0 once all serve.
//       --netns (root): each node in a network namespace of its own
//       (gsd_cluster.h's namespace mode); "down", or SIGTERM to the
//       supervisor (DIR/gscluster.pid), kills every process in them and
//       deletes them; --hosts (root): as --netns, and each node a host
//       of its own named node<n> (a UTS namespace), --delay MS each node's
//       link to the bridge delayed MS each way (a round trip between two
//       nodes 4 MS; netem, else Debian's vde wirefilter); --nt: Windows
//       nodes NODE1 to NODEN (the hosts file, SystemRoot, each node's
//       ntnoded started first, then its service manager ntsvcd, which
//       "kill --node" ends and "restart" starts again with the node's
//       auto-start services);
//       --shutdowns: Windows nodes whose service managers carry shutdown
//       requests out (gsd_cluster.h's carry_shutdowns): after the delay
//       the node's services get shutdown, the node is killed as "kill
//       --node" kills it and, for a reboot, restarted (the daemons run
//       under the harness's supervisor, as with --daemon);
//       --service: Windows nodes whose daemon control the product's
//       service MVQD starts through the node's service manager (installed
//       by "MVQD -install"), whatever parts run; down stops the service
//       first
//       --mscs: Windows nodes each with a one-node Microsoft cluster of
//       its own ("CLUSTER<n>", mscssetup), its clussvc started;
//       --wyqd: as --mscs, and each node's daemon control also runs the
//       cluster service daemon wyqdd after qdgsd (service "wyqdl"): the
//       product is installed as an administrator installs it ("MVQD
//       -install" on each node, node 1's config/wyconfig.txt naming the
//       cluster WYCLUSTER, its address and NODE1 to NODEN, then "wyconfig
//       -install" on node 1, which lays every node's subtree Tallowmere
//       and the product's group WYClusterGroup and leaves clussvc
//       stopped: wyqdd starts it), then the nodes start together (their
//       daemons bid, the others join the winner); one empty group g1 is
//       laid on every hive for the cluster API's callers
//       --wyrs (the default): as --wyqd (without g1), and daemon control also runs the
//       resource services daemon "wyrsd -cc" after wyqdd: each node's
//       wyrs_environment row (agent "wyrsl", initial_smd_file
//       "wyrscfsm.smd", statetrace-ready debug flags), the definition files
//       in <node>/smd/, the agent's service and cookie; the node's trace
//       buffer on (qdtrc on); the time service "timeserv" (svcstub)
//       running on every node, which the installer's WYTimeService (type
//       wytimeserv) of the product group watches; --qdpa FILE: partition
//       arbitration on the shared file FILE (use_qdpa_partition 1);
//       --no-product-group: no timeserv, so the product group that the
//       installer made never comes wholly online (for a test whose foreign
//       provider of the resource services' group stands in for a node,
//       which would seem to fail under the group's live owner)
//       (QD_WYRS_SEED=FILE: FILE's wyqd_hive_seed lines laid on every
//       node's installed hive too, a test's groups); --start-timeout S:
//       each daemon's wait to report ready (30 s; a hive of many groups
//       needs more)
//       Under daemon control each node's components are qdqld, qdqlced
//       (the database daemon in cluster mode), qdtsd, the daemon, then
//       wyqdd and wyrsd as asked.
//   gscluster down DIR                  stops everything (the logs stay;
//                                       under daemon control qdccmgr stop
//                                       on each node first)
//   gscluster status DIR                a line per node: address, state,
//                                       pids, its daemon's view of the
//                                       domain (a status query, as gvkwatch
//                                       -q 1 makes it); under daemon control
//                                       a line of its qdccd and components
//                                       (pid, running/stopped/not running);
//                                       with the cluster service the
//                                       cluster's nodes, groups and
//                                       resources with their states through
//                                       the cluster API on the first node
//                                       whose wyqdd runs; the faults in force
//   gscluster kill DIR NODE [--node]    kill -9 of the node's daemon (with
//                                       --node its qdtsd too: a node death;
//                                       under daemon control its qdccd then
//                                       starts the node's three again)
//   gscluster stop DIR NODE             SIGSTOP of the daemon; cont: SIGCONT
//   gscluster cont DIR NODE
//   gscluster restart DIR NODE          starts a stopped qdtsd again and the
//                                       daemon as a new incarnation (under
//                                       daemon control: qdccmgr restart)
//   gscluster partition DIR A,B C,D... [--data | --topology]
//   gscluster heal DIR [--data | --topology]
//   gscluster link DIR FROM TO [drop=P] [dup=P] [delay=MS] [jitter=MS]
//                               [reorder=P] [hold=MS]   (FROM, TO: N or '*')
//   gscluster logs DIR [NODE [FILE] [-n LINES] [-f]]
//                                       every log whole; or the last lines
//                                       of one node's log (qdgsd.log unless
//                                       FILE), or follows it (-f)
//   gscluster key DIR...                writes one new cluster key into
//                                       each instance directory DIR, for
//                                       nodes laid out by hand ("up" writes
//                                       its nodes' key itself)
//   gscluster --help                    the usage
//
// The supervisor takes commands through the FIFO DIR/gscluster.fifo (mode
// 0600 in a directory of mode 0700) and answers each in DIR/.reply.<pid of
// the asking gscluster> ("ok TEXT" or "error TEXT").  Its own messages go
// to DIR/gscluster.log.  Every message of the command starts "gscluster: ".
// Exit codes: 0 done, 1 failed, 2 usage.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gsd_cluster.h"
#include "netns_cluster.h"
#include "qdkey.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "wyqd_nodes.h"
#include "wyrs_cluster_rows.h"

namespace {

const char kUsage[] =
    "usage: gscluster up N DIR [--gs-only | --nt | --mscs | --wyqd | --wyrs] [--service]\n"
    "                          [--qdpa FILE] [--no-product-group] [--start-timeout S]\n"
    "                          [--interval MS] [--missed K] [--first-address A]\n"
    "                          [--netns] [--hosts [--delay MS]]\n"
    "                          [--daemon PROGRAM] [--shutdowns] [-- DAEMON-ARGS...]\n"
    "       gscluster down|status DIR\n"
    "       gscluster kill DIR NODE [--node]\n"
    "       gscluster stop|cont|restart DIR NODE\n"
    "       gscluster partition DIR A,B C,D... [--data|--topology]\n"
    "       gscluster heal DIR [--data|--topology]\n"
    "       gscluster link DIR FROM TO [drop=P] [dup=P] [delay=MS] [jitter=MS] [reorder=P] "
    "[hold=MS]\n"
    "       gscluster logs DIR [NODE [FILE] [-n LINES] [-f]]\n"
    "       gscluster key NODE-DIR...\n"
    "       gscluster --help\n"
    "  up        starts N nodes (1 to 64) on 127.0.0.A.. in DIR as an administrator installs the product:\n"
    "            each node's Windows services and one-node Microsoft cluster, the product installed\n"
    "            from node 1 (MVQD -install, wyconfig -install), then daemon control (qdccmgr start)\n"
    "            on every node running qdqld, qdqlced, qdtsd, qdgsd, the cluster service wyqdd and\n"
    "            the resource services wyrsd.  To leave parts out, name the highest part to run:\n"
    "    --wyqd      the cluster service without the resource services (which keep the nodes' and\n"
    "                groups' states: the cluster's nodes then read down, its groups offline)\n"
    "    --mscs      Windows nodes each with its Microsoft cluster, the product not installed\n"
    "    --nt        Windows nodes (node server, service manager) running group services only\n"
    "    --gs-only   plain nodes running group services only (qdqld, qdqlced, qdtsd, qdgsd)\n"
    "    --wyrs      everything (the default)\n"
    "  --service   daemon control started by the node's service MVQD (Windows nodes), with any part\n"
    "  --daemon, --shutdowns, -- DAEMON-ARGS: the daemons run under this supervisor, not daemon\n"
    "            control: group services only (--nt, --mscs as named)\n"
    "  --qdpa FILE partition arbitration on a shared file; --no-product-group: no time service, so\n"
    "            WYClusterGroup stays offline; --start-timeout S: each daemon's wait to be ready (30)\n"
    "  --netns, --hosts (root): each node in a network namespace (--hosts: and a host) of its own\n"
    "  status    each node's state, pids, and its daemon's view of the domain; its daemon control's\n"
    "            components; with the cluster service the cluster's nodes, groups and resources\n"
    "            with their states (through the cluster API); faults in force\n"
    "  kill      kill -9 of the daemon (--node: the whole node, so the others see it die)\n"
    "  restart   starts the node's qdtsd if killed, then a new incarnation of its daemon\n"
    "  partition cuts the nodes of each side off from the others; heal ends it\n"
    "  link      loss, duplicates and delays between two nodes\n"
    "  logs      the logs; with NODE the last 20 lines (-n) of its qdgsd.log, or -f to follow\n"
    "  down      stops every process; the logs stay in DIR\n"
    "  key       a new cluster key into each node's directory (nodes laid out by hand)\n"
    "The nodes run the programs of QD_INSTALL_DIR, when not set the tree gscluster runs from.\n";

constexpr size_t kMaxCommand = 4000;  // one atomic FIFO write
constexpr int kQueryMs = 3000;        // a status query's bounded wait
constexpr int kClusterViewMs = 10000;  // the cluster service's view's

// A wrong command line: what is wrong, then the usage, on standard error.
int usage(const std::string& why = "") {
  if (!why.empty()) fprintf(stderr, "gscluster: %s\n", why.c_str());
  fputs(kUsage, stderr);
  return 2;
}

// The range message of a node number outside the cluster.
std::string out_of_range(const std::string& node, int nodes) {
  return "node " + node + ": the cluster has nodes 1 to " + std::to_string(nodes);
}

bool small_number(const std::string& s, int low, int high, int* out) {
  if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = std::stoi(s);
  return *out >= low && *out <= high;
}

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  return w;
}

std::string fifo_path(const std::string& dir) { return dir + "/gscluster.fifo"; }

// ---- the supervisor ----

// What the supervisor remembers beside the cluster: the partition in force
// (as asked) and whether a node's daemon was killed without its node.
struct faults_in_force {
  std::string partition;  // "1 | 2,3 (data path and heartbeats)", "" when none
  std::vector<bool> killed_alone;
};

const char* path_name(gsd_cluster::fault_path p) {
  switch (p) {
    case gsd_cluster::fault_path::data: return "data path only";
    case gsd_cluster::fault_path::topology: return "heartbeats only";
    default: return "data path and heartbeats";
  }
}

// A node's daemon's view of the domain, from a status query of a client of
// the node (gvkwatch -q 1) within a bounded wait.
std::string view_of(const std::string& snapshot, int rc) {
  const char* const kEstablished = "Domain Established by ";
  if (const size_t at = snapshot.find(kEstablished); at != std::string::npos) {
    const auto ns = words_of(snapshot.substr(at + strlen(kEstablished), 8));
    return "certain, name server " + (ns.empty() ? std::string("?") : ns[0]);
  }
  if (snapshot.find("Domain is recovering.") != std::string::npos)
    return "recovering: its name server is lost";
  if (snapshot.find("Domain not established.") != std::string::npos)
    return "not certain: no domain yet";
  if (rc == -1)
    return "no answer to a status query within " + std::to_string(kQueryMs / 1000) + " s";
  return "no answer to a status query (gvkwatch exit " + std::to_string(rc) + ")";
}

// A process's state in words: "running", "stopped" (SIGSTOP) or, for a pid
// of 0 or a process gone, "not running".
std::string process_state(pid_t pid) {
  if (pid <= 0) return "not running";
  const std::string stat = qdtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') return "not running";
  return stat[paren + 2] == 'T' || stat[paren + 2] == 't' ? "stopped" : "running";
}

// Under daemon control: node n's controller and each component it runs,
// with its pid and state.
std::string components_of(const gsd_cluster::cluster& c, int n) {
  const pid_t controller = c.component_pid(n, "qdccd");
  std::string line = "  daemon control: qdccd " + std::to_string(controller) + " " + process_state(controller) + ";";
  const auto ids = c.component_ids();
  for (size_t i = 0; i < ids.size(); ++i) {
    const pid_t pid = c.component_pid(n, ids[i]);
    line += std::string(i ? "," : "") + " " + ids[i] + " " + std::to_string(pid) + " " + process_state(pid);
  }
  return line;
}

// The cluster as its cluster service shows it through the cluster API:
// every node with its state, every group with its state and owner, every
// resource with its state, group and node.  clusapi_shell is asked on every
// node whose wyqdd runs at once and the first whole answer is shown (a node
// that has just taken over a failed node's groups may answer late).  Lines
// of the report.
std::string cluster_view(gsd_cluster::cluster& c) {
  std::vector<std::pair<int, pid_t>> asked;  // node, its shell
  for (int n = 1; n <= c.size(); ++n) {
    if (process_state(c.component_pid(n, "wyqdd")) != "running") continue;
    const std::string file = c.log_dir(n) + "/status-cluster.out";
    unlink(file.c_str());
    const pid_t shell = c.start_client(n, qdtest::test_bin("clusapi_shell"), {"open", "nodes", "groups", "resources"}, file);
    if (shell > 0) asked.emplace_back(n, shell);
  }
  if (asked.empty()) return "cluster service: no node's wyqdd runs, so no view of the cluster\n";
  int live = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClusterViewMs);
  while (!live && std::chrono::steady_clock::now() < end) {
    for (auto& [n, pid] : asked) {
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        if (!live) live = n;  // its calls' failures are lines of its answer
      }
    }
    if (!live) usleep(20000);
  }
  for (auto& [n, pid] : asked)
    if (pid > 0) qdtest::wait_child(pid, 0);  // killed and reaped
  if (!live) {
    std::string nodes;
    for (const auto& a : asked) nodes += (nodes.empty() ? "" : ", ") + std::to_string(a.first);
    return "cluster service: no answer within " + std::to_string(kClusterViewMs / 1000) + " s from the wyqdd of " +
           (asked.size() > 1 ? "nodes " : "node ") + nodes +
           "; after a node's death it answers once group services have recovered (15 s when the name "
           "server's node died): ask again (or see log/wyqd.trc)\n";
  }
  const std::string file = c.log_dir(live) + "/status-cluster.out";
  // "> nodes", its item lines, "ClusterEnum: ..."; the same for the others.
  std::ostringstream out;
  out << "cluster service (through node " << live << "'s wyqdd):\n";
  std::istringstream text(qdtest::read_file(file));
  std::string heading;
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("> ", 0) == 0) {
      heading = line.substr(2);
    } else if (line.rfind("  ", 0) == 0 && heading != "open") {
      out << "  " << (heading == "nodes" ? "node " : heading == "groups" ? "group " : "resource ")
          << line.substr(2) << "\n";
    } else if (line.find(": result=") != std::string::npos && line.find("result=0 ") == std::string::npos) {
      out << "  " << heading << ": " << line.substr(line.find(": ") + 2) << "\n";
    }
  }
  return out.str();
}

// The status report: a header, a line per node, the faults in force.
std::string status_of(gsd_cluster::cluster& c, const faults_in_force& f) {
  const std::string daemon = std::filesystem::path(c.settings().daemon).filename().string();
  // Only the product's daemon (and its test build) answer clients' queries.
  const bool answers = daemon == "qdgsd" || daemon == "qdgsd_nstest";
  const std::string watch = qdtest::bin("gvkwatch");
  std::vector<pid_t> queries(static_cast<size_t>(c.size()) + 1, 0);
  for (int i = 1; i <= c.size(); ++i)
    if (answers && c.daemon_pid(i) > 0 && !c.daemon_stopped(i)) {
      unlink((c.log_dir(i) + "/status-query.out").c_str());  // the client appends
      queries[i] =
          c.start_client(i, watch, {"-q", "1", "-t", "2"}, c.log_dir(i) + "/status-query.out");
    }
  std::ostringstream out;
  out << "ok " << c.size() << " nodes in " << c.directory() << " (" << daemon
      << "), messaging port " << c.messaging_port() << ", heartbeat port " << c.heartbeat_port()
      << "\n";
  for (int i = 1; i <= c.size(); ++i) {
    const pid_t d = c.daemon_pid(i), t = c.topology_pid(i);
    const char* state = d > 0 && t > 0 ? (c.daemon_stopped(i) ? "stopped"
                                          : c.daemon_ready(i) ? "up"
                                                              : "restarting")
                        : d > 0        ? "up, its qdtsd killed"
                        : t > 0        ? "daemon down"
                                       : "down";
    out << "node " << i << " " << c.address(i) << " " << state << ": " << daemon << " " << d
        << " qdtsd " << t << " qdqld " << c.database_pid(i);
    if (c.namespaces()) out << " namespace " << c.namespaces()->name(i);
    if (c.settings().hosts) out << " host " << c.namespaces()->host_name(i);
    if (c.settings().service_manager) out << " ntsvcd " << c.ntsvcd_pid(i);
    if (queries[i] > 0) {
      const int rc = qdtest::wait_child(queries[i], kQueryMs);
      out << "; " << view_of(qdtest::read_file(c.log_dir(i) + "/status-query.out"), rc);
    } else if (d > 0 && c.daemon_stopped(i)) {
      out << "; stopped, no status query (gscluster cont)";
    } else if (d <= 0) {
      out << (t > 0 ? "; the daemon was killed alone: its node still counts as up"
                    : "; the node is dead to the others");
    }
    out << "\n";
    if (c.settings().daemon_control) out << components_of(c, i) << "\n";
  }
  if (!c.settings().cluster_service.empty()) out << cluster_view(c);
  out << "partition: " << (f.partition.empty() ? "none" : f.partition) << "\n";
  int links = 0;
  for (const auto& r : c.net_table().rules) {
    if (r.fault.cut) continue;
    gsd_net_table one;
    one.rules = {r};
    std::istringstream text(gsd_net_table_format(one));
    for (std::string line; std::getline(text, line);)
      if (line.rfind("link ", 0) == 0) {
        out << line << "\n";
        ++links;
      }
  }
  if (links == 0) out << "link faults: none\n";
  std::string text = out.str();
  text.pop_back();
  return text;
}

// Runs one command against the cluster; the reply text ("ok ..." or
// "error ...").
std::string execute(gsd_cluster::cluster& c, faults_in_force& f, const std::vector<std::string>& w,
                    bool* quit) {
  const std::string& verb = w[0];
  int n = 0;
  // The node argument at i; false with the reason in *why.
  std::string why;
  auto node_arg = [&](size_t i) {
    if (i >= w.size()) {
      why = "error " + verb + " needs a node number";
      return false;
    }
    if (!small_number(w[i], 1, c.size(), &n)) {
      why = "error " + out_of_range(w[i], c.size());
      return false;
    }
    return true;
  };
  auto path_arg = [&](size_t from) {
    for (size_t i = from; i < w.size(); ++i) {
      if (w[i] == "--data") return gsd_cluster::fault_path::data;
      if (w[i] == "--topology") return gsd_cluster::fault_path::topology;
    }
    return gsd_cluster::fault_path::both;
  };
  // The reply: what was done, or what could not be done.
  auto result = [](bool ok, const std::string& done, const std::string& failed) {
    return ok ? "ok " + done : "error " + failed;
  };
  const std::string node = "node " + (w.size() > 1 ? w[1] : std::string());
  if (verb == "down") {
    c.down();
    *quit = true;
    return "ok the cluster is down; its logs stay in " + c.directory();
  }
  if (verb == "status") return status_of(c, f);
  if (verb == "kill") {
    if (!node_arg(1)) return why;
    const bool whole = w.size() > 2 && w[2] == "--node";
    if (c.daemon_pid(n) <= 0 && !(whole && c.topology_pid(n) > 0))
      return "error " + node + ": its daemon is not running";
    // A node's death ends everything of it but its disk (ntnoded) -- under
    // daemon control its qdccd first, and every component with it.
    const bool ok = whole ? c.kill_node(n) : c.daemon_pid(n) <= 0 || c.kill_daemon(n);
    f.killed_alone.resize(static_cast<size_t>(c.size()) + 1);
    f.killed_alone[n] = !whole;
    return result(ok,
                  node + (whole ? (c.settings().daemon_control
                                       ? ": qdccd and every daemon it ran killed" +
                                             std::string(c.settings().service_manager
                                                             ? ", ntsvcd and its services too"
                                                             : "") +
                                             " (the others see the node die; restart boots it)"
                                   : c.settings().service_manager
                                       ? ": daemon, qdtsd, ntsvcd and its services killed (the "
                                         "others see the node die)"
                                       : ": daemon and qdtsd killed (the others see the node die)")
                          : c.settings().daemon_control
                              ? ": daemon killed; daemon control starts the node's daemons "
                                "again, qdtsd too, so the others see the node go down and "
                                "come back"
                              : ": daemon killed; its qdtsd runs, so the others still "
                                "count the node up"),
                  node + ": the kill was not seen through (see " + c.log_dir(n) + "/harness.log)");
  }
  if (verb == "stop") {
    if (!node_arg(1)) return why;
    if (c.daemon_pid(n) <= 0) return "error " + node + ": its daemon is not running";
    return result(c.stop_daemon(n), node + ": daemon stopped (SIGSTOP)",
                  node + ": its daemon did not stop within 10 s");
  }
  if (verb == "cont") {
    if (!node_arg(1)) return why;
    if (c.daemon_pid(n) <= 0) return "error " + node + ": its daemon is not running";
    return result(c.continue_daemon(n), node + ": daemon continues (SIGCONT)",
                  node + ": SIGCONT to its daemon failed");
  }
  if (verb == "restart") {
    if (!node_arg(1)) return why;
    const bool topology_ran = c.topology_pid(n) > 0;
    // Under daemon control qdccmgr restart starts the node's three.
    if (!c.settings().daemon_control && !c.start_topology(n))
      return "error " + node + ": its qdtsd did not start serving within " +
             std::to_string(c.settings().start_timeout_ms / 1000) + " s (see " + c.log_dir(n) +
             "/qdtsd.stderr)";
    // A Windows node boots: its service manager anew, its auto-start
    // services with it.
    if (c.settings().service_manager) {
      c.kill_ntsvcd(n);
      if (!c.start_ntsvcd(n))
        return "error " + node + ": its ntsvcd did not start serving (see " + c.log_dir(n) +
               "/ntsvcd.stderr)";
    }
    if (c.restart_daemon(n)) {
      f.killed_alone.resize(static_cast<size_t>(c.size()) + 1);
      f.killed_alone[n] = false;
      return "ok " + node + " restarted: daemon pid " + std::to_string(c.daemon_pid(n)) +
             " reported ready";
    }
    std::string text = "error " + node + ": its new daemon";
    if (c.daemon_pid(n) > 0) text += " (pid " + std::to_string(c.daemon_pid(n)) + ")";
    text += " did not report ready within " + std::to_string(c.daemon_start_ms() / 1000) + " s; " +
            c.keep_after_failed_start("");
    const bool alone = n < static_cast<int>(f.killed_alone.size()) && f.killed_alone[n];
    if (topology_ran || alone)
      text += ". Its qdtsd ran all along, so the other nodes still count node " +
              std::to_string(n) +
              " up and the domain keeps the old daemon's place instead of taking the new one "
              "in. Kill the whole node, then restart it: gscluster kill " +
              c.directory() + " " + std::to_string(n) + " --node; gscluster restart " +
              c.directory() + " " + std::to_string(n);
    else
      text += " (see " + c.log_dir(n) + "/qdgsd.log)";
    return text;
  }
  if (verb == "partition") {
    std::vector<std::vector<int>> sides;
    std::string described;
    for (size_t i = 1; i < w.size(); ++i) {
      if (w[i].rfind("--", 0) == 0) continue;
      std::vector<int> side;
      std::stringstream list(w[i]);
      for (std::string item; std::getline(list, item, ',');) {
        if (!small_number(item, 1, c.size(), &n)) return "error " + out_of_range(item, c.size());
        side.push_back(n);
      }
      sides.push_back(side);
      described += (described.empty() ? "" : " | ") + w[i];
    }
    if (sides.size() < 2) return "error a partition has two sides or more (e.g. 1 2,3)";
    const auto path = path_arg(1);
    const bool ok = c.partition(sides, path);
    if (ok) f.partition = described + " (" + path_name(path) + ")";
    return result(ok, "partitioned: " + described + " (" + path_name(path) + ")",
                  "the partition is only partly in force: a node's qdtsctl or the fault "
                  "table failed (see the nodes' harness.log)");
  }
  if (verb == "heal") {
    const bool ok = c.heal(path_arg(1));
    if (ok) f.partition.clear();
    return result(ok, "healed",
                  "the heal is only partly done: a node's qdtsctl or the fault table failed "
                  "(see the nodes' harness.log)");
  }
  if (verb == "link") {
    if (w.size() < 3) return "error link needs FROM and TO (a node number or '*')";
    for (size_t i = 1; i <= 2; ++i)
      if (w[i] != "*" && !small_number(w[i], 1, c.size(), &n))
        return "error " + out_of_range(w[i], c.size());
    // The shim's own parser checks the rule.
    std::string line = "link";
    for (size_t i = 1; i < w.size(); ++i) line += " " + w[i];
    gsd_net_table t;
    std::string error;
    if (!gsd_net_table_parse(line + "\n", &t, &error) || t.rules.size() != 1)
      return "error " + error;
    const auto& r = t.rules[0];
    return result(c.set_link(r.from, r.to, r.fault), "link set: " + line.substr(5),
                  "cannot write the fault table " + c.directory() + "/net_shim.conf");
  }
  return "error unknown command \"" + verb + "\"";
}

void reply(const std::string& dir, const std::string& asker, const std::string& text) {
  int pid = 0;
  if (!small_number(asker, 1, 99999999, &pid)) return;
  const std::string path = dir + "/.reply." + std::to_string(pid);
  if (qdtest::write_file(path + ".new", text + "\n")) rename((path + ".new").c_str(), path.c_str());
}

// Runs program on node n, its output in the node's log/<program>.out, for
// at most ms: its exit code (-1 when it did not end in time).
int run_on(gsd_cluster::cluster& c, int n, const std::string& program, const std::vector<std::string>& args,
           int ms = 30000) {
  const std::string out = c.log_dir(n) + "/" + std::filesystem::path(program).filename().string() + ".out";
  return qdtest::wait_child(c.start_client(n, program, args, out), ms);
}

// Whether --wyrs runs the product group's time service (--no-product-group).
bool g_product_group = true;

// The time service of the resource services' cluster: "timeserv"
// (svcstub, auto start, its Parameters key) registered and started on
// every node, as a node of the product runs it.  "" or what failed.
std::string lay_time_service(gsd_cluster::cluster& c) {
  for (int n = 1; n <= c.size(); ++n) {
    const std::string node = "node " + std::to_string(n);
    const std::string bin = c.node_dir(n) + "/drive/C/bin";
    std::error_code ec;
    std::filesystem::create_directories(bin, ec);
    if (!qdtest::exists(bin + "/svcstub") && symlink(qdtest::test_bin("svcstub").c_str(), (bin + "/svcstub").c_str()) != 0)
      return node + ": cannot place svcstub in " + bin;
    if (run_on(c, n, qdtest::bin("ntsc"), {"create", "timeserv", "binPath=", "C:\\bin\\svcstub.exe", "start=", "auto",
                                           "DisplayName=", "Time Service"}) != 0)
      return node + ": the service timeserv was not created (see its log/ntsc.out)";
    if (run_on(c, n, qdtest::bin("ntreg"), {"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\TimeServ\\Parameters"}) != 0)
      return node + ": the Parameters key of timeserv was not made (see its log/ntreg.out)";
    if (run_on(c, n, qdtest::bin("ntsc"), {"start", "timeserv"}) != 0)
      return node + ": the service timeserv did not start (see its log/ntsc.out)";
  }
  return "";
}

// The background process: brings the cluster up, tells the parent through
// fd, then serves the FIFO until "down".
// The product installed on the nodes as an administrator installs it, on
// their running one-node Microsoft clusters: the service "MVQD" on each
// node (MVQD -install; 4, installed already, is no failure), node 1's
// config/wyconfig.txt (the cluster's name and address, every node's host
// name in node order) and the installation's wyschema.txt, then
// "wyconfig -install" on node 1 (each node's hive prepared and renumbered,
// the product's group WYClusterGroup made in each Microsoft cluster, node
// 1's configuration copied into every node's subtree Tallowmere, the hives
// saved; it leaves clussvc stopped on every node).  Its output in node 1's
// log/wyconfig.out.  "" or what failed.
std::string install_product(gsd_cluster::cluster& c) {
  const std::string bin = std::filesystem::path(qdtest::bin("MVQD")).parent_path().string();
  for (int n = 1; n <= c.size(); ++n)
    if (const int rc = run_on(c, n, qdtest::bin("MVQD"), {"-install", "-path", bin}, 30000); rc != 0 && rc != 4)
      return "node " + std::to_string(n) + ": MVQD -install failed (see its log/MVQD.out)";
  // The cluster's address is a resource of the Microsoft clusters; no
  // process binds it on these nodes.
  std::string config = "WYCLUSTER\n127.0.0.254:255.0.0.0:Public\n";
  for (int n = 1; n <= c.size(); ++n) config += "NODE" + std::to_string(n) + "\n";
  const std::string dir = c.node_dir(1) + "/config/";
  const std::string schema = qdtest::read_file(qdwin::install_dir() + "/etc/wyschema.txt");
  if (schema.empty()) return "no schema " + qdwin::install_dir() + "/etc/wyschema.txt in the installation";
  if (!qdtest::write_file(dir + "wyconfig.txt", config) || !qdtest::write_file(dir + "wyschema.txt", schema))
    return "cannot write node 1's " + dir + "wyconfig.txt";
  if (run_on(c, 1, qdtest::bin("wyconfig"), {"-install"}, 120000) != 0)
    return "wyconfig -install failed on node 1 (see " + c.log_dir(1) + "/wyconfig.out and " + c.node_dir(1) +
           "/trc/wyconfig_errors.txt)";
  return "";
}

// A test's own objects (QD_WYRS_SEED: a wyqd_hive_seed file; with the
// cluster service alone one empty group g1, which its callers write) laid
// on node n's installed hive, mounted for the moment.  "" or what failed.
std::string seed_test_objects(gsd_cluster::cluster& c, int n) {
  std::string text;
  if (c.settings().resource_services.empty())
    text = "group g1 G1\n";
  else if (const char* extra = getenv("QD_WYRS_SEED"))
    text = qdtest::read_file(extra);
  if (text.empty()) return "";
  const std::string seed = c.node_dir(n) + "/seed.txt";
  qdtest::write_file(seed, text);
  if (run_on(c, n, qdtest::bin("ntreg"), {"load", "HKLM\\Cluster", "C:\\WINNT\\Cluster\\CLUSDB"}) != 0)
    return "node " + std::to_string(n) + ": its hive CLUSDB could not be mounted (see its log/ntreg.out)";
  const int seeded = run_on(c, n, qdtest::test_bin("wyqd_hive_seed"), {seed});
  const int unloaded = run_on(c, n, qdtest::bin("ntreg"), {"unload", "HKLM\\Cluster"});
  if (seeded != 0) return "node " + std::to_string(n) + ": the test's objects could not be laid (see log/wyqd_hive_seed.out)";
  if (unloaded != 0) return "node " + std::to_string(n) + ": its hive could not be unmounted (see log/ntreg.out)";
  return "";
}

// With the cluster service: the product installed, a test's objects laid,
// then every node started by daemon control at once, until its daemons
// report ready.  "" or what failed.
std::string start_cluster_service(gsd_cluster::cluster& c) {
  if (!c.settings().resource_services.empty() && g_product_group)
    if (std::string why = lay_time_service(c); !why.empty()) return why;
  if (std::string why = install_product(c); !why.empty()) return why;
  for (int n = 1; n <= c.size(); ++n)
    if (std::string why = seed_test_objects(c, n); !why.empty()) return why;
  // All at once: a node's qdgsd is ready once the domain has formed.
  std::vector<std::future<bool>> started;
  for (int n = 1; n <= c.size(); ++n)
    started.push_back(std::async(std::launch::async, [&c, n] { return c.start_daemon(n, true); }));
  std::string why;
  for (int n = 1; n <= c.size(); ++n)
    if (!started[static_cast<size_t>(n - 1)].get() && why.empty())
      why = "node " + std::to_string(n) + ": its daemons did not report ready";
  // The resource services dump the node's trace buffer when arbitration
  // takes the node out: the buffer is on, as on a product node (after
  // daemon control's start, which turns a left-over buffer off).
  // The buffer is the one of the key that qdccmgr gives the node's
  // processes (QDTRCKEY: the node's kernel-object name of the trace
  // settings' envkey "MVXTRC", private buffer).  A node without it only
  // lacks the dump (said in gscluster.log).
  for (int n = 1; n <= c.size() && why.empty() && !c.settings().resource_services.empty(); ++n) {
    std::string key = c.node_dir(n) + "/config/MERVOX_KVX_QD_MVXTRC";
    for (char& ch : key)
      if (ch == '/') ch = '.';
    if (!key.empty() && key[0] == '.') key.erase(0, 1);
    if (run_on(c, n, "/usr/bin/env", {"QDTRCKEY=" + key, qdtest::bin("qdtrc"), "on"}) != 0)
      fprintf(stderr, "gscluster: node %d: its trace buffer could not be turned on (see log/env.out)\n", n);
  }
  return why;
}

int supervise(const gsd_cluster::options& o, int fd) {
  gsd_cluster::cluster c(o);
  auto tell = [fd](const std::string& text) {
    const std::string line = text + "\n";
    if (write(fd, line.data(), line.size()) < 0) { /* the parent is gone */
    }
  };
  if (!c.up()) {
    tell("error " + c.error() + "; " + c.keep_after_failed_start(c.error()));
    return 1;
  }
  if (!o.cluster_service.empty()) {
    if (const std::string why = start_cluster_service(c); !why.empty()) {
      tell("error " + why + "; " + c.keep_after_failed_start(why));
      return 1;
    }
  }
  faults_in_force faults;
  const std::string fifo = fifo_path(o.directory);
  unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    tell("error cannot make " + fifo);
    return 1;
  }
  // Read and write, so that the FIFO never reads end-of-file between clients.
  const int in = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (in < 0) {
    tell("error cannot open " + fifo);
    return 1;
  }
  qdtest::write_file(o.directory + "/gscluster.pid", std::to_string(getpid()) + "\n");
  tell("ok");
  close(fd);
  std::string pending;
  for (bool quit = false; !quit;) {
    char chunk[4096];
    const ssize_t got = read(in, chunk, sizeof chunk);
    if (got <= 0) continue;
    pending.append(chunk, static_cast<size_t>(got));
    for (size_t nl; !quit && (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      const auto w = words_of(line);
      if (w.size() < 2 || line.size() > kMaxCommand) continue;
      std::cerr << "command: " << line << std::endl;
      const std::string answer =
          execute(c, faults, std::vector<std::string>(w.begin() + 1, w.end()), &quit);
      std::cerr << answer << std::endl;
      reply(o.directory, w[0], answer);
    }
    if (pending.size() > kMaxCommand) pending.clear();
  }
  close(in);
  unlink(fifo.c_str());
  unlink((o.directory + "/gscluster.pid").c_str());
  return 0;
}

int up(const std::vector<std::string>& a) {
  if (a.size() < 2) return usage("up needs N and DIR");
  gsd_cluster::options o;
  if (!small_number(a[0], 1, gsd_cluster::kMaxNodes, &o.nodes))
    return usage("up: N is 1 to " + std::to_string(gsd_cluster::kMaxNodes) + ", not \"" + a[0] +
                 "\"");
  o.directory = std::filesystem::absolute(a[1]).lexically_normal().string();
  while (!o.directory.empty() && o.directory.back() == '/') o.directory.pop_back();
  o.daemon = qdtest::bin("qdgsd");
  o.daemon_control = true;  // each node by qdccmgr start, unless --daemon or daemon arguments
  o.keep_directory = true;
  // The highest part that runs: the whole product unless a flag names less
  // (or the daemons run under this supervisor, which runs group services only).
  enum part { none, gs_only, nt, mscs, cluster_service, resource_services };
  part named = none;
  auto name = [&named](part p) { named = std::max(named, p); };
  std::string qdpa_file;
  for (size_t i = 2; i < a.size(); ++i) {
    const bool has_value = i + 1 < a.size();
    if (a[i] == "--daemon" && has_value) {
      o.daemon = std::filesystem::absolute(a[++i]).string();
      o.daemon_control = false;
    }
    else if (a[i] == "--interval" && has_value && small_number(a[i + 1], 10, 60000, &o.interval_ms))
      ++i;
    else if (a[i] == "--missed" && has_value && small_number(a[i + 1], 1, 100, &o.missed))
      ++i;
    else if (a[i] == "--first-address" && has_value &&
             small_number(a[i + 1], 1, 254, &o.first_address))
      ++i;
    else if (a[i] == "--netns")
      o.netns = true;
    else if (a[i] == "--hosts")
      o.netns = o.hosts = true;
    else if (a[i] == "--delay" && has_value && small_number(a[i + 1], 1, 1000, &o.link_delay_ms))
      ++i;
    else if (a[i] == "--gs-only")
      name(gs_only);
    else if (a[i] == "--nt")
      name(nt);
    else if (a[i] == "--shutdowns") {
      // The harness's supervisor ends and boots a node whose shutdown is
      // carried out, so its daemons run under it too.
      o.nt_nodes = o.service_manager = o.carry_shutdowns = true;
      o.daemon_control = false;
    }
    else if (a[i] == "--service")
      o.nt_nodes = o.service_manager = o.mvqd_service = true;
    else if (a[i] == "--mscs")
      name(mscs);
    else if (a[i] == "--wyqd")
      name(cluster_service);
    else if (a[i] == "--wyrs")
      name(resource_services);
    else if (a[i] == "--no-product-group")
      g_product_group = false;
    else if (a[i] == "--qdpa" && has_value)
      qdpa_file = std::filesystem::absolute(a[++i]).string();
    else if (a[i] == "--start-timeout" && has_value) {
      int seconds = 0;
      if (!small_number(a[++i], 1, 3600, &seconds)) return usage("up: bad --start-timeout");
      o.start_timeout_ms = seconds * 1000;
    }
    else if (a[i] == "--") {
      o.daemon_args.assign(a.begin() + static_cast<long>(i) + 1, a.end());
      o.daemon_control = o.daemon_args.empty() && o.daemon_control;
      break;
    } else
      return usage("up: bad option \"" + a[i] + "\"");
  }
  if (named == none) named = o.daemon_control ? resource_services : gs_only;
  if (named >= nt) o.nt_nodes = o.service_manager = true;
  if (named >= mscs) o.mscs = true;
  const bool wyqd = named >= cluster_service, wyrs = named >= resource_services;
  // The settings outlive the call: the supervisor (a fork) lays the nodes.
  static wyqd_node_settings settings;
  if (wyqd) {
    if (!o.daemon_control)
      return usage("up: --wyqd and --wyrs run under daemon control only, not with --daemon, --shutdowns or "
                   "daemon arguments");
    std::vector<std::string> addresses;
    for (int i = 1; i <= o.nodes; ++i) addresses.push_back(gsd_cluster::node_address(o.first_address, i));
    settings.service = "wyqdl";
    settings.port = qdtest::free_ports(1, SOCK_STREAM, addresses)[0];
    settings.nodes = o.nodes;
    settings.first_address = o.first_address;
    o.cluster_service = qdtest::bin("wyqdd");
    o.start_daemons = false;
    o.database_rows = [](int n, const std::string& cluster_db, const std::string& computer_db) {
      wyqd_node_rows(n, cluster_db, computer_db, settings);
    };
  }
  if (!qdpa_file.empty() && !wyrs) return usage("up: --qdpa goes with --wyrs");
  // The shared disk's blocks hold nodes 1 to 31 (qdpa_blocks.h).
  constexpr int kArbitratedNodes = 31;
  if (!qdpa_file.empty() && o.nodes > kArbitratedNodes)
    return usage("up: partition arbitration (--qdpa) takes at most " +
                 std::to_string(kArbitratedNodes) + " nodes, not " + std::to_string(o.nodes));
  if (!g_product_group && !wyrs) return usage("up: --no-product-group goes with --wyrs");
  if (wyrs) {
    static wyrs_cluster_settings rs;
    std::vector<std::string> addresses;
    for (int i = 1; i <= o.nodes; ++i) addresses.push_back(gsd_cluster::node_address(o.first_address, i));
    rs.port = qdtest::free_ports(1, SOCK_STREAM, addresses)[0];
    rs.partition_file = qdpa_file;
    // A cluster request waits for the resource services' fixed waits (an
    // offline's and an online's 5000 ms): the library's connection waits
    // 15 s a try for its reply, not 2 s (three tries then answer 10054).
    settings.ha_ping_timeout_ms = 15000;
    o.resource_services = qdtest::bin("wyrsd");
    o.database_rows = [](int n, const std::string& cluster_db, const std::string& computer_db) {
      wyqd_node_rows(n, cluster_db, computer_db, settings);
      wyrs_cluster_rows(n, cluster_db, computer_db, rs);
    };
  }
  if (o.link_delay_ms > 0 && !o.hosts) return usage("up: --delay goes with --hosts");
  if (o.netns) {
    if (const std::string why = gsd_cluster::netns_unavailable(); !why.empty()) {
      fprintf(stderr, "gscluster: namespace mode: %s\n", why.c_str());
      return 1;
    }
  }
  if (o.link_delay_ms > 0) {
    if (const std::string why = netns_cluster::delay_unavailable(); !why.empty()) {
      fprintf(stderr, "gscluster: --delay: %s\n", why.c_str());
      return 1;
    }
  }
  if (qdtest::exists(fifo_path(o.directory))) {
    fprintf(stderr, "gscluster: a cluster runs in %s (or its supervisor died: gscluster down %s)\n",
            o.directory.c_str(), o.directory.c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(o.directory, ec);
  if (ec || chmod(o.directory.c_str(), 0700) != 0) {
    fprintf(stderr, "gscluster: cannot use %s\n", o.directory.c_str());
    return 1;
  }
  int p[2];
  if (wyqd)
    printf(
        "gscluster: starting %d nodes in %s: the product installed from node 1 (wyconfig -install), then "
        "daemon control on every node (qdqld, qdqlced, qdtsd, qdgsd, wyqdd%s), waiting (up to %d s a "
        "daemon) until each serves\n",
        o.nodes, o.directory.c_str(), wyrs ? ", wyrsd" : "", o.start_timeout_ms / 1000);
  else
    printf(
        "gscluster: starting %d nodes in %s: each node's qdqld, qdtsd and daemon, waiting (up "
        "to %d s a node) until each serves\n",
        o.nodes, o.directory.c_str(), o.start_timeout_ms / 1000);
  fflush(stdout);
  if (pipe2(p, O_CLOEXEC) != 0) {
    fprintf(stderr, "gscluster: cannot make a pipe\n");
    return 1;
  }
  const pid_t child = fork();
  if (child < 0) {
    fprintf(stderr, "gscluster: cannot fork\n");
    return 1;
  }
  if (child == 0) {
    close(p[0]);
    setsid();
    const int log = open((o.directory + "/gscluster.log").c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) dup2(null, 0);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    _exit(supervise(o, p[1]));
  }
  close(p[1]);
  std::string answer;
  char chunk[512];
  for (ssize_t got; (got = read(p[0], chunk, sizeof chunk)) > 0;) {
    answer.append(chunk, static_cast<size_t>(got));
    if (answer.find('\n') != std::string::npos) break;
  }
  close(p[0]);
  if (answer.rfind("ok", 0) != 0) {
    fprintf(stderr, "gscluster: %s\n", answer.empty() ? "the supervisor ended" : answer.c_str());
    qdtest::wait_child(child, 30000);
    return 1;
  }
  std::string how = o.netns ? ", each in a network namespace" : "";
  if (o.hosts) how = ", each a host node1.. in a network namespace of its own";
  if (o.link_delay_ms > 0) how += ", " + std::to_string(o.link_delay_ms) + " ms on each link";
  printf("gscluster: %d nodes up in %s on %s to %s%s\n", o.nodes, o.directory.c_str(),
         gsd_cluster::node_address(o.first_address, 1).c_str(),
         gsd_cluster::node_address(o.first_address, o.nodes).c_str(), how.c_str());
  return 0;
}

// Sends one command to the supervisor of dir and prints its answer, every
// line of a status after the first as it stands.
int ask(const std::string& dir, const std::vector<std::string>& words) {
  std::string line = std::to_string(getpid());
  for (const auto& w : words) line += " " + w;
  line += "\n";
  if (line.size() > kMaxCommand) return usage("the command is too long");
  const std::string reply_path = dir + "/.reply." + std::to_string(getpid());
  unlink(reply_path.c_str());
  const int out = open(fifo_path(dir).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (out < 0) {
    fprintf(stderr, "gscluster: no cluster runs in %s\n", dir.c_str());
    return 1;
  }
  const bool sent = write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(out);
  if (!sent) {
    fprintf(stderr, "gscluster: cannot send the command to the cluster in %s\n", dir.c_str());
    return 1;
  }
  if (words[0] == "restart" && words.size() > 1) {
    printf(
        "gscluster: restarting node %s: its qdtsd when killed, then a new incarnation of its "
        "daemon; waiting (up to 30 s a daemon) for its ready report, which it makes once in "
        "its domain\n",
        words[1].c_str());
    fflush(stdout);
  }
  std::string answer;
  const bool got = qdtest::wait_until(
      [&] {
        if (!qdtest::exists(reply_path)) return false;
        answer = qdtest::read_file(reply_path);
        return true;
      },
      180000);
  unlink(reply_path.c_str());
  if (!got) {
    fprintf(stderr, "gscluster: no answer from the cluster in %s within 180 s\n", dir.c_str());
    return 1;
  }
  const bool ok = answer.rfind("ok ", 0) == 0;
  answer.erase(0, ok ? 3 : answer.rfind("error ", 0) == 0 ? 6 : 0);
  fprintf(ok ? stdout : stderr, "gscluster: %s", answer.c_str());
  return ok ? 0 : 1;
}

// The node directories of a cluster directory, in number order.
std::vector<int> nodes_in(const std::string& dir) {
  std::error_code ec;
  std::vector<int> nodes;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    int n = 0;
    if (e.is_directory(ec) && name.rfind("node", 0) == 0 &&
        small_number(name.substr(4), 1, gsd_cluster::kMaxNodes, &n))
      nodes.push_back(n);
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

// The last lines of text.
std::string last_lines(const std::string& text, int lines) {
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  for (int i = 0; i < lines && at != std::string::npos && at > 0; ++i)
    at = text.rfind('\n', at - 1);
  return at == std::string::npos || at == 0 ? text : text.substr(at + 1);
}

// Prints what is added to path until the cluster's supervisor is gone.
int follow(const std::string& dir, const std::string& path, size_t from) {
  while (qdtest::exists(fifo_path(dir))) {
    const std::string text = qdtest::read_file(path);
    if (text.size() < from) from = 0;  // moved to .bak: a new file
    if (text.size() > from) {
      fputs(text.c_str() + from, stdout);
      fflush(stdout);
      from = text.size();
    }
    usleep(200000);
  }
  printf("gscluster: the cluster in %s is down\n", dir.c_str());
  return 0;
}

int logs(const std::string& dir, const std::vector<std::string>& a) {
  const std::vector<int> nodes = nodes_in(dir);
  if (nodes.empty()) {
    fprintf(stderr, "gscluster: no cluster directory %s (no node directories in it)\n",
            dir.c_str());
    return 1;
  }
  if (a.empty()) {  // every node's every log, whole
    std::error_code ec;
    for (int n : nodes) {
      const std::string log_dir = dir + "/node" + std::to_string(n) + "/log";
      std::vector<std::string> files;
      for (const auto& e : std::filesystem::directory_iterator(log_dir, ec))
        if (e.is_regular_file(ec)) files.push_back(e.path().filename().string());
      std::sort(files.begin(), files.end());
      for (const auto& f : files)
        printf("==== node%d: %s ====\n%s", n, f.c_str(),
               qdtest::read_file(log_dir + "/" + f).c_str());
    }
    return 0;
  }
  int n = 0;
  if (!small_number(a[0], 1, gsd_cluster::kMaxNodes, &n) ||
      std::find(nodes.begin(), nodes.end(), n) == nodes.end()) {
    fprintf(stderr, "gscluster: %s\n", out_of_range(a[0], nodes.back()).c_str());
    return 1;
  }
  std::string file = "qdgsd.log";
  int lines = 20;
  bool follows = false;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "-n" && i + 1 < a.size()) {
      if (!small_number(a[++i], 1, 999999, &lines))
        return usage("logs: -n takes a number of lines, not \"" + a[i] + "\"");
    } else if (a[i] == "-f") {
      follows = true;
    } else if (a[i].rfind("-", 0) != 0 && i == 1) {
      file = a[i];
    } else {
      return usage("logs: bad argument \"" + a[i] + "\"");
    }
  }
  const std::string path = dir + "/node" + std::to_string(n) + "/log/" + file;
  if (file.find('/') != std::string::npos || file == ".." || !qdtest::exists(path)) {
    fprintf(stderr, "gscluster: no log %s\n", path.c_str());
    return 1;
  }
  const std::string text = qdtest::read_file(path);
  printf("==== node%d: %s (%s, the last %d lines) ====\n%s", n, file.c_str(), path.c_str(), lines,
         last_lines(text, lines).c_str());
  fflush(stdout);
  return follows ? follow(dir, path, text.size()) : 0;
}

// One new cluster key, written into every directory of dirs.
int write_keys(const std::vector<std::string>& dirs) {
  if (dirs.empty()) return usage("key needs the nodes' instance directories");
  qdkey::cluster_key key{};
  if (!qdkey::new_key(&key)) {
    fprintf(stderr, "gscluster: no random bytes for a cluster key\n");
    return 1;
  }
  for (const auto& d : dirs) {
    std::string error;
    if (!qdkey::write_key(d, key, &error)) {
      fprintf(stderr, "gscluster: %s\n", error.c_str());
      return 1;
    }
    printf("gscluster: cluster key written to %s\n", qdkey::key_path(d).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // The nodes' programs find the installation through QD_INSTALL_DIR: unless
  // the user names one, it is the tree this program runs from (bin/..).
  setenv("QD_INSTALL_DIR", qdwin::install_dir().c_str(), 0);
  if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 ||
      strcmp(argv[1], "help") == 0) {
    fputs(kUsage, stdout);
    return 0;
  }
  const std::string verb = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  static const char* const kCommands[] = {"up",      "down",      "status", "kill", "stop", "cont",
                                          "restart", "partition", "heal",   "link", "logs", "key"};
  if (std::find_if(std::begin(kCommands), std::end(kCommands),
                   [&](const char* c) { return verb == c; }) == std::end(kCommands))
    return usage("unknown command \"" + verb + "\"");
  if (verb == "up") return up(rest);
  if (verb == "key") return write_keys(rest);
  if (rest.empty()) return usage(verb + " needs the cluster directory");
  const std::string dir = std::filesystem::absolute(rest[0]).lexically_normal().string();
  rest.erase(rest.begin());
  if (verb == "logs") return logs(dir, rest);
  rest.insert(rest.begin(), verb);
  return ask(dir, rest);
}

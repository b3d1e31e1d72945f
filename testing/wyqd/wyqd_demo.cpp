// wyqd_demo: the cluster service part of the demo, told in short lines.
//
//   wyqd_demo DIR
//
// Four Windows nodes of the real qdgsd (127.0.0.1 to .4, each with its
// service manager and one-node Microsoft cluster) in DIR; the cluster
// service's test daemon wyqd_host on nodes 1 to 3 with registry time
// stamps 7, 9 and 9: their bidding traces; "wyqdrpc --ha" on node 2 and its
// handshake reply; an HA client held open on node 3, recorded by every
// node; node 4 joins (the others HOLD, then READY) and takes the client's
// record; the client killed with kill -9 leaves every node's table;
// CreateClusterGroup on node 1 makes the group in every node's MSCS and
// product subtree, and renaming "WYClusterGroup" is refused with 5.  The
// daemons' traces stay in DIR/nodeN/log (wyqd.trc).
// Exit status 0, or 1 with the failing step on standard error.
#include <signal.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "gsd_cluster.h"
#include "qdtest.h"
#include "wyqd_nodes.h"
#include "wyqd_notify_trace.h"
#include "wyqd_test_rows.h"

namespace {

// Node numbers start at 1 and index the arrays directly. The steps of Demo name nodes 1 to 3 and 4
// themselves, so another value here does not change which nodes bid and which one joins.
constexpr int kNodes = 4;
// Milliseconds for each single wait, not for the whole demo.
constexpr int kWait = 60000;
wyqd_node_settings g_settings;
// Points at the cluster on main's stack. The helpers below use it without a check, so main sets it
// before it calls Demo.
gsd_cluster::cluster* g_cluster = nullptr;
// Slot n holds the pid of node n's wyqd_host; slot 0 is never filled. A zero slot means not
// started, so main can clean up after a failure at any step.
pid_t g_hosts[kNodes + 1] = {};

// Reads the whole file again on each call, so that a polling caller sees lines added since.
std::string Trace(int n) { return qdtest::read_file(g_cluster->log_dir(n) + "/wyqd.trc"); }
std::string Out(int n) { return g_cluster->log_dir(n) + "/wyqd_host.out"; }

// The lines of text holding what, at most max of them.
std::vector<std::string> Lines(const std::string& text, const std::string& what, size_t max) {
  std::vector<std::string> out;
  size_t at = 0;
  while (out.size() < max && (at = text.find(what, at)) != std::string::npos) {
    size_t begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = text.find('\n', at);
    out.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    // The search goes on from the end of the line, so a line holding what twice counts once. With
    // "a x x\nb x\n" and "x", the match at 2 yields "a x x", the search resumes at 5, and the
    // match at 8 yields "b x".
    at = end == std::string::npos ? text.size() : end;
  }
  return out;
}

void Show(int n, const std::string& text, const std::string& what, size_t max = 1) {
  for (const std::string& line : Lines(text, what, max)) printf("     node %d: %s\n", n, line.c_str());
}

// Returns false so that a step can report and give up in one return statement.
bool Fail(const std::string& what) {
  fprintf(stderr, "wyqd_demo: %s\n", what.c_str());
  return false;
}

bool Ready(int n) {
  // The newline in the pattern makes a half-written line not count yet.
  return qdtest::wait_until([&] { return qdtest::read_file(Out(n)).find("ready\n") != std::string::npos; },
                            kWait);
}

// Counts lines from the start of the trace, not from the time of the call: a caller that waits for
// a new line must add those already there to times.
bool TraceHas(int n, const std::string& what, size_t times = 1) {
  return qdtest::wait_until([&] { return Lines(Trace(n), what, times).size() >= times; }, kWait);
}

// The exit status is dropped and the output returned as it is, so callers judge success by the
// text. Each call on a node has its own name, which keeps its output apart in the log directory.
std::string Rpc(int n, const std::vector<std::string>& args, const std::string& name) {
  const std::string out = g_cluster->log_dir(n) + "/" + name;
  pid_t p = g_cluster->start_client(n, qdtest::test_bin("wyqdrpc"), args, out);
  if (p > 0) qdtest::wait_child(p, 30000);
  return qdtest::read_file(out);
}

// The connection table that SIGUSR1 makes node n trace.
void ShowTable(int n) {
  // The daemon answers the signal in its own time, so the lines are counted before it is sent and
  // one more is awaited. If none comes, the last older table is printed and the demo goes on. Node
  // n's daemon must have been started: with a zero pid, kill would signal the demo's own process
  // group.
  const size_t before = Lines(Trace(n), "status stage", 100).size();
  kill(g_hosts[n], SIGUSR1);
  TraceHas(n, "status stage", before + 1);
  std::vector<std::string> all = Lines(Trace(n), "status stage", 100);
  if (!all.empty()) {
    std::string line = all.back();
    size_t at = line.find("status stage");
    printf("     node %d: %s\n", n, line.substr(at).c_str());
  }
}

// The words of a tool's output line holding what, one blank apart (""
// when none).
std::string LineWith(const std::string& text, const std::string& what) {
  std::vector<std::string> l = Lines(text, what, 1);
  std::string words;
  // A blank is kept only after a character that is not one, which drops leading blanks and joins
  // runs; the loop below cuts the trailing one. "  values:   5 " becomes "values: 5", the form the
  // exact comparison of the rename's result relies on.
  for (char c : l.empty() ? std::string() : l[0])
    if (c != ' ' || (!words.empty() && words.back() != ' ')) words += c;
  while (!words.empty() && words.back() == ' ') words.pop_back();
  return words;
}

// A configuration change voted on every node: CreateClusterGroup on node 1
// shows the group in every node's MSCS and product subtree, with
// created_group in each notification log; the product's own group is not
// renamed (5).
bool GroupCreatedEverywhere() {
  printf("   node 1: the product subtree's keys laid by voted registry writes, then CreateClusterGroup \"DemoGroup\":\n");
  std::string script;
  // Parents come before their children: Tallowmere\Property and Tallowmere\List are made before
  // the keys under them. Tallowmere itself appears only as a parent.
  for (const auto& [parent, key] : std::vector<std::pair<std::string, std::string>>{
           {"Tallowmere", "Property"}, {"Tallowmere\\Property", "Groups"}, {"Tallowmere", "List"},
           {"Tallowmere\\List", "Groups"}, {"Tallowmere\\List", "GroupNodes"}, {"Tallowmere\\List", "GroupResources"}})
    script += wyqd_test::create(parent, key) + "\n";
  const std::string file = g_cluster->log_dir(1) + "/subtree.script";
  qdtest::write_file(file, script);
  const std::string laid = Rpc(1, {"--script", file, g_settings.service, g_cluster->address(1)}, "wyqdrpc.subtree");
  // One reply with status 0 for each of the six pairs above; the number must follow the list. The
  // limit of 10 lets a surplus reply show as well.
  if (Lines(laid, "reply: 0  ", 10).size() != 6) return Fail("the subtree keys were not laid: " + laid);
  const std::string got = Rpc(1, {g_settings.service, g_cluster->address(1), "CREATE_CLUSTER_GROUP", "uni:DemoGroup"}, "wyqdrpc.group");
  const std::string values = LineWith(got, "values: ");
  printf("     %s\n", values.c_str());
  const size_t at = values.find("\"DemoGroup\" \"");
  if (at == std::string::npos) return Fail("CreateClusterGroup failed: " + got);
  // 13 is the length of the pattern "DemoGroup" with its quotes, the blank and the uuid's opening
  // quote. In values: "DemoGroup" "ab12" the match is at 8, the uuid begins at 21, its closing
  // quote is at 25, and 25 - 8 - 13 gives 4 characters.
  const std::string uuid = values.substr(at + 13, values.find('"', at + 13) - at - 13);
  for (int n = 1; n <= kNodes; ++n) {
    const std::string log = g_cluster->log_dir(n) + "/wyqd.trc";
    // Node 1 has answered, but each node is checked on its own. Waiting for its notification with
    // this uuid comes first because the two queries below run once and do not retry.
    if (!qdtest::wait_until(
            [&] { return wyqd_notify_lines(qdtest::read_file(log)).find("created_group " + uuid) != std::string::npos; },
                            kWait))
      return Fail("node " + std::to_string(n) + " did not notify the new group");
    const std::string ms = g_cluster->log_dir(n) + "/mscsctl.list";
    pid_t p = g_cluster->start_client(n, qdtest::bin("mscsctl"), {"list"}, ms);
    if (p > 0) qdtest::wait_child(p, 30000);
    const std::string name = g_cluster->log_dir(n) + "/ntreg.group";
    p = g_cluster->start_client(n, qdtest::bin("ntreg"),
                                {"query", "HKLM\\Cluster\\Tallowmere\\Property\\Groups\\" + uuid, "/v", "Name"}, name);
    if (p > 0) qdtest::wait_child(p, 10000);
    const std::string in_mscs = LineWith(qdtest::read_file(ms), "DemoGroup");
    const std::string in_subtree = LineWith(qdtest::read_file(name), "DemoGroup");
    // An empty string also stands for a tool that printed nothing, so that fails the step too.
    if (in_mscs.empty() || in_subtree.empty()) return Fail("node " + std::to_string(n) + " lacks the group");
    printf("     node %d: MSCS \"%s\"; Tallowmere\\Property\\Groups\\<uuid> \"%s\"; %s\n", n, in_mscs.c_str(),
           in_subtree.c_str(), LineWith(wyqd_notify_lines(qdtest::read_file(log)), "created_group").c_str());
  }
  const std::string product =
      Rpc(1, {g_settings.service, g_cluster->address(1), "CREATE_CLUSTER_GROUP", "uni:WYClusterGroup"}, "wyqdrpc.product");
  const std::string pv = LineWith(product, "values: ");
  const size_t pat = pv.find("\"WYClusterGroup\" \"");
  if (pat == std::string::npos) return Fail("the product's group was not made: " + product);
  // As above, with 18 characters before the uuid, since the name is five letters longer. The
  // rename addresses the group by this uuid.
  const std::string wy = pv.substr(pat + 18, pv.find('"', pat + 18) - pat - 18);
  const std::string renamed =
      Rpc(1, {g_settings.service, g_cluster->address(1), "SET_CLUSTER_GROUP_NAME", "uni:" + wy, "uni:Other"}, "wyqdrpc.rename");
  printf("   node 1: SetClusterGroupName of the product's own \"WYClusterGroup\" to \"Other\": %s\n",
         LineWith(renamed, "values: ").c_str());
  // Compares the whole line, so a success or any other code fails the demo.
  if (LineWith(renamed, "values: ") != "values: 5") return Fail("the rename was not refused with 5: " + renamed);
  return true;
}

bool Demo() {
  if (!g_cluster->up()) return Fail("the nodes did not come up: " + g_cluster->error());
  printf("   four Windows nodes of qdgsd up (127.0.0.1 to .4); wyqd_host on nodes 1 to 3, registry time stamps 7, 9, 9\n");
  // The empty first entry lets the node number be the index. Node 4 gets no stamp when it starts
  // later.
  const char* stamps[] = {"", "7", "9", "9"};
  for (int n = 1; n <= 3; ++n)
    g_hosts[n] = g_cluster->start_client(n, qdtest::test_bin("wyqd_host"),
                                         {"--no-test-family", "--seed-hosts", "--timestamp", stamps[n]}, Out(n));
  // A loop of its own, so that all three daemons are started before the first wait and can bid
  // against each other.
  for (int n = 1; n <= 3; ++n)
    if (!Ready(n)) return Fail("node " + std::to_string(n) + "'s cluster service did not become ready");
  printf("   the bidding (the highest time stamp wins; the loser takes the winner's registry):\n");
  for (int n = 1; n <= 3; ++n) {
    const std::string t = Trace(n);
    Show(n, t, "of WY_INTERNALBIDDING", 2);
    // A node whose trace has no such line prints nothing, which is no failure.
    Show(n, t, "JOIN completeed successfully!");
  }

  printf("   node 2: wyqdrpc --ha wyqd_demo 127.0.0.2 (T 2 s, retry sleep 1 s, 2 retries):\n");
  for (const std::string& line :
       Lines(Rpc(2, {"--ha", g_settings.service, g_cluster->address(2)}, "wyqdrpc.ha"), "handshake", 1))
    printf("     %s\n", line.c_str());

  printf("   node 3: an HA client held open (wyqdrpc --ha --hold 120); every node records it:\n");
  // Not waited for: the pid is kept for the kill below. The 120 s hold has to outlast node 4's
  // join, as the client must still be connected then.
  pid_t held = g_cluster->start_client(3, qdtest::test_bin("wyqdrpc"),
                                       {"--ha", "--hold", "120", g_settings.service, g_cluster->address(3)},
                                       g_cluster->log_dir(3) + "/held.out");
  for (int n = 1; n <= 3; ++n) {
    // Two lines, because the --ha client of the step before left the first one; the held client's
    // is the second, printed from the back of the list. Another HA client before this point would
    // change the count.
    if (!TraceHas(n, "Connection Established Client ID:", 2))
      return Fail("node " + std::to_string(n) + " did not record the held client");
    std::vector<std::string> l = Lines(Trace(n), "Connection Established Client ID:", 2);
    printf("     node %d: %s\n", n, l.back().c_str());
  }

  printf("   node 4 joins: the members HOLD while the oldest streams its state, then all are READY:\n");
  g_hosts[4] = g_cluster->start_client(4, qdtest::test_bin("wyqd_host"), {"--no-test-family"}, Out(4));
  if (!Ready(4)) return Fail("node 4 did not join");
  for (int n = 1; n <= 3; ++n) Show(n, Trace(n), "wyqd_gs_local_state=H");
  Show(4, Trace(4), "Everything went fine with DCRP");
  ShowTable(4);

  printf("   the held client killed (kill -9): each node drops it at its ping check:\n");
  // SIGKILL leaves the client no chance to sign off, so the nodes have to find out by themselves.
  kill(held, SIGKILL);
  qdtest::wait_child(held, 5000);
  for (int n = 1; n <= 4; ++n) {
    const std::string log = g_cluster->log_dir(n) + "/wyqd.trc";
    if (!qdtest::wait_until([&] { return wyqd_notify_lines(qdtest::read_file(log)).find("client_died") != std::string::npos; }, kWait))
      return Fail("node " + std::to_string(n) + " kept the killed client");
  }
  // Shown only after every node has reported the death, so no table is taken while another node
  // still waits.
  for (int n = 1; n <= 4; ++n) ShowTable(n);
  return GroupCreatedEverywhere();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: wyqd_demo DIR\n");
    // Wrong usage has its own status, apart from the 1 of a failed step.
    return 2;
  }
  // Set before the options are built from the settings. Every wyqdrpc call also passes this
  // service name.
  g_settings.service = "wyqd_demo";
  g_settings.group = "WYQD_DEMO_GROUP";
  gsd_cluster::options o = wyqd_node_options(kNodes, g_settings);
  o.directory = argv[1];
  o.keep_directory = true;
  o.daemon = qdtest::bin("qdgsd");
  o.daemon_env = {"QD_SVC_TIME_DIVISOR=10"};
  gsd_cluster::cluster c(o);
  g_cluster = &c;
  const bool ok = Demo();
  // Brings out the buffered story before the shutdown, which may take up to 20 s for each daemon.
  fflush(stdout);
  // Runs after success and failure alike, and before the nodes under the daemons are taken down.
  for (pid_t& p : g_hosts)
    if (p > 0) {
      kill(p, SIGTERM);
      qdtest::wait_child(p, 20000);
    }
  c.down();
  return ok ? 0 : 1;
}

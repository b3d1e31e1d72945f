// The cluster service's request families shown on three real daemons:
// wyqd_host on nodes 1 to 3 (127.0.0.1 to .3) of a qdgsd domain, each node
// with its one-node MSCS, and a test agent on node 1 standing for the
// resource services engine.  A small fixture is laid by voted registry
// writes from node 1; then a value set on node 1 is read back on node 3
// and at MSCS's mirrored root key, WYQD_CMD_CLUSTER_OPEN_ENUM lists the
// fixture, a batch of state changes shows in every node's notification
// log, an OnlineClusterGroup reaches node 1's agent and a node read
// control is answered by its owner, then from the cache.  Each request is
// printed as wyqdrpc sent it with the reply it got.  The cluster's
// directory is kept (its logs), under $QD_INSTANCE_DIR/cluster.
// Exit 0 when every step showed what it should.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gsd_cluster.h"
#include "qdql_class.h"
#include "qdtest.h"
#include "wyqd_test_rows.h"
#include "wyqd_notify_trace.h"

namespace {

using wyqd_test::create;
using wyqd_test::multi;
using wyqd_test::set;
using wyqd_test::sz;

// The printed texts and the OpenEnum check name nodes 1 to 3 literally, so another count needs
// those changed too.
constexpr int kNodes = 3;
constexpr int kWait = 60000;
const std::string P = "Tallowmere\\Property";
const std::string S = "Tallowmere\\State";
// rows writes both ports into the services entries, so main fills them before it builds the
// cluster.
uint16_t g_port = 0, g_agent_port = 0;
// Points at a local of main; run and the steps use it unchecked, so it must be set before demo
// starts.
gsd_cluster::cluster* g_cluster = nullptr;
// One counter for all nodes keeps the output names apart: the fixture's run writes demo.1 in node
// 1's log directory, and the query on node 3 that follows the first set writes demo.3 in node 3's.
int g_runs = 0;

void say(const std::string& text) { printf("   %s\n", text.c_str()); }

// Handed to the cluster options as a callback that prepares one node: its database rows, its
// services entries and its cookie. QD_INSTANCE_DIR must be set, since a std::string cannot be
// built from a null pointer.
void rows(int n, const std::string& cluster_db, const std::string& computer_db) {
  wyqd_test_rows(n, cluster_db, computer_db, "wyqd_demo", "WYQD_DEMO_GROUP", kNodes);
  qdql_context c(cluster_db.c_str(), static_cast<qdql_action_requested>(18), qdql_process_scope);
  // Clearing the table first leaves wyqdagent as its one agent name, whatever rows were there
  // before.
  c.exec("delete from wyrs_environment where 1=1");
  c.exec("insert into wyrs_environment ( agent_name ) values ( %s )", "wyqdagent");
  const std::string dir = getenv("QD_INSTANCE_DIR");
  // Opened for appending, so entries already in the services file stay.
  FILE* f = fopen((dir + "/services").c_str(), "a");
  if (f) {
    // The cluster API library's clients find the service by its default name.
    fprintf(f, "wyqd_demo %u/tcp\nwyqdl %u/tcp\nwyqdagent %u/tcp\n", unsigned(g_port),
            unsigned(g_port), unsigned(g_agent_port));
    fclose(f);
  }
  mkdir((dir + "/ha").c_str(), 0700);
  // The text is a constant, so every call leaves the same cookie; the mode then limits it to its
  // owner.
  const std::string cookie = dir + "/ha/default.cookie";
  qdtest::write_file(cookie, "requests-demo-cookie\n");
  chmod(cookie.c_str(), 0600);
}

// Runs wyqdrpc to its end and returns what it printed. The exit status is not looked at: callers
// judge by the text, and "not started" matches none of the replies they look for.
std::string run(int n, const std::vector<std::string>& args) {
  const std::string out = g_cluster->log_dir(n) + "/demo." + std::to_string(++g_runs);
  pid_t p = g_cluster->start_client(n, qdtest::test_bin("wyqdrpc"), args, out);
  if (p <= 0) return "not started";
  qdtest::wait_child(p, 120000);
  return qdtest::read_file(out);
}

// One request on node n, printed with its reply's values line.
std::string ask(int n, const std::string& what, const std::vector<std::string>& words) {
  // The service name and the node's address come first, then the command and its typed arguments.
  std::vector<std::string> args = {"wyqd_demo", g_cluster->address(n)};
  args.insert(args.end(), words.begin(), words.end());
  const std::string got = run(n, args);
  // Only the values line is shown. Output without one is shown whole, so an error text stays
  // visible, and a last line without a newline is taken to its end. The caller gets the full
  // output, because some checks look at the "reply: " line instead.
  const size_t at = got.find("values: ");
  const std::string values = at == std::string::npos ? got : got.substr(at, got.find('\n', at) - at);
  say("node " + std::to_string(n) + ", " + what + ": " + values);
  return got;
}

// A plain substring test: an expected text matches as a prefix of a longer line unless it ends in
// a newline.
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Builds the fixture as a list of requests and has one client run send them in order. The order
// matters: a key is created before its subkeys and before the values set in it. The later steps
// rely on the names, ids and states laid here.
bool lay_fixture() {
  std::vector<std::string> lines = {create("Tallowmere", "Property"), set(P, "ClusterName", 1, sz("WYDEMO")),
                                    set(P, "MajorVersion", 4, wyqd_test::dw(4)),
                                    set(P, "MinorVersion", 4, wyqd_test::dw(0)),
                                    set(P, "BuildNumber", 4, wyqd_test::dw(1381)),
                                    set(P, "VendorId", 1, sz("Mervox")), set(P, "CSDVersion", 1, sz("SP6"))};
  for (const char* k : {"Nodes", "Resources", "Groups", "ResourceTypes", "Networks", "NetworkInterfaces"})
    lines.push_back(create(P, k));
  for (int n = 1; n <= kNodes; ++n) {
    lines.push_back(create(P + "\\Nodes", std::to_string(n)));
    lines.push_back(set(P + "\\Nodes\\" + std::to_string(n), "Name", 1, sz("NODE" + std::to_string(n))));
  }
  lines.push_back(create(P + "\\Groups", "g-1"));
  lines.push_back(set(P + "\\Groups\\g-1", "Name", 1, sz("Payroll")));
  // Type 7 is REG_MULTI_SZ; the group lists its resources by their key names, not by their Name
  // values.
  lines.push_back(set(P + "\\Groups\\g-1", "Contains", 7, multi({"r-1", "r-2"})));
  lines.push_back(create(P + "\\Resources", "r-1"));
  lines.push_back(set(P + "\\Resources\\r-1", "Name", 1, sz("PayrollDisk")));
  lines.push_back(create(P + "\\Resources", "r-2"));
  lines.push_back(set(P + "\\Resources\\r-2", "Name", 1, sz("PayrollIP")));
  // The example client's group g1 (online on node 1).
  lines.push_back(create(P + "\\Groups", "g1"));
  lines.push_back(set(P + "\\Groups\\g1", "Name", 1, sz("g1")));
  lines.push_back(create("Tallowmere", "State"));
  for (const char* k : {"Groups", "Resources"}) lines.push_back(create(S, k));
  lines.push_back(create(S + "\\Groups", "g1"));
  lines.push_back(set(S + "\\Groups\\g1", "State", 4, wyqd_test::dw(0)));
  lines.push_back(set(S + "\\Groups\\g1", "Node", 1, sz("1")));
  lines.push_back(create(S + "\\Groups", "g-1"));
  // In the cluster API's numbering a group state of 1 and a resource state of 3 both mean offline,
  // so the batch sent later (resources to 2, group to 0) changes all three.
  lines.push_back(set(S + "\\Groups\\g-1", "State", 4, wyqd_test::dw(1)));
  for (const char* id : {"r-1", "r-2"}) {
    lines.push_back(create(S + "\\Resources", id));
    lines.push_back(set(S + "\\Resources\\" + id, "State", 4, wyqd_test::dw(3)));
  }
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  const std::string file = g_cluster->log_dir(1) + "/fixture.script";
  qdtest::write_file(file, text);
  const std::string got = run(1, {"--script", file, "wyqd_demo", g_cluster->address(1)});
  // Counts the replies with code 0 and compares them with the number of requests, so a single
  // refused or unanswered write fails the step. With three nodes the list holds 40 requests.
  int ok = 0;
  for (size_t at = got.find("reply: 0  "); at != std::string::npos; at = got.find("reply: 0  ", at + 1)) ++ok;
  say(std::to_string(ok) + " of " + std::to_string(lines.size()) +
      " voted registry writes from node 1 answered 0 (NODE1 to NODE3, group Payroll of PayrollDisk and "
      "PayrollIP, their states: the group 1, the resources 3; group g1 online on NODE1)");
  return ok == static_cast<int>(lines.size());
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A node read control (node 3's common properties) from node 1: the group
// has node 3 perform it, node 1 keeps the answer; the repeat is answered
// from node 1's control cache, with no proposal.
bool show_node_read_from_cache() {
  say("ClusterNodeControl(NODE3, GET_COMMON_PROPERTIES) on node 1, twice:");
  const std::vector<std::string> words = {"R_CLUSTER_NODE_CONTROL", "uni:3", "uni:", "int:0x4000059", "int:0", "int:1024"};
  // Node 3's trace is read, not node 1's: node 3 performs the read, so its phase lines tell
  // whether a request went through the group.
  const std::string trace = g_cluster->log_dir(3) + "/wyqd.trc";
  const std::string phase = "WorkerPhase Cmd:0x1030002";
  bool ok = has(ask(1, "the first read (proposed; node 3 answers from its MSCS)", words), "values: 0 0 0 \"\" 0 0 \"3\"");
  // Node 3 writes its line on its own group callback: wait for it.
  qdtest::wait_until([&] { return count_of(qdtest::read_file(trace), phase) >= 1; }, 10000);
  // The baseline is taken before the repeat. If the wait ran out it is 0, and the final check
  // fails.
  const int proposed = count_of(qdtest::read_file(trace), phase);
  // The request stands left of && so that it is sent even when the first read failed.
  ok = has(ask(1, "the repeat (node 1's cache)", words), "values: 0 0 0 \"\" 0 0 \"3\"") && ok;
  const int after = count_of(qdtest::read_file(trace), phase);
  say("(rc, an empty header, status 0, the request's values and node 3's property list;");
  say(" node 3's trace shows " + std::to_string(proposed) + " group phase of the read, still " +
      std::to_string(after) + " after the repeat)");
  // Without the lower bound, a trace that never showed the phase would pass as 0 equal to 0.
  return ok && proposed >= 1 && after == proposed;
}

// The example client of the cluster API library (C, clusapi.h) on node 1,
// each of its calls with its result, last error and out values.
bool shell_step() {
  say("The example client clusapi_shell on node 1 (through the cluster API library):");
  const std::string out = g_cluster->log_dir(1) + "/clusapi_shell.out";
  const pid_t p = g_cluster->start_client(
      1, qdtest::test_bin("clusapi_shell"),
      {"open", "info", "enum 0x3F", "set Groups\\g1 Owner sz NODE1", "open NODE3",
       "get Groups\\g1 Owner", "state group g1"},
      out);
  // Unlike run, this step needs exit status 0 and prints nothing of the client's output otherwise.
  if (p <= 0 || qdtest::wait_child(p, 60000) != 0) return false;
  const std::string text = qdtest::read_file(out);
  size_t from = text.find("> ");  // what the library may say before the first call stays out
  // Prints line by line; at becomes npos after a last line without a newline, and is npos from the
  // start when no call was echoed.
  for (size_t at = from; at != std::string::npos && at < text.size();) {
    const size_t end = text.find('\n', at);
    say("  " + text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? end : end + 1;
  }
  say("(node 3 reads the value node 1 set: the write was voted and applied on every node)");
  // The size of 24 is NODE1 with its NUL, 6 characters of 4 bytes. The group's state key holds
  // node "1", which has to come back as the name NODE1.
  return has(text, "ClusterRegSetValue: result=0 error=0\n") &&
         has(text, "ClusterRegQueryValue: result=0 error=0\n  type=1\n  size=24\n  data=NODE1\n") &&
         has(text, "GetClusterInformation: result=0 error=0\n  name=WYDEMO\n") &&
         has(text, "GetClusterGroupState: result=0 error=0\n  node=NODE1\n");
}

// Runs the steps in a fixed order, as later ones use what earlier ones laid. Each result is joined
// as "step && ok", so a failed step is remembered while the rest still run and print. Only a
// cluster service that does not get ready ends the demo early.
bool demo() {
  bool ok = true;
  std::vector<pid_t> hosts;
  // All hosts are started before the first wait, so that they come up side by side.
  for (int n = 1; n <= kNodes; ++n)
    hosts.push_back(g_cluster->start_client(n, qdtest::test_bin("wyqd_host"), {"-cc", "--timestamp", "1"},
                                            g_cluster->log_dir(n) + "/wyqd_host.out"));
  for (int n = 1; n <= kNodes; ++n)
    if (!qdtest::wait_until(
            [&] { return has(qdtest::read_file(g_cluster->log_dir(n) + "/wyqd_host.out"), "ready\n"); }, kWait)) {
      say("node " + std::to_string(n) + "'s cluster service did not get ready");
      return false;
    }
  say("the cluster service serves on nodes 1 to 3 (wyqd_host, service wyqd_demo)");
  const std::string agent_log = g_cluster->log_dir(1) + "/agent.log";
  const std::string agent_out = g_cluster->log_dir(1) + "/agent.out";
  // Started through env because the test agent takes its log path and its answer code from
  // environment variables; code 0 lets the online request succeed.
  const pid_t agent = g_cluster->start_client(
      1, "/usr/bin/env",
      {"WYQD_AGENT_LOG=" + agent_log, "WYQD_AGENT_RC=0", qdtest::test_bin("wyqd_test_agent"), "-t", agent_out,
       "wyqdagent"},
      "");
  ok = qdtest::wait_until([&] { return has(qdtest::read_file(agent_out), "serving"); }, 10000) && ok;
  ok = lay_fixture() && ok;

  say("A registry value set on node 1, read on node 3 and at the mirrored key:");
  ok = has(ask(1, "ClusterRegSetValue Tallowmere\\Property \"Owner\" REG_SZ \"finance\"",
               {"CLUSTER_REG_SET_VALUE", "uni:" + P, wyqd_test::kAll, "uni:Owner", "int:1", "bin:" + sz("finance")}),
           "reply: 0  ") && ok;
  // The 32 bytes are "finance" with its NUL, 8 characters of 4 bytes each.
  ok = has(ask(3, "ClusterRegQueryValue Tallowmere\\Property \"Owner\"",
               {"CLUSTER_REG_QUERY_VALUE", "uni:" + P, "int:0x20019", "uni:Owner", "int:64"}), "values: 0 1 bin:32") && ok;
  ok = has(ask(3, "ClusterRegQueryValue at MSCS's root key \"Owner\"",
               {"CLUSTER_REG_QUERY_VALUE", "uni:", "int:0x20019", "uni:Owner", "int:64"}), "values: 0 1 bin:32") && ok;
  say("(type 1 = REG_SZ, then the data: 4-byte characters)");

  say("WYQD_CMD_CLUSTER_OPEN_ENUM flags 5 (nodes and resources) on node 2:");
  // Flags 5 is 1 for nodes plus 4 for resources, so the count is 3 + 2 = 5 and the fixture's two
  // groups must not appear.
  ok = has(ask(2, "OpenEnum 5", {"CLUSTER_OPEN_ENUM", "int:5", "uni:"}),
           "values: 0 5 \"NODE1\" 1 \"NODE2\" 1 \"NODE3\" 1 \"PayrollDisk\" 4 \"PayrollIP\" 4") && ok;
  say("(the count, then each name with its type: 1 a node, 4 a resource)");

  say("A batch of state changes from node 3, in every node's notification log:");
  // After the count of 3 each record takes five arguments: 0 for a resource or 1 for a group, the
  // id, the name, the new state, and a last 0.
  ok = has(ask(3, "RsStateChanged of 3 records (PayrollDisk 2, PayrollIP 2, Payroll 0)",
               {"RS_STATE_CHANGED", "int:3", "int:0", "uni:r-1", "uni:PayrollDisk", "int:2", "int:0", "int:0", "uni:r-2",
                "uni:PayrollIP", "int:2", "int:0", "int:1", "uni:g-1", "uni:Payroll", "int:0", "int:0"}),
           "reply: 0 ") && ok;
  for (int n = 1; n <= kNodes; ++n) {
    // The time stamps are stripped here, so the same three texts can be looked for on every node.
    const std::string log = wyqd_notify_lines(qdtest::read_file(g_cluster->log_dir(n) + "/wyqd.trc"));
    std::string seen;
    // The newline in each text makes the name match to its end; it is cut off again for printing.
    for (const char* line : {"resource_state r-1 PayrollDisk\n", "resource_state r-2 PayrollIP\n",
                             "group_state g-1 Payroll\n"})
      if (has(log, line)) seen += (seen.empty() ? "" : "; ") + std::string(line, strlen(line) - 1);
      else ok = false;
    say("node " + std::to_string(n) + "'s notifications: " + seen);
  }

  say("OnlineClusterGroup Payroll NODE1 on node 1 reaches node 1's agent:");
  // The newline after the 0 requires that no further value follows the return code.
  ok = has(ask(1, "OnlineClusterGroup Payroll NODE1", {"ONLINE_CLUSTER_GROUP", "uni:Payroll", "uni:NODE1"}), "values: 0\n") &&
       ok;
  const std::string sent = qdtest::read_file(agent_log);
  // The agent logs a request's words, joined by single blanks, before it answers, so its log
  // starts the line with the event's name.
  const size_t at = sent.find("deferredevent LOCAL_GROUP_ONLINE");
  say("the agent's request log: " + (at == std::string::npos ? std::string("(nothing)")
                                                             : sent.substr(at, sent.find('\n', at) - at)));
  ok = at != std::string::npos && ok;
  ok = show_node_read_from_cache() && ok;

  ok = shell_step() && ok;

  // Every host gets its signal before any is waited for, so that they shut down together.
  for (pid_t p : hosts) kill(p, SIGTERM);
  // A pid of 0 or -1 would make kill signal a whole set of processes, hence the check. The hosts
  // need none here, as each has already reported ready.
  if (agent > 0) kill(agent, SIGTERM);
  for (pid_t p : hosts) qdtest::wait_child(p, 10000);
  if (agent > 0) qdtest::wait_child(agent, 5000);
  return ok;
}

}  // namespace

int main() {
  // A write to a peer that has gone then returns an error instead of ending the demo.
  signal(SIGPIPE, SIG_IGN);
  std::vector<uint16_t> ports;
  // Asks for two ports: the first becomes the cluster service's, the second the agent's.
  gsd_cluster::options o = wyqd_test::cluster_options(kNodes, rows, &ports, 2);
  g_port = ports[0];
  g_agent_port = ports[1];
  // Set before the cluster is built from these options; the failure message at the end points to
  // the logs kept this way.
  o.keep_directory = true;
  gsd_cluster::cluster c(o);
  g_cluster = &c;
  if (!c.up()) {
    fprintf(stderr, "wyqd_requests_demo: the cluster did not come up: %s\n", c.error().c_str());
    return 1;
  }
  say("three nodes up (qdgsd, ntnoded, ntsvcd with clussvc) on 127.0.0.1 to .3 in " + c.directory());
  const bool ok = demo();
  // Brought down whether or not the steps passed, before the verdict is printed.
  c.down();
  if (!ok) fprintf(stderr, "wyqd_requests_demo: a step did not show what it should (logs in %s)\n",
                   c.directory().c_str());
  return ok ? 0 : 1;
}

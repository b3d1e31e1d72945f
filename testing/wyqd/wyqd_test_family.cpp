// wyqd_test_family.cpp: the tests' request family.
#include "wyqd_test_family.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "qdgl_thread.h"
#include "qdgl_value.h"
#include "wygl_gs_peer.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_dispatch.h"
#include "wyqd_notify_manager.h"
#include "wyqd_trace.h"

namespace {
// Compared with a request's node argument, so that one proposal can make a single node's voter or
// worker answer differently.
int g_computer_id = 0;
std::string g_log;

struct args {
  int sleep_ms = 0, code = 0, node = 0, worker = 0;
};

// An argument that is not an INT counts as 0, which means no delay, success, or every node.
args read_args(qdgl_input& in) {
  qdgl_value a, b, c, d;
  in >> a >> b >> c >> d;
  args r;
  r.sleep_ms = a.is_int() ? a.as_int() : 0;
  r.code = b.is_int() ? b.as_int() : 0;
  r.node = c.is_int() ? c.as_int() : 0;
  r.worker = d.is_int() ? d.as_int() : 0;
  return r;
}

// Must write the fields in the order read_args takes them, since voter and worker parse this
// output.
void write_args(qdgl_output& out, const args& a) { out << a.sleep_ms << a.code << a.node << a.worker; }

// The notification seams (see the header).
int notify_server(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  // Answered from this node's own manager without a proposal, so it shows one node's ports.
  if (header.getCommand() == WYQD_CMD_TEST_PORTS) {
    request.consume_request();
    const std::string dump = wyqd_notify_manager::getSelf().dump_lines();
    request << 0 << wyqd_uni_value(std::wstring(dump.begin(), dump.end()));
    return 0;
  }
  const int count = wyqd_read_int(request);
  const std::wstring path = wyqd_read_uni(request);
  request.consume_request();
  qdgl_gs_peer_request proposal(qdgl_gs_peer::peer());
  proposal << header << count << wyqd_uni_value(path);
  proposal.end_of_request();
  request << proposal;
  return 0;
}

int server(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  if (header.getCommand() != WYQD_CMD_TEST) return notify_server(request, header);
  args a = read_args(request);
  request.consume_request();
  // The delay falls after the request is read and before the group hears of it.
  if (a.sleep_ms > 0) qdgl_sleep(a.sleep_ms);
  qdgl_gs_peer_request proposal(qdgl_gs_peer::peer());
  proposal << header;
  write_args(proposal, a);
  proposal.end_of_request();
  request << proposal;
  return 0;
}

// Writes the code first, then, on success only, the header and the arguments that the worker will
// read.
int voter(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header) {
  if (header.getCommand() == WYQD_CMD_TEST_RAISE) {
    const int count = wyqd_read_int(in);
    const std::wstring path = wyqd_read_uni(in);
    out << 0 << header << count << wyqd_uni_value(path);
    return 0;
  }
  args a = read_args(in);
  // With node 2 and code 5, node 2 votes 5 and the others 0; with node 0 all vote 5.
  int code = (a.node == 0 || a.node == g_computer_id) ? a.code : 0;
  // Going through 32 bits keeps a negative code from widening: -1 is sent as 4294967295.
  out << static_cast<unsigned long>(static_cast<uint32_t>(code));
  if (code == 0) {
    out << header;
    write_args(out, a);
  }
  return code;
}

int worker(qdgl_input& in, int command) {
  if (command == WYQD_CMD_TEST_RAISE) {
    const int count = wyqd_read_int(in);
    const auto path = wyqd_uni(wyqd_read_uni(in));
    for (int i = 0; i < count; ++i) wyqd_notify_manager::getSelf().registry_value(path);
    return 0;
  }
  args a = read_args(in);
  // Logged before the node is compared, so the file shows the run even where 0 is returned.
  std::string line = "worker ran " + std::to_string(command) + "\n";
  int fd = open(g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
  }
  // The worker's code: on the named node, or on all for node 0.
  return (a.node == 0 || a.node == g_computer_id) ? a.worker : 0;
}
}  // namespace

// log_dir must end in a slash, as the file name is appended directly. The globals are set before
// the table entry makes the routines reachable.
void wyqd_test_family_install(int computer_id, const char* log_dir) {
  g_computer_id = computer_id;
  g_log = std::string(log_dir) + "wyqd_test_family.log";
  wyqd_family_routines r;
  r.server = server;
  r.voter = voter;
  r.worker = worker;
  wyqd_family_table_set(WYQD_TEST_FAMILY, r);
}

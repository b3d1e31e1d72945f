// One node of qdrm's multi-process tests.
//
//   qdrm_node --node K --addresses A0,A1,... --service NAME
//             [--scale S] [--drop P] [--dup Q] [--seed X]
//   qdrm_node --topology qdts --nodes N --service NAME [...]
//
// Runs the library on the node's own address (QD_NODE_ADDRESS) with a
// static topology (node i at address Ai) or the topology client (node
// number and routes from the node's topology daemon), a clock S times
// faster than real time, and a shim that drops P% and duplicates Q% of the
// datagrams it sends.  Commands on standard input, one per line:
//   send P C   queue C reliable messages of 100 bytes to node P
//   stats      print "stats key=value ..." (see below)
//   quit       (or end of input) exit 0
// Every message carries this process's incarnation (its pid) and a counter
// per destination.  The receiver checks each sender's stream: counters
// follow one another, and a new incarnation of a sender starts at 0.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qdrm.h"
#include "qdrm_seams.h"
#include "qdrm_test_util.h"

namespace {

constexpr int kMessageBytes = 100;

struct stream {
  long incarnation = -1;
  long next = 0;
  long first = -1;
  long delivered = 0;
  long errors = 0;
};

long g_acked = 0, g_failed = 0;
std::map<int, stream> g_from;
std::map<int, long> g_counter_to;

void on_result(PrmResult r) {
  if (r.rc == 0)
    ++g_acked;
  else
    ++g_failed;
}

void on_delivery(const char* buffer) {
  PrmMsgHeader h;
  std::memcpy(&h, buffer, sizeof h);
  long incarnation = 0, counter = 0;
  if (h.length != kMessageBytes ||
      std::sscanf(buffer + PRM_HEADER_SIZE, "%ld:%ld:", &incarnation, &counter) != 2) {
    ++g_from[h.src].errors;
    return;
  }
  stream& s = g_from[h.src];
  if (s.incarnation != incarnation) {
    // The first stream seen may start anywhere (we may be the restarted
    // one); a restarted sender starts again at 0.
    if (s.incarnation != -1 && counter != 0) ++s.errors;
    s.incarnation = incarnation;
    s.first = counter;
  } else if (counter != s.next) {
    ++s.errors;
  }
  s.next = counter + 1;
  ++s.delivered;
}

void queue_messages(int node, long count) {
  char data[kMessageBytes];
  for (long i = 0; i < count; ++i) {
    std::memset(data, '.', sizeof data);
    const long c = g_counter_to[node]++;
    std::snprintf(data, sizeof data, "%ld:%ld:", static_cast<long>(getpid()), c);
    if (PrmSendTo(node, data, kMessageBytes, static_cast<int>(c), 0) != 0) {
      std::printf("error send %d %d\n", node, PrmErrno);
      std::fflush(stdout);
    }
  }
}

void print_stats(const qdrm_test::lossy_net& net, int nodes) {
  std::ostringstream out;
  out << "stats acked=" << g_acked << " failed=" << g_failed << " waiting=" << PrmWaiting()
      << " dropped=" << net.dropped_ << " duplicated=" << net.duplicated_;
  for (int i = 0; i < nodes; ++i) {
    const stream& s = g_from[i];
    out << " d" << i << "=" << s.delivered << " e" << i << "=" << s.errors << " f" << i << "="
        << s.first;
  }
  PrmDropCounts drops{};
  PrmGetDropCounts(&drops);
  out << " forged=" << drops.shortDatagram + drops.badLength + drops.wrongSource + drops.badHeader;
  std::printf("%s\n", out.str().c_str());
  std::fflush(stdout);
}

std::string arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int me = std::atoi(arg(argc, argv, "--node", "0").c_str());
  const auto addresses = qdrm_test::parse_addresses(arg(argc, argv, "--addresses", "127.0.0.2"));
  const std::string service = arg(argc, argv, "--service", "qdrm");
  const int scale = std::atoi(arg(argc, argv, "--scale", "1").c_str());
  const int drop = std::atoi(arg(argc, argv, "--drop", "0").c_str());
  const int dup = std::atoi(arg(argc, argv, "--dup", "0").c_str());
  const unsigned seed = static_cast<unsigned>(std::atol(arg(argc, argv, "--seed", "1").c_str()));

  qdrm_test::static_topology topology(static_cast<short>(me), addresses);
  qdrm_test::lossy_net net(qdrm_net_default(), drop, dup, seed ^ static_cast<unsigned>(getpid()));
  qdrm_test::scaled_clock clock(scale > 0 ? scale : 1);
  const bool from_qdts = arg(argc, argv, "--topology", "static") == "qdts";
  const int nodes = from_qdts ? std::atoi(arg(argc, argv, "--nodes", "3").c_str())
                              : static_cast<int>(addresses.size());
  if (!from_qdts) qdrm_topology_set(&topology);
  qdrm_net_set(&net);
  qdrm_clock_set(&clock);
  PrmSet(1, PRM_UNLIMITED, 0, 0);
  int sock = -1;
  const int rc = PrmInit(service.c_str(), on_result, &sock);
  if (rc != 0) {
    std::printf("init failed %d\n", rc);
    return 2;
  }
  short my_number = static_cast<short>(me);
  int unused = 0;
  if (from_qdts) qdrm_topology_default()->my_node(&my_number, &unused);
  std::printf("ready %d\n", my_number);
  std::fflush(stdout);

  std::vector<char> buffer(70000);
  std::string input;
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {sock, POLLIN, 0}};
    ::poll(p, 2, 1);
    if (p[1].revents & POLLIN) {
      for (int i = 0; i < 256; ++i) {
        const int r = PrmRecv(sock, buffer.data(), static_cast<int>(buffer.size()), 0);
        if (r == PRM_RECV_TIMEOUT) break;
        if (r == PRM_RECV_DELIVERED) on_delivery(buffer.data());
      }
    }
    PrmRetry();
    if (p[0].revents & (POLLIN | POLLHUP)) {
      char chunk[4096];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) return 0;
      input.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = input.find('\n')) != std::string::npos;) {
        std::istringstream line(input.substr(0, nl));
        input.erase(0, nl + 1);
        std::string command;
        line >> command;
        if (command == "send") {
          int node = 0;
          long count = 0;
          line >> node >> count;
          queue_messages(node, count);
        } else if (command == "stats") {
          print_stats(net, nodes);
        } else if (command == "quit") {
          return 0;
        }
      }
    }
  }
}

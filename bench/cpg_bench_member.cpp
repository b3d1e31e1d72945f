// cpg_bench_member GROUP MEMBERS: one member of a Corosync CPG group for
// cpg_bench, run in the namespace of its corosync.  It joins GROUP and
// answers on standard output, a line at a time:
//   "ready NODEID"            once the group has MEMBERS members (once)
//   "confchg T MEMBERS LEFT JOINED" for every configuration change (T the
//                             CLOCK_MONOTONIC nanoseconds of its delivery)
//   "sent RUN T_FIRST T_LAST" after a send command's last message went out
//   "delivered RUN FROM N T_LAST P50 P99 MAX P90" once the last message of
//                             a run was delivered: N messages, the latencies
//                             (send to delivery, nanoseconds) of those sent
//                             by another node
//   "lost RC"                 when corosync went away (the program ends)
// Commands on standard input:
//   "send RUN SIZE COUNT WINDOW": multicast COUNT agreed-order messages of
//     SIZE bytes (at least the 32-byte stamp); WINDOW 0 sends as fast as
//     flow control lets, 1 sends each after the own delivery of the one
//     before (a latency run);
//   "quit" (or the end of input) leaves the group and ends.
#include <corosync/cpg.h>
#include <poll.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kMagic = 0x51444250;  // "QDBP"

struct stamp {
  uint32_t magic;
  uint32_t run;
  uint32_t seq;
  uint32_t count;
  int64_t sent_ns;
  uint64_t reserved;
};
static_assert(sizeof(stamp) == 32);

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

cpg_handle_t g_handle;
cpg_name g_group;
unsigned g_expected = 3;
unsigned g_nodeid = 0;
bool g_ready = false;

// The run being received.
uint32_t g_run = 0;
long long g_received = 0;
std::vector<long long> g_latency;

// The run being sent.
struct {
  bool active = false;
  uint32_t run = 0, count = 0, next = 0, own_delivered = 0;
  int window = 0;
  long long first = 0, last = 0;
  std::vector<char> message;
} g_send;

void on_deliver(cpg_handle_t, const cpg_name*, uint32_t nodeid, uint32_t, void* msg, size_t len) {
  if (len < sizeof(stamp)) return;
  stamp s;
  std::memcpy(&s, msg, sizeof s);
  if (s.magic != kMagic) return;
  const long long t = now_ns();
  if (s.run != g_run || s.seq == 0) {
    g_run = s.run;
    g_received = 0;
    g_latency.clear();
  }
  ++g_received;
  if (nodeid != g_nodeid) g_latency.push_back(t - s.sent_ns);
  if (nodeid == g_nodeid && g_send.active && s.run == g_send.run) g_send.own_delivered = s.seq + 1;
  if (s.seq + 1 == s.count) {
    std::sort(g_latency.begin(), g_latency.end());
    auto at = [](double q) {
      return g_latency.empty() ? 0LL : g_latency[static_cast<size_t>(q * (g_latency.size() - 1))];
    };
    std::printf("delivered %u %u %lld %lld %lld %lld %lld %lld\n", s.run, nodeid, g_received, t,
                at(0.5), at(0.99), g_latency.empty() ? 0LL : g_latency.back(), at(0.9));
  }
}

void on_confchg(cpg_handle_t, const cpg_name*, const cpg_address*, size_t members,
                const cpg_address*, size_t left, const cpg_address*, size_t joined) {
  std::printf("confchg %lld %zu %zu %zu\n", now_ns(), members, left, joined);
  if (!g_ready && members >= g_expected) {
    g_ready = true;
    std::printf("ready %u\n", g_nodeid);
  }
}

// Sends what the window allows; false when corosync refused for good.
bool pump_send() {
  while (g_send.active && g_send.next < g_send.count) {
    if (g_send.window > 0 &&
        g_send.next - g_send.own_delivered >= static_cast<unsigned>(g_send.window))
      return true;
    stamp s{kMagic, g_send.run, g_send.next, g_send.count, now_ns(), 0};
    std::memcpy(g_send.message.data(), &s, sizeof s);
    iovec iov{g_send.message.data(), g_send.message.size()};
    const cs_error_t rc = cpg_mcast_joined(g_handle, CPG_TYPE_AGREED, &iov, 1);
    if (rc == CS_ERR_TRY_AGAIN) return true;  // flow control: dispatch, then again
    if (rc != CS_OK) {
      std::printf("lost %d\n", rc);
      return false;
    }
    if (g_send.next == 0) g_send.first = s.sent_ns;
    g_send.last = s.sent_ns;
    ++g_send.next;
  }
  if (g_send.active && g_send.next == g_send.count) {
    std::printf("sent %u %lld %lld\n", g_send.run, g_send.first, g_send.last);
    g_send.active = false;
  }
  return true;
}

// One command line; false to end.
bool command(const std::string& line) {
  unsigned run = 0, size = 0, count = 0;
  int window = 0;
  if (std::sscanf(line.c_str(), "send %u %u %u %d", &run, &size, &count, &window) == 4) {
    if (size < sizeof(stamp) || size > 1000000 || count == 0) {
      std::printf("error bad send\n");
      return true;
    }
    g_send.active = true;
    g_send.run = run;
    g_send.count = count;
    g_send.next = 0;
    g_send.own_delivered = 0;
    g_send.window = window;
    g_send.message.assign(size, 'c');
    return pump_send();
  }
  return line != "quit";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cpg_bench_member GROUP MEMBERS\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  g_expected = static_cast<unsigned>(std::atoi(argv[2]));
  g_group.length =
      static_cast<uint32_t>(std::min<size_t>(std::strlen(argv[1]), CPG_MAX_NAME_LENGTH));
  std::memcpy(g_group.value, argv[1], g_group.length);

  cpg_callbacks_t callbacks{on_deliver, on_confchg};
  // corosync may still be starting: try for up to 30 s.
  cs_error_t rc = CS_ERR_LIBRARY;
  for (int i = 0; i < 300; ++i) {
    rc = cpg_initialize(&g_handle, &callbacks);
    if (rc == CS_OK) break;
    usleep(100000);
  }
  if (rc != CS_OK) {
    std::printf("lost %d\n", rc);
    return 1;
  }
  cpg_local_get(g_handle, &g_nodeid);
  for (int i = 0; i < 300; ++i) {
    rc = cpg_join(g_handle, &g_group);
    if (rc != CS_ERR_TRY_AGAIN) break;
    usleep(100000);
  }
  if (rc != CS_OK) {
    std::printf("lost %d\n", rc);
    return 1;
  }
  int fd = -1;
  cpg_fd_get(g_handle, &fd);

  std::string input;
  bool running = true;
  while (running) {
    pollfd p[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
    // A sender held back by flow control retries after a short wait.
    const bool waiting = g_send.active && g_send.next < g_send.count &&
                         (g_send.window == 0 || g_send.next - g_send.own_delivered <
                                                    static_cast<unsigned>(g_send.window));
    if (poll(p, 2, waiting ? 1 : -1) < 0) continue;
    if (p[1].revents) {
      rc = cpg_dispatch(g_handle, CS_DISPATCH_ALL);
      if (rc != CS_OK && rc != CS_ERR_TRY_AGAIN) {
        std::printf("lost %d\n", rc);
        return 1;
      }
    }
    if (!pump_send()) return 1;
    if (p[0].revents) {
      char chunk[512];
      const ssize_t n = read(0, chunk, sizeof chunk);
      if (n <= 0) break;
      input.append(chunk, static_cast<size_t>(n));
      for (size_t nl; running && (nl = input.find('\n')) != std::string::npos;) {
        const std::string line = input.substr(0, nl);
        input.erase(0, nl + 1);
        running = command(line);
      }
    }
  }
  cpg_leave(g_handle, &g_group);
  cpg_finalize(g_handle);
  return 0;
}

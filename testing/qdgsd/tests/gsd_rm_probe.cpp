// gsd_rm_probe: a small daemon under test for the harness's own tests: qdrm
// over the node's topology daemon, with the net shim installed.
//
//   gsd_rm_probe [-cc] [--service NAME] [--scale S]
//
// Opens node messaging on the "udp" service NAME (default "qdgs_remote"),
// with qdrm's clock running S times faster than real time (retransmissions
// every 1/S s; default 1), reports ready to daemon control under -cc, then serves: every reliable
// message delivered is logged in "<log dir>/probe.log" as "recv FROM SEQ
// at=US" (US: when it came, microseconds of the monotonic clock), and a
// message out of its sender's order as "order FROM got SEQ want K" (each
// sender's numbers start at 0 in each of its incarnations).  Commands are
// lines appended to "<instance dir>/probe.cmd":
//   send NODE COUNT [SIZE]   COUNT numbered reliable messages of SIZE bytes
//                            (at least 16; default 100) to NODE, logged
//                            first as "sending NODE COUNT at=US"
//   stats                    logs the shim's counts: "shim sent=N dropped=N
//                            duplicated=N cut=N"
// Results: "acked NODE TOTAL" each time a further hundred (and the last of
// a batch) of the sends to NODE are acknowledged, "failed NODE SEQ ERROR"
// for a send given up, "refused NODE ERRNO" for one refused at once.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "net_shim.h"
#include "qdcc.h"
#include "qdrm.h"
#include "qdrm_seams.h"
#include "qdwin/node.h"

namespace {

struct stream {
  long incarnation = -1;
  long next = 0;
};

std::map<int, stream> g_from;
std::map<int, long> g_sent_to, g_acked_to;
FILE* g_log = nullptr;

void log_line(const std::string& text) {
  fprintf(g_log, "%s\n", text.c_str());
  fflush(g_log);
}

// Handle: destination node in the top 11 bits, sequence number below.
void on_result(PrmResult r) {
  const int node = (r.applHandle >> 20) & 0x7FF;
  const long seq = r.applHandle & 0xFFFFF;
  if (r.rc != 0) {
    log_line("failed " + std::to_string(node) + " " + std::to_string(seq) + " " +
             std::to_string(r.error));
    return;
  }
  const long acked = ++g_acked_to[node];
  if (acked % 100 == 0 || acked == g_sent_to[node])
    log_line("acked " + std::to_string(node) + " " + std::to_string(acked));
}

long long monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void on_delivery(const char* buffer) {
  PrmMsgHeader h;
  memcpy(&h, buffer, sizeof h);
  long incarnation = 0, seq = 0;
  if (h.length < 16) {
    log_line("short " + std::to_string(h.src) + " " + std::to_string(h.length));
    return;
  }
  memcpy(&incarnation, buffer + PRM_HEADER_SIZE, 8);
  memcpy(&seq, buffer + PRM_HEADER_SIZE + 8, 8);
  stream& s = g_from[h.src];
  if (s.incarnation != incarnation) {
    s.incarnation = incarnation;
    s.next = 0;
  }
  if (seq != s.next)
    log_line("order " + std::to_string(h.src) + " got " + std::to_string(seq) + " want " +
             std::to_string(s.next));
  s.next = seq + 1;
  log_line("recv " + std::to_string(h.src) + " " + std::to_string(seq) +
           " at=" + std::to_string(monotonic_us()));
}

void send_batch(int node, long count, long size) {
  if (size < 16) size = 16;
  std::vector<char> data(static_cast<size_t>(size), '.');
  const long incarnation = getpid();
  log_line("sending " + std::to_string(node) + " " + std::to_string(count) +
           " at=" + std::to_string(monotonic_us()));
  for (long i = 0; i < count; ++i) {
    const long seq = g_sent_to[node];
    memcpy(data.data(), &incarnation, 8);
    memcpy(data.data() + 8, &seq, 8);
    const int handle = (node << 20) | static_cast<int>(seq & 0xFFFFF);
    if (PrmSendTo(node, data.data(), static_cast<int>(size), handle, 0) != 0) {
      log_line("refused " + std::to_string(node) + " " + std::to_string(PrmErrno));
      return;
    }
    ++g_sent_to[node];
  }
}

// New command lines of the command file since the last look.
void run_commands(const std::string& path, std::streamoff* offset) {
  std::ifstream in(path);
  if (!in) return;
  in.seekg(*offset);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line still being written
    *offset = in.tellg();
    std::istringstream words(line);
    std::string command;
    int node = -1;
    long count = 0, size = 100;
    words >> command >> node >> count >> size;
    if (command == "stats") {
      const gsd_net_shim_counts k = gsd_net_shim_get_counts();
      log_line("shim sent=" + std::to_string(k.sent) + " dropped=" + std::to_string(k.dropped) +
               " duplicated=" + std::to_string(k.duplicated) + " cut=" + std::to_string(k.cut));
    } else if (command == "send" && node >= 0 && node <= PRM_MAX_NODE && count > 0 &&
               count <= 100000 && size <= 60000)
      send_batch(node, count, size);
    else
      log_line("bad command \"" + line + "\"");
  }
}

// Real time, scale times faster.
class scaled_clock : public qdrm_clock {
 public:
  explicit scaled_clock(int scale) : scale_(scale) {}
  void now(int* seconds, int* milliseconds) override {
    const long long ms = (std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start_)
                              .count()) *
                             scale_ +
                         1000;
    *seconds = static_cast<int>(ms / 1000);
    *milliseconds = static_cast<int>(ms % 1000);
  }

 private:
  int scale_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  bool cc = false;
  std::string service = "qdgs_remote";
  int scale = 1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-cc") == 0)
      cc = true;
    else if (strcmp(argv[i], "--service") == 0 && i + 1 < argc)
      service = argv[++i];
    else if (strcmp(argv[i], "--scale") == 0 && i + 1 < argc)
      scale = atoi(argv[++i]);
    else {
      fprintf(stderr, "usage: gsd_rm_probe [-cc] [--service NAME] [--scale S]\n");
      return 2;
    }
  }
  g_log = fopen((qdwin::log_dir() + "/probe.log").c_str(), "a");
  if (!g_log) return 2;
  gsd_net_shim_install();
  scaled_clock clock(scale > 0 && scale <= 1000 ? scale : 1);
  if (scale > 1) qdrm_clock_set(&clock);
  PrmSet(1, PRM_UNLIMITED, 0, 0);
  int sock = -1;
  if (PrmInit(service.c_str(), on_result, &sock) != 0) {
    log_line("PrmInit failed, PrmErrno " + std::to_string(PrmErrno));
    return 3;
  }
  if (cc && (qdcc_service_alive([] { _exit(0); }) != 0 || qdcc_service_ready() != 0)) return 4;
  log_line("probe " + std::to_string(getpid()) + " ready");
  const std::string commands = qdwin::instance_dir() + "/probe.cmd";
  std::streamoff offset = 0;
  std::vector<char> buffer(70000);
  long long last_retry = now_ms(), last_look = 0;
  for (;;) {
    pollfd p{sock, POLLIN, 0};
    ::poll(&p, 1, 10);
    if (p.revents & POLLIN)
      for (int i = 0; i < 256; ++i) {
        const int r = PrmRecv(sock, buffer.data(), static_cast<int>(buffer.size()), 0);
        if (r == PRM_RECV_TIMEOUT) break;
        if (r == PRM_RECV_DELIVERED) on_delivery(buffer.data());
      }
    const long long now = now_ms();
    if (now - last_retry >= 100 / (scale > 1 ? std::min(scale, 10) : 1)) {
      PrmRetry();
      last_retry = now;
    }
    if (now - last_look >= 20) {
      run_commands(commands, &offset);
      last_look = now;
    }
  }
}

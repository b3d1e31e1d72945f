// The broadcast service's receive path on node 3 (127.0.0.3), datagrams
// written at its port by a socket of node 2 (127.0.0.2): unnumbered
// node-messaging datagrams (the form of the service's broadcasts) of a
// 16-byte PB header and 100, 1024 or 10224 payload bytes.
//
// PbsReceive/SIZE: the receiver's read on the main thread,
// PBThread::ReceiveOne: PrmRecv into the receive buffer, the copy into the
// reused container, the trace check, and an input handler that checks the
// header's code level and message type and counts the message.
// PbsHandleInput/SIZE: the same through the whole HandleInput, which then
// posts the receiver thread's wake semaphore (the thread waits for the
// socket again and posts the dispatcher, not run here): shown, no target.
// RawReceive/SIZE: the baseline, recvfrom of the same bytes into a buffer
// of the same size and a memcpy of the message into a container-sized
// block.
// Each iteration reads a batch that was written before it (untimed, manual
// time), small enough for the socket's receive buffer.  Target: the
// receiver within twice the baseline's time.
//
// The line that
// the receiver writes to standard output for every datagram goes to
// /dev/null while a benchmark runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "GsEnv.h"
#include "PBDomain.h"
#include "PBThread.h"
#include "bench_node.h"
#include "bench_quiet.h"
#include "bench_ratio.h"
#include "bench_udp.h"
#include "frame_test_support.h"
#include "qdrm_seams.h"
#include "qdrm_test_util.h"

namespace {

constexpr const char* kSender = "127.0.0.2";
constexpr const char* kReceiver = "127.0.0.3";
constexpr int kWantedBuffer = 4 << 20;

int bound_socket(const char* dotted, uint16_t port) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = address_of(dotted, port);
  if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return s;
}

// A receive buffer as large as this user may have; its size.
int grow_receive_buffer(int s) {
  int size = kWantedBuffer;
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  socklen_t len = sizeof size;
  getsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, &len);
  return size;
}

// ---- Node 3 -------------------------------------------------------------

uint16_t g_port = 0;         // node 3's node-messaging port (both nodes bind it)
int g_sender = -1;           // node 2's socket
uint16_t g_raw_port = 0;     // the baseline's port on node 3
int g_raw = -1;              // the baseline's receiving socket
int g_receive_buffer = 0;    // the smaller of the two receive buffers
long g_good = 0, g_bad = 0;  // messages the handler counted

int CheckAndCount(int, PBContainer* c) {
  const PBMessageHeader* h = c->header();
  const bool known = h->messageType <= kPB_SOLICIT_RECOVER;
  const bool level = h->codeLevel == 1 || h->codeLevel == 2;
  if (known && level)
    ++g_good;
  else
    ++g_bad;
  return 0;  // the container is reused for the next read
}

// The wire image of one datagram of node 2 with payload bytes.
std::string datagram(int payload) {
  const int length = kPBHeaderLength + payload;
  std::string bytes(kPBPrmHeaderLength + length, 'p');
  PrmMsgHeader h{};
  h.src = 2;
  h.dst = 3;
  h.type = PRM_TYPE_DATA;
  h.flags = PRM_FLAG_UNSEQUENCED | PRM_FLAG_UNACKED;
  h.length = length;
  std::memcpy(bytes.data(), &h, sizeof h);
  PBMessageHeader pb{};
  pb.messageType = kPB_SUPP_BCAST;
  pb.ackFlag = kPBNoAck;
  pb.codeLevel = 2;
  pb.hwm = 7;
  pb.lwm = 6;
  std::memcpy(bytes.data() + kPBPrmHeaderLength, &pb, sizeof pb);
  return bytes;
}

// Datagrams per batch: what the smaller receive buffer surely holds (each
// datagram costs its bytes plus the kernel's overhead, counted twice).
int batch_for(const std::string& bytes) {
  const int cost = 2 * (static_cast<int>(bytes.size()) + 1024);
  return std::clamp(g_receive_buffer / 2 / cost, 1, 64);
}

// Each datagram of the batch sealed anew, as node 2 seals it: node
// messaging takes every counter once.
void send_batch(const std::string& bytes, uint16_t port, int n) {
  const sockaddr_in to = address_of(kReceiver, port);
  for (int i = 0; i < n; ++i)
    if (const std::string one = qdrm_test::sealed(bytes);
        sendto(g_sender, one.data(), one.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(one.size())) {
      std::perror("sendto");
      std::exit(1);
    }
}

// A read that finds no datagram blocks: the watchdog ends the program.
void watchdog(int) {
  static const char text[] = "pbs_bench: a batch did not arrive whole\n";
  ssize_t n = write(2, text, sizeof text - 1);
  (void)n;
  _exit(1);
}

using clock_type = std::chrono::steady_clock;

// Runs batches: before each, writes them to port untimed; times read(n).
template <class Read>
void batches(benchmark::State& state, uint16_t port, Read read) {
  const std::string bytes = datagram(static_cast<int>(state.range(0)));
  const int n = batch_for(bytes);
  quiet_stdout quiet;
  signal(SIGALRM, watchdog);
  for (auto _ : state) {
    send_batch(bytes, port, n);
    alarm(30);
    const auto start = clock_type::now();
    read(n, bytes.size());
    state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - start).count());
    alarm(0);
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * n * static_cast<int64_t>(bytes.size()));
  state.counters["batch"] = n;
}

// Reads through the receiver, by ReceiveOne or the whole HandleInput.
template <void (PBThread::*Read)()>
void pbs_batches(benchmark::State& state) {
  const long before = g_good;
  batches(state, g_port, [](int n, size_t) {
    for (int i = 0; i < n; ++i) (theReceiver->*Read)();
  });
  if (g_bad != 0 || g_good - before != state.iterations() * state.counters["batch"])
    state.SkipWithError("a message was not handed up whole");
}

void PbsReceive(benchmark::State& state) { pbs_batches<&PBThread::ReceiveOne>(state); }
void PbsHandleInput(benchmark::State& state) { pbs_batches<&PBThread::HandleInput>(state); }

void RawReceive(benchmark::State& state) {
  static std::vector<char> buffer(kPBReceiveBufferLength);
  static std::vector<char> block(kPBHeaderLength + kPBMaxPayloadLength);
  batches(state, g_raw_port, [](int n, size_t) {
    for (int i = 0; i < n; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t got = recvfrom(g_raw, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (got > kPBPrmHeaderLength) {
        std::memcpy(block.data(), buffer.data() + kPBPrmHeaderLength,
                    static_cast<size_t>(got - kPBPrmHeaderLength));
        benchmark::DoNotOptimize(block.data());
      }
    }
  });
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(1024)->Arg(kPBMaxPayloadLength)->UseManualTime();
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(PbsReceive)->Apply(Sizes);
BENCHMARK(PbsHandleInput)->Apply(Sizes);
BENCHMARK(RawReceive)->Apply(Sizes);

// Node 3's settings, services file and topology; the service started.
bool start_node(qdrm_test::static_topology* topology) {
  const std::vector<uint16_t> ports = qdtest::free_ports(2, SOCK_DGRAM, {kSender, kReceiver});
  g_port = ports[0];
  g_raw_port = ports[1];
  const std::string services = InstanceDir() + "/services";
  WriteFile(services, "qdgs_remote " + std::to_string(g_port) + "/udp\n");
  setenv("QD_SERVICES_FILE", services.c_str(), 1);
  setenv("QD_NODE_ADDRESS", kReceiver, 1);
  GsRow row;
  WriteNodeDatabases({row}, {row});
  GsEnvResetForTest();
  if (gs_get_env_init() != 0) return false;
  qdrm_topology_set(topology);
  Dispatcher();
  gPbsInputHandler = CheckAndCount;
  if (pbs_init(nullptr) != 0 || theReceiver == nullptr) return false;
  g_sender = bound_socket(kSender, g_port);
  g_raw = bound_socket(kReceiver, g_raw_port);
  g_receive_buffer = std::min(grow_receive_buffer(prmSocket), grow_receive_buffer(g_raw));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench_initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench_node node("pbs_bench");
  if (!node.ok()) return 1;
  InProcessDatabases databases;
  qdrm_test::static_topology topology(
      3, qdrm_test::parse_addresses("127.0.0.10,127.0.0.11,127.0.0.2,127.0.0.3,127.0.0.4"));
  if (!start_node(&topology)) {
    std::fprintf(stderr, "pbs_bench: node 3 did not start\n");
    return 1;
  }

  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    reporter.print({
        {"receive 100 B into a container: pbs / recvfrom+memcpy", "PbsReceive/100/manual_time",
         "RawReceive/100/manual_time", "<= 2", false},
        {"receive 1024 B into a container: pbs / recvfrom+memcpy", "PbsReceive/1024/manual_time",
         "RawReceive/1024/manual_time", "<= 2", false},
        {"receive 10224 B into a container: pbs / recvfrom+memcpy", "PbsReceive/10224/manual_time",
         "RawReceive/10224/manual_time", "<= 2", false},
        {"receive 100 B with the thread hand-over: pbs / recvfrom+memcpy",
         "PbsHandleInput/100/manual_time", "RawReceive/100/manual_time", "none", false},
        {"receive 10224 B with the thread hand-over: pbs / recvfrom+memcpy",
         "PbsHandleInput/10224/manual_time", "RawReceive/10224/manual_time", "none", false},
    });
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  delete theReceiver;
  theReceiver = nullptr;
  nextReceiveContainer->decRef();
  nextReceiveContainer = nullptr;
  pbs_domains_reset_for_test();
  qdrm_topology_set(nullptr);
  close(g_sender);
  close(g_raw);

  const int status = reporter.finish();
  return status;
}

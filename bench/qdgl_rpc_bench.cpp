// The text RPC over TCP: one request and its reply on loopback, with 100-byte
// and 16 KB payloads, against a raw TCP ping-pong of the same bytes (each
// message ended by a 0x00, sent with one send and read until its 0x00) in
// the same run.  The build linked (core qdgl or compatibility wygl) is the
// one measured; each echo server runs on a thread of its own.
//
// Runs in QD_INSTANCE_DIR, or in a temporary directory made for the run,
// with a services file of its own for the RPC's service name.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "bench_node.h"
#include "bench_ratio.h"
#include "bench_tcp.h"
#include "qdgl_rpc.h"
#include "qdwin/node.h"

namespace {

constexpr const char* kService = "qdgl_rpc_bench";

std::string payload(size_t n) {
  std::string s(n, 'v');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The raw ping-pong: the server sends every message back as it came.
void BM_RawTcpRoundTrip(benchmark::State& state) {
  raw_tcp_round_trips(state, payload(static_cast<size_t>(state.range(0))), "");
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_RawTcpRoundTrip)->Arg(100)->Arg(16384)->UseRealTime();

// Reads one message through the stream as the value reader does: the
// runs that the stream offers at once, and single characters otherwise.
void read_message(qdgl_input& in, std::string& out) {
  out.clear();
  for (;;) {
    const char* run = in.peek_run();
    if (run && *run) {
      const size_t n = std::strlen(run);
      out.append(run, n);
      in.skip_run(n);
      continue;
    }
    const char c = in.get_char();
    if (c == 0) return;
    out.push_back(c);
  }
}

void rpc_serve(qdgl_rpc_server_factory* factory) {
  try {
    qdgl_rpc_server server(*factory);
    std::string request;
    for (;;) {
      qdgl_rpc_server_request r(server);
      read_message(r, request);
      r.put_run(request.data(), request.size());
    }
  } catch (...) {
    // the client went away
  }
}

void BM_RpcRoundTrip(benchmark::State& state) {
  qdgl_rpc_server_factory factory(kService, qdgl_rpc_server_factory::stream);
  std::thread server(rpc_serve, &factory);
  {
    qdgl_rpc_client client(kService, "127.0.0.1");
    const std::string message = payload(static_cast<size_t>(state.range(0)));
    std::string reply;
    for (auto _ : state) {
      qdgl_rpc_client_request r(client);
      r.put_run(message.data(), message.size());
      r.end_of_request();
      read_message(r, reply);
      if (reply.size() != message.size()) {
        state.SkipWithError("rpc exchange failed");
        break;
      }
    }
  }
  server.join();
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_RpcRoundTrip)->Arg(100)->Arg(16384)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const bench_node node("qdgl_rpc_bench");
  if (!node.ok()) return 1;
  // A port of our own for the service name.
  uint16_t port = 0;
  const int probe = listen_loopback(&port);
  ::close(probe);
  const std::string services = qdwin::instance_dir() + "/qdgl_rpc_bench.services";
  std::ofstream(services) << kService << " " << port << "/tcp\n";
  ::setenv("QD_SERVICES_FILE", services.c_str(), 1);
  exc_t::be_quiet(true);

  const int rc = bench_ratio_main(
      argc, argv,
      {
          {"text RPC / raw TCP round trip, 100 bytes", "BM_RpcRoundTrip/100/real_time",
           "BM_RawTcpRoundTrip/100/real_time", "<= 1.5", false},
          {"text RPC / raw TCP round trip, 16384 bytes", "BM_RpcRoundTrip/16384/real_time",
           "BM_RawTcpRoundTrip/16384/real_time", "<= 1.5", false},
      });

  ::unlink(services.c_str());
  return rc;
}

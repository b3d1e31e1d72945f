// The core group-services wrapper: one replicated request of 100 bytes and
// of 5 KB through the wrapper (the proposer's stream, the pipes, the
// dispatch thread's state machine, the service thread's read and reply,
// the votes) and the client library, against a daemon thread that answers
// at once (the client library's scripted daemon, one member); the baseline
// is the same number of round trips with messages of the same sizes over a
// raw SOCK_SEQPACKET pair with an answering thread.  A 100-byte request is
// two round trips (proposal and n-phase, vote and approval); a 5 KB
// request is cut into 3 pieces, so four (each further piece rides on a
// continue vote).  The gap is what the wrapper and the client library add
// per request; the group's own vote rounds among daemons are not in it.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "bench_node.h"
#include "bench_ratio.h"
#include "benchmark/benchmark.h"
#include "gs_host.h"
#include "gvk_test_support.h"

using namespace gvktest;

namespace {

constexpr uint32_t kMe = 0x00020001;

std::string Note(uint32_t type, uint32_t protocol, uint32_t summary, uint32_t seq, uint16_t phase,
                 const std::string& message) {
  uint32_t present = 0x7;
  std::string fields = TokenField(seq, phase) + PhaseField(2, phase) + ProposerField(kMe);
  if (protocol == GVK_JOIN) {
    present |= 0x30;
    fields += ProvidersField(0x10, {kMe}) + ProvidersField(0x20, {kMe});
  }
  if (!message.empty()) {
    present |= 0x800;
    fields += ValueField(0x0800, message);
  }
  return ProtocolNote(type, 0, protocol, summary, present, 0, fields);
}

uint32_t Word(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// The daemon of one member: every proposal and every continue vote is
// answered with the next n-phase notification, every other vote with the
// approval carrying the vote's message.
class answering_daemon {
 public:
  bool start() {
    if (!daemon_.listening() || !daemon_.Accept()) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    daemon_.Drop();
  }

 private:
  void run() {
    uint32_t seq = 1;
    uint16_t phase = 1;
    uint32_t protocol = GVK_JOIN;
    while (!stop_) {
      uint16_t type = 0;
      std::string b;
      if (!daemon_.Next(&type, &b, 50)) continue;
      if (type == 2) {  // the join
        protocol = GVK_JOIN;
        phase = 1;
        daemon_.Send(Note(3, protocol, 0, seq, phase, ""));
      } else if (type == 4) {  // a proposal: its first piece
        protocol = GVK_PROVIDER_MESSAGE;
        phase = 1;
        daemon_.Send(Note(3, protocol, 0, seq, phase, b.substr(28)));
      } else if (type == 10) {
        const uint32_t vote = Word(b, 16), s = Word(b, 24), m = Word(b, 28 + s);
        const std::string message = b.substr(32 + s, m);
        ++phase;
        if (vote == GVK_VOTE_CONTINUE) {
          daemon_.Send(Note(3, protocol, 0, seq, phase, message));
        } else {
          daemon_.Send(Note(4, protocol, GVK_EXPLICIT_APPROVE, seq, phase, message));
          ++seq;
        }
      }
    }
  }

  ScriptedDaemon daemon_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

gshost::map_host* host = nullptr;

void BM_Wrapper(benchmark::State& state) {
  const std::string request = "pad " + std::string(static_cast<size_t>(state.range(0)) - 5, 'p');
  const std::string want = "approved explicit len " + std::to_string(state.range(0));
  for (auto _ : state) {
    if (host->propose(request) != want) {
      state.SkipWithError("wrong outcome");
      break;
    }
  }
}

// Round trips of the same sizes as the wrapper's exchange for a request of
// n bytes with its NUL.
std::vector<std::pair<size_t, size_t>> Rounds(size_t n) {
  std::vector<std::pair<size_t, size_t>> r;
  const size_t first = std::min<size_t>(n, 2048);
  r.push_back({28 + first, 60 + first});  // proposal, n-phase with the piece
  for (size_t left = n - first; left > 0;) {
    const size_t p = std::min<size_t>(left, 2048);
    r.push_back({36 + p, 60 + p});  // continue vote with a piece, n-phase
    left -= p;
  }
  r.push_back({36 + 8, 60 + 8});  // the vote with the reply, the approval
  return r;
}

void BM_RawRounds(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
    state.SkipWithError("no socketpair");
    return;
  }
  const auto rounds = Rounds(static_cast<size_t>(state.range(0)));
  std::thread responder([&] {
    std::string buffer(70000, '\0'), answer(70000, 'a');
    size_t i = 0;
    while (recv(fds[1], buffer.data(), buffer.size(), 0) > 0) {
      send(fds[1], answer.data(), rounds[i].second, 0);
      i = (i + 1) % rounds.size();
    }
  });
  std::string buffer(70000, '\0'), out(70000, 'o');
  for (auto _ : state) {
    for (const auto& r : rounds) {
      send(fds[0], out.data(), r.first, 0);
      ssize_t got = recv(fds[0], buffer.data(), buffer.size(), 0);
      benchmark::DoNotOptimize(got);
    }
  }
  shutdown(fds[0], SHUT_RDWR);
  responder.join();
  close(fds[0]);
  close(fds[1]);
}

BENCHMARK(BM_Wrapper)->Arg(100)->Arg(5000)->UseRealTime();
BENCHMARK(BM_RawRounds)->Arg(100)->Arg(5000)->UseRealTime();

// The benchmarks with the answering daemon and the host; the program's exit
// code.
int Run(int* argc, char** argv) {
  // Never destroyed: the host's texts pile up for the whole run, and the
  // program ends without freeing them, the daemon thread still answering.
  static answering_daemon daemon;
  static gshost::map_host the_host;
  the_host.start("qdgl_gs_bench", 1000);
  if (!daemon.start() || !the_host.wait_count("approved explicit ", 1)) {
    fprintf(stderr, "qdgl_gs_bench: the host did not join\n");
    return 1;
  }
  the_host.keep_texts(false);
  host = &the_host;
  bench_initialize(argc, argv);
  ratio_reporter reporter;
  reporter.each_case([](const ratio_reporter& r) {
    r.print({{"qdgl_gs replicated request, 100 B, one member / raw round trips",
              "BM_Wrapper/100/real_time", "BM_RawRounds/100/real_time", "none", false},
             {"qdgl_gs replicated request, 5 KB, one member / raw round trips",
              "BM_Wrapper/5000/real_time", "BM_RawRounds/5000/real_time", "none", false}});
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.finish();
}

}  // namespace

int main(int argc, char** argv) {
  bench_node scratch("qdgl_gs_bench");
  GvkNode node;
  if (!node.Start()) {
    fprintf(stderr, "qdgl_gs_bench: no node\n");
    return 1;
  }
  int rc = 1;
  try {
    rc = Run(&argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "qdgl_gs_bench: %s\n", e.what());
  } catch (...) {
    fprintf(stderr, "qdgl_gs_bench: the set-up threw\n");
  }
  fflush(stdout);
  // The end skips every destructor: the node's database daemon and its
  // directory go first.
  node.db().kill();
  scratch.remove();
  _exit(rc);
}

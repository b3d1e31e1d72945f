// Group services client library: a provider message out and its
// notification back through the library (request built and sent, the
// notification read, decoded and its callback run) against a raw
// SOCK_SEQPACKET ping-pong of the same bytes with the same answering
// thread; and the decoding of a notification with 64 current providers and
// a 2 KB message against a memcpy of its body.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "bench_node.h"
#include "bench_ratio.h"
#include "benchmark/benchmark.h"
#include "gvk_internal.h"
#include "gvk_test_support.h"

using namespace gvktest;

namespace {

// The notification the daemon answers a provider message of n bytes with.
std::string Answer(int32_t token, size_t n) {
  // The token is written into the notification, so the answer for a group can only be built once
  // its token is known. The value field holds n bytes of 'a', which makes the answer grow with the
  // request.
  std::string body = ProtocolNote(
      5, token, GVK_PROVIDER_MESSAGE, 2, 0x80F, 0,
      TokenField(1, 1) + ProposerField(0x00030005) + ValueField(0x0800, std::string(n, 'a')));
  return Bytes().u16(5).u16(0).raw(body);
}

Bytes Head(int32_t token, uint32_t seq, uint32_t count, uint32_t provider) {
  Bytes b;
  b.u32(token).u32(seq).u32(count).u32(provider);
  return b;
}

// The length n goes just before the n message bytes: n = 100 writes 100 and then 100 times 'm'.
std::string Request(int32_t token, size_t n) {
  return Bytes().u16(4).u16(0).raw(
      Head(token, 0, 0, 0x00030005).u32(1).u32(0).u32(n).raw(std::string(n, 'm')));
}

long callbacks;
// Adds up message bytes, not calls. It reads through the proposal and its provider message without
// a check, which relies on Answer putting a value field in each notification.
void OnRejected(const gvk_rejected_notification_t* n) {
  callbacks += n->gs_proposal->gs_provider_message->gs_length;
}
void OnError(const gvk_delayed_error_notification_t*) {}

// Both ends of the session live in this process. The library's global state is filled in by hand
// instead of by a join, and since the benchmark library may call this function several times per
// size, the end has to undo all of it.
void BM_Library(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  qdpl_server server;
  qdpl_session client = nullptr, daemon = nullptr;
  // The order matters: the client connects to the server's name, and the daemon end is then taken
  // from that server. The first failure skips the calls after it.
  if (qdpl_server_new(&server, "qdgs_bench", 0, 0, 0, 0, 0, 0, 0) != 0 ||
      qdpl_session_client_new(&client, "qdgs_bench", 0, 5000, 0) != 0 ||
      qdpl_session_server_new(&daemon, server) != 0) {
    state.SkipWithError("no session");
    return;
  }
  qdpl_lock_private_new(&qdpl_big_lock);
  supplicant.session = client;
  supplicant.version = 2;
  supplicant.callbacks.delayed_error = OnError;
  initialize();
  int token = alloc_grp_info();
  grp_info* g = get_grp_info(token);
  // Marks the group as joined without any join protocol. The provider id is the one Answer names
  // as proposer.
  g->flags = GRP_JOINED;
  g->provider.gs_provider_id = 0x00030005;
  g->callbacks.rejected = OnRejected;
  std::string answer = Answer(token, n);
  std::atomic<bool> stop{false};
  // Sends the same prebuilt answer to whatever arrives, without looking at the request. The read
  // has a time limit so that an idle responder comes back to test stop.
  std::thread responder([&] {
    while (!stop) {
      qdpl_inmsg in;
      void* data;
      int len;
      if (qdpl_read_timed_block(&in, daemon, &data, &len, nullptr, 50) != 0) continue;
      qdpl_inmsg_delete(in);
      qdpl_outmsg out;
      void* area;
      qdpl_outmsg_new(&out, daemon, static_cast<int>(answer.size()), &area);
      memcpy(area, answer.data(), answer.size());
      qdpl_write_block(out);
      qdpl_outmsg_delete(out);
    }
  });
  std::string message(n, 'm');
  // Holds a pointer into message, which therefore has to outlive the loop.
  gvk_message_request_t m{1, 0, {static_cast<int32_t>(n), message.data()}};
  for (auto _ : state) {
    if (gvk_send_message(token, &m) != 0 || gvk_dispatch(1) != 0) {
      state.SkipWithError("call failed");
      break;
    }
  }
  // The responder uses the daemon session, so it is joined before any session is deleted.
  stop = true;
  responder.join();
  free_all_groups();
  deinitialize();
  qdpl_session_delete(client);
  qdpl_session_delete(daemon);
  qdpl_server_delete(server);
  qdpl_lock_private_delete(qdpl_big_lock);
  qdpl_big_lock = nullptr;
}

void BM_RawSeqpacket(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
    state.SkipWithError("no socketpair");
    return;
  }
  std::string request = Request(0, n), answer = Answer(0, n);
  std::thread responder([&] {
    std::string buffer(70000, '\0');
    // SOCK_SEQPACKET keeps message boundaries, so one recv takes one whole request. The loop ends
    // when recv returns 0 or an error.
    while (recv(fds[1], buffer.data(), buffer.size(), 0) > 0)
      send(fds[1], answer.data(), answer.size(), 0);
  });
  std::string buffer(70000, '\0');
  for (auto _ : state) {
    send(fds[0], request.data(), request.size(), 0);
    ssize_t got = recv(fds[0], buffer.data(), buffer.size(), 0);
    benchmark::DoNotOptimize(got);
  }
  // Wakes the responder out of its blocking recv with 0; without it the join would wait forever.
  shutdown(fds[0], SHUT_RDWR);
  responder.join();
  close(fds[0]);
  close(fds[1]);
}

std::string DecodeBody() {
  std::vector<uint32_t> providers;
  // Ids run from 0x00010000 to 0x0001003F.
  for (uint32_t i = 0; i < 64; i++) providers.push_back(0x00010000 + i);
  return TokenField(1, 1) + PhaseField(2, 1) + ProposerField(0x00030005) +
         ProvidersField(0x10, providers) + ValueField(0x0800, std::string(2048, 'x'));
}

void BM_Decode(benchmark::State& state) {
  std::string body = DecodeBody();
  int token = alloc_grp_info();
  grp_info* g = get_grp_info(token);
  for (auto _ : state) {
    // A fresh zeroed proposal each pass keeps fields of the last decode out of this one; the
    // zeroing is part of the measured time.
    gvk_proposal_t p{};
    int rc = extract_fields(body.data(), &p, g, static_cast<int>(body.size()));
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(p);
  }
  free_grp_info(token);
}

void BM_Memcpy(benchmark::State& state) {
  std::string body = DecodeBody();
  std::string copy(body.size(), '\0');
  for (auto _ : state) {
    memcpy(copy.data(), body.data(), body.size());
    // Together with the clobber below, this keeps the compiler from dropping a copy that nobody
    // reads.
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}

// The argument and UseRealTime become part of the reported name, as in BM_Library/100/real_time,
// which main looks up by that exact text. Wall time also counts the wait for the responder thread.
BENCHMARK(BM_Library)->Arg(100)->Arg(2048)->UseRealTime();
BENCHMARK(BM_RawSeqpacket)->Arg(100)->Arg(2048)->UseRealTime();
BENCHMARK(BM_Decode)->UseRealTime();
BENCHMARK(BM_Memcpy)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench_node node("qdgs_bench");
  bench_initialize(&argc, argv);
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    reporter.print({{"group services message round trip, 100 B / raw seqpacket",
                     "BM_Library/100/real_time", "BM_RawSeqpacket/100/real_time", "<= 1.5", false},
                    {"group services message round trip, 2 KB / raw seqpacket",
                     "BM_Library/2048/real_time", "BM_RawSeqpacket/2048/real_time", "<= 1.5", false},
                    {"notification decode / memcpy", "BM_Decode/real_time", "BM_Memcpy/real_time",
                     "<= 4", false}});
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const int status = reporter.finish();
  benchmark::Shutdown();
  return status;
}

// The database daemon's overhead per call: a one-row SELECT read through
// the class interface from a computer-scope database held by the daemon
// qdqld (one request and reply over the text RPC), against the same query
// on the same table held in process, in the same run.  The node lives in a
// temporary instance directory; the daemon is started for the run and
// stopped after it.  A third run makes a raw TCP round trip of the same
// bytes as the daemon's exchange (the request line and the table text of
// the reply), so the daemon path is held to the in-process select plus the
// network round trip; a fourth makes it to a server process, since the
// daemon's wake-ups cross processes.  After the runs the ratios are printed.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_node.h"
#include "bench_ratio.h"
#include "bench_tcp.h"
#include "qdgl_exc.h"
#include "qdql_class.h"
#include "qdqld_testnode.h"

namespace {

const auto kCreate = static_cast<qdql_action_requested>(20);
const char kQuery[] = "select * from t";

std::string g_dir;
std::unique_ptr<qdqld_test::test_node> g_node;

void fill(qdql_context& ctx) {
  ctx.exec("create table t ( id INTEGER, name CHAR )");
  ctx.exec("insert into t ( id, name ) values ( 1, 'one' )");
}

void select_one(benchmark::State& state, qdql_context& ctx) {
  qdql_sql_stmt sel(kQuery);
  for (auto _ : state) {
    qdql_relation rel(ctx, &sel);
    if (rel.size() != 1) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rel.begin()["name"]);
  }
}

void BM_select_daemon(benchmark::State& state) {
  // The daemon opens only databases under the node's configuration folder.
  qdql_context ctx((g_dir + "/config/daemon.cfg").c_str(), kCreate, qdql_computer_scope);
  if (ctx.get_action_performed() == 1) fill(ctx);
  select_one(state, ctx);
}

void BM_select_in_process(benchmark::State& state) {
  qdql_context ctx((g_dir + "/local.cfg").c_str(), kCreate, qdql_process_scope);
  if (ctx.get_action_performed() == 1) fill(ctx);
  select_one(state, ctx);
}

// The reply the daemon gives for the select (the result table's text
// form), without its 0x00.
std::string reply_text() {
  qdql_context ctx((g_dir + "/local.cfg").c_str(), kCreate, qdql_process_scope);
  if (ctx.get_action_performed() == 1) fill(ctx);
  std::unique_ptr<qdql_table_imp> table(ctx.get_imp()->select(kQuery));
  qdgl_ntarray_of<char, 0> text;
  {
    qdgl_output_str out(text);
    table->stream_out(out);
    out.flush();
  }
  return static_cast<const char*>(text);
}

// The request the client sends for the select and the daemon's reply.
void BM_raw_tcp_same_bytes(benchmark::State& state) {
  const std::string reply = reply_text();
  raw_tcp_round_trips(state, std::string("selection 1 ") + kQuery, reply);
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}

// The same bytes answered by another process, as the daemon answers.
void BM_raw_tcp_same_bytes_to_process(benchmark::State& state) {
  raw_tcp_round_trips_to_process(state, std::string("selection 1 ") + kQuery, reply_text());
}

BENCHMARK(BM_select_daemon);
BENCHMARK(BM_select_in_process);
BENCHMARK(BM_raw_tcp_same_bytes);
BENCHMARK(BM_raw_tcp_same_bytes_to_process);

void teardown() {
  g_node.reset();
  const std::string cmd = "rm -rf '" + g_dir + "'";
  if (!g_dir.empty() && std::system(cmd.c_str()) != 0)
    std::fprintf(stderr, "could not remove %s\n", g_dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  exc_t::be_quiet(true);
  bench_initialize(&argc, argv);
  g_dir = bench_scratch_dir("qdql_daemon_bench");
  if (g_dir.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  setenv("QD_INSTANCE_DIR", g_dir.c_str(), 1);
  std::atexit(teardown);
  g_node = std::make_unique<qdqld_test::test_node>();
  if (!g_node->start()) {
    std::fprintf(stderr, "qdqld did not start\n");
    return 1;
  }
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    reporter.print({{"one-row select: daemon / in process", "BM_select_daemon",
                     "BM_select_in_process", "none", false}});
    reporter.report(
        "one-row select: daemon / (in process + raw TCP round trip)",
        reporter.per_repetition({"BM_select_daemon", "BM_select_in_process", "BM_raw_tcp_same_bytes"},
                                [](const std::vector<double>& t) { return t[0] / (t[1] + t[2]); }),
        "<= 1.5");
    reporter.report(
        "one-row select: daemon / (in process + raw TCP round trip to another process)",
        reporter.per_repetition(
            {"BM_select_daemon", "BM_select_in_process", "BM_raw_tcp_same_bytes_to_process"},
            [](const std::vector<double>& t) { return t[0] / (t[1] + t[2]); }),
        "<= 1.5");
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const int status = reporter.finish();
  g_node->stop();
  benchmark::Shutdown();
  return status;
}

// The procedural interface of the configuration database against the class
// interface it wraps, in the same run, on a transient database of 100 rows:
//   size      the cheapest call (qdql_table_size: frame, interface lock and
//             handle check only) vs qdql_relation::size;
//   select    a one-row SELECT read through a row iterator and freed, vs
//             the same through qdql_relation and qdql_cursor;
// each procedural benchmark from one thread and from 8 threads of one
// process, whose calls all queue on the one interface lock.  After the
// runs the ratios (procedural / class, 8 threads / 1 thread) are printed.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench_ratio.h"
#include "qdgl_exc.h"
#include "qdql_api.h"
#include "qdql_class.h"

namespace {

constexpr int kRows = 100;
const char* const kName = "qdql_api_bench";
const auto kCreate = static_cast<qdql_action_requested>(13);  // transient, create, new
const auto kShare = static_cast<qdql_action_requested>(19);   // transient, existing, keep

qdql_context* g_db = nullptr;

void setup() {
  if (qdql_database_open(&g_db, kName, kCreate, qdql_process_scope) != 0 ||
      qdql_database_exec(g_db, "create table t (k integer, v char)") != 0) {
    std::fprintf(stderr, "setup failed\n");
    std::exit(1);
  }
  for (int k = 0; k < kRows; ++k)
    qdql_database_exec(g_db, "insert into t (k, v) values (%d, %s)", k, "value");
}

void BM_size_class(benchmark::State& state) {
  qdql_context ctx(kName, kShare, qdql_process_scope);
  qdql_relation rel(ctx, "select * from t");
  for (auto _ : state) benchmark::DoNotOptimize(rel.size());
}

void BM_size_api(benchmark::State& state) {
  qdql_relation* table = nullptr;
  if (qdql_table_new(&table, g_db, "select * from t") != 0) state.SkipWithError("select failed");
  unsigned int rows = 0;
  for (auto _ : state) {
    qdql_table_size(table, &rows);
    benchmark::DoNotOptimize(rows);
  }
  qdql_table_delete(table);
}

void BM_select_class(benchmark::State& state) {
  qdql_context ctx(kName, kShare, qdql_process_scope);
  int k = 0;
  for (auto _ : state) {
    qdql_relation rel(ctx, "select * from t where k = %d", k);
    qdql_cursor c = rel.begin();
    benchmark::DoNotOptimize(c["v"]->as_charp());
    k = (k + 1) % kRows;
  }
}

void BM_select_api(benchmark::State& state) {
  qdql_context* db = nullptr;
  if (qdql_database_open(&db, kName, kShare, qdql_process_scope) != 0)
    state.SkipWithError("open failed");
  int k = static_cast<int>(state.thread_index()) % kRows;
  for (auto _ : state) {
    qdql_relation* table = nullptr;
    qdql_cursor* row = nullptr;
    const char* v = nullptr;
    if (qdql_table_new(&table, db, "select * from t where k = %d", k) != 0 ||
        qdql_row_iter_new(&row, table) != 0 || qdql_row_iter_get_char(row, "v", &v) != 0) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(v);
    qdql_row_iter_delete(row);
    qdql_table_delete(table);
    k = (k + 1) % kRows;
  }
  qdql_database_close(db);
}

BENCHMARK(BM_size_class);
BENCHMARK(BM_size_api)->Threads(1)->UseRealTime();
BENCHMARK(BM_size_api)->Threads(8)->UseRealTime();
BENCHMARK(BM_select_class);
BENCHMARK(BM_select_api)->Threads(1)->UseRealTime();
BENCHMARK(BM_select_api)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  exc_t::be_quiet(true);
  benchmark::Initialize(&argc, argv);
  setup();
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    reporter.print({
        {"size, procedural / class", "BM_size_api/real_time/threads:1", "BM_size_class", "none",
         false},
        {"size, 8 threads / 1 thread", "BM_size_api/real_time/threads:8",
         "BM_size_api/real_time/threads:1", "none", false},
        {"select, procedural / class", "BM_select_api/real_time/threads:1", "BM_select_class", "none",
         false},
        {"select, 8 threads / 1 thread", "BM_select_api/real_time/threads:8",
         "BM_select_api/real_time/threads:1", "none", false},
    });
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const int status = reporter.finish();
  qdql_database_close(g_db);
  benchmark::Shutdown();
  return status;
}

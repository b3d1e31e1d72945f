// The configuration database's in-process context against SQLite, on files
// built once in a temporary directory, in the same run:
//   open      a node database of each layout (100 tables of 20 rows; one
//             table of 1k, 10k and 100k rows; integer and text columns)
//             opened in snapshot scope and in process scope, vs SQLite
//             opening the same file database and stepping a full-table
//             SELECT over every table.  A snapshot or process open waits
//             2 ms before it reads the file; that pause is measured on its
//             own (BM_pause) and reported apart.
//   walk      a SELECT * of the one table of each single-table layout
//             walked with a cursor reading two columns through the class
//             interface, vs SQLite preparing and stepping the same SELECT;
//             reported per row at each size.
//   insert    one INSERT into a process-scope transient database (memory
//             only, no disk syncs) vs SQLite ":memory:"; and one INSERT
//             with its commit to a process-scope file vs SQLite in WAL mode
//             with synchronous=FULL, one transaction per change.  The syncs
//             each side makes per change are counted (fsync and fdatasync
//             of the whole process) and printed.
// After the runs the ratio of each pair (ours / SQLite) is printed with its
// target.
// Its times are bound by the disk's syncs (scripts/bench: lane disk).
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>
#include "bench_node.h"
#include "bench_ratio.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_file.h"
#include "qdpl.h"
#include "qdql_class.h"

namespace {

// Syncs the whole process made; both sides sync through these calls.
std::atomic<long> g_syncs{0};

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  ++g_syncs;
  return real(fd);
}
extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  ++g_syncs;
  return real(fd);
}

namespace {

const auto kOpen = static_cast<qdql_action_requested>(18);
const auto kCreate = static_cast<qdql_action_requested>(20);
const auto kTransient = static_cast<qdql_action_requested>(21);

struct layout {
  const char* name;
  int tables, rows;
  std::string cfg, lite;
};
layout g_layouts[] = {
    {"100x20", 100, 20, {}, {}},
    {"1x1k", 1, 1000, {}, {}},
    {"1x10k", 1, 10000, {}, {}},
    {"1x100k", 1, 100000, {}, {}},
};
constexpr int kLayouts = sizeof g_layouts / sizeof g_layouts[0];
std::string g_dir;

std::string table_name(int t) { return "tab" + std::to_string(t); }

void lite_exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

void lite_insert(sqlite3* db, const std::string& table, int k, const char* v, int n) {
  const std::string sql = "INSERT INTO " + table + " (k, v, n, w) VALUES (?, ?, ?, ?)";
  sqlite3_stmt* st;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  sqlite3_bind_int(st, 1, k);
  sqlite3_bind_text(st, 2, v, -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(st, 3, n);
  sqlite3_bind_text(st, 4, "text", -1, SQLITE_STATIC);
  sqlite3_step(st);
  sqlite3_finalize(st);
}

// Builds one layout's database file on both sides.  Ours is written in the
// file's text form and then opened once in process scope, which tidies it:
// a database at rest, its table section and a one-line log, as SQLite's
// file holds its tables (a log of every insert would be replayed by each
// snapshot open, while a process open tidies once: the two scopes would not
// read the same file).
void build(layout& l) {
  l.cfg = g_dir + "/" + l.name + ".cfg";
  l.lite = g_dir + "/" + l.name + ".sqlite";
  {
    std::ofstream f(l.cfg, std::ios::binary | std::ios::trunc);
    for (int t = 0; t < l.tables; ++t) {
      f << table_name(t)
        << " (\r\n    k INTEGER, \r\n    v CHAR, \r\n    n INTEGER, \r\n    w CHAR) {\r\n";
      for (int r = 0; r < l.rows; ++r) {
        if (r) f << "\r\n";
        f << "        k = " << r << "\r\n        v = 'value'\r\n        n = " << r % 10
          << "\r\n        w = 'text';\r\n";
      }
      f << "}\r\n\r\n";
    }
    f << ";\r\n";
  }
  { qdql_context ctx(l.cfg.c_str(), kOpen, qdql_process_scope); }
  sqlite3* db = nullptr;
  sqlite3_open(l.lite.c_str(), &db);
  lite_exec(db, "BEGIN");
  for (int t = 0; t < l.tables; ++t) {
    const std::string name = table_name(t);
    lite_exec(db, ("CREATE TABLE " + name + " (k INTEGER, v CHAR, n INTEGER, w CHAR)").c_str());
    for (int r = 0; r < l.rows; ++r) lite_insert(db, name, r, "value", r % 10);
  }
  lite_exec(db, "COMMIT");
  sqlite3_close(db);
}

void setup() {
  g_dir = bench_scratch_dir("qdql_context_bench");
  if (g_dir.empty()) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  setenv("QD_INSTANCE_DIR", g_dir.c_str(), 1);
  for (layout& l : g_layouts) build(l);
}

void teardown() {
  // Whatever else the library left there (logs) goes with the directory.
  const std::string cmd = "rm -rf '" + g_dir + "'";
  if (!g_dir.empty() && std::system(cmd.c_str()) != 0)
    std::fprintf(stderr, "could not remove %s\n", g_dir.c_str());
}

// Prepares and steps a SELECT reading two columns; returns the rows stepped.
int lite_scan(sqlite3* db, const char* sql) {
  sqlite3_stmt* st;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  int rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    benchmark::DoNotOptimize(sqlite3_column_int(st, 0));
    benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
    ++rows;
  }
  sqlite3_finalize(st);
  return rows;
}

void open_ours(benchmark::State& state, qdql_scope_requested scope) {
  const layout& l = g_layouts[state.range(0)];
  for (auto _ : state) {
    qdql_context ctx(l.cfg.c_str(), kOpen, scope);
    // Every table read, as the SQLite side reads every row.
    for (int t = 0; t < l.tables; ++t) {
      qdql_sql_stmt sel(("select * from " + table_name(t)).c_str());
      qdql_relation rel(ctx, &sel);
      benchmark::DoNotOptimize(rel.size());
    }
  }
  state.SetLabel(l.name);
}
void BM_open_snapshot_qdql(benchmark::State& state) { open_ours(state, qdql_snapshot_scope); }
void BM_open_process_qdql(benchmark::State& state) { open_ours(state, qdql_process_scope); }

void BM_open_sqlite(benchmark::State& state) {
  const layout& l = g_layouts[state.range(0)];
  std::vector<std::string> selects;
  for (int t = 0; t < l.tables; ++t) selects.push_back("SELECT * FROM " + table_name(t));
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(l.lite.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    int rows = 0;
    for (const std::string& s : selects) rows += lite_scan(db, s.c_str());
    sqlite3_close(db);
    if (rows != l.tables * l.rows) state.SkipWithError("wrong row count");
  }
  state.SetLabel(l.name);
}

// The pause a snapshot or process open makes before it reads the file.
void BM_pause(benchmark::State& state) {
  for (auto _ : state) qdpl_sleep(2);
}

void BM_walk_qdql(benchmark::State& state) {
  const layout& l = g_layouts[state.range(0)];
  qdql_context ctx(l.cfg.c_str(), kOpen, qdql_process_scope);
  qdql_sql_stmt sel("select * from tab0");
  for (auto _ : state) {
    qdql_relation rel(ctx, &sel);
    int rows = 0;
    for (qdql_cursor c = rel.begin(), e = rel.end(); c != e; ++c) {
      benchmark::DoNotOptimize(c["k"]);
      benchmark::DoNotOptimize(c["v"]);
      ++rows;
    }
    if (rows != l.rows) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * l.rows);
  state.SetLabel(l.name);
}

void BM_walk_sqlite(benchmark::State& state) {
  const layout& l = g_layouts[state.range(0)];
  sqlite3* db = nullptr;
  sqlite3_open_v2(l.lite.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  for (auto _ : state)
    if (lite_scan(db, "SELECT * FROM tab0") != l.rows) state.SkipWithError("wrong row count");
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * l.rows);
  state.SetLabel(l.name);
}

// ---- inserts ------------------------------------------------------------

std::map<std::string, double> g_syncs_per_change;

void count_syncs(benchmark::State& state, const char* side, long before) {
  const double per = state.iterations() ? static_cast<double>(g_syncs - before) /
                                              static_cast<double>(state.iterations())
                                        : 0;
  state.counters["syncs"] = per;
  g_syncs_per_change[side] = per;
}

void insert_ours(benchmark::State& state, const char* name, qdql_action_requested action,
                 const char* side) {
  const std::string cfg = g_dir + "/" + name;
  if (qdgl_file::exists(cfg.c_str())) qdgl_file::remove(cfg.c_str());
  qdql_context ctx(cfg.c_str(), action, qdql_process_scope);
  ctx.exec("create table t ( k INTEGER, v CHAR, n INTEGER )");
  int i = 0;
  const long before = g_syncs;
  for (auto _ : state) ctx.exec("insert into t ( k, v, n ) values ( %d, %s, %d )", i++, "value", 7);
  count_syncs(state, side, before);
}

void insert_lite(benchmark::State& state, const char* path, const char* side) {
  sqlite3* db = nullptr;
  std::string file = path;
  if (file != ":memory:") {
    file = g_dir + "/" + path;
    for (const std::string& x : {file, file + "-wal", file + "-shm"}) std::remove(x.c_str());
  }
  sqlite3_open(file.c_str(), &db);
  if (file != ":memory:") {
    lite_exec(db, "PRAGMA journal_mode=WAL");
    lite_exec(db, "PRAGMA synchronous=FULL");
  }
  lite_exec(db, "CREATE TABLE t (k INTEGER, v CHAR, n INTEGER)");
  int i = 0;
  const long before = g_syncs;
  for (auto _ : state) {
    sqlite3_stmt* st;
    sqlite3_prepare_v2(db, "INSERT INTO t (k, v, n) VALUES (?, ?, ?)", -1, &st, nullptr);
    sqlite3_bind_int(st, 1, i++);
    sqlite3_bind_text(st, 2, "value", -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 3, 7);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  count_syncs(state, side, before);
  sqlite3_close(db);
}

void BM_insert_memory_qdql(benchmark::State& state) {
  insert_ours(state, "insert_memory", kTransient, "memory qdql");
}
void BM_insert_memory_sqlite(benchmark::State& state) {
  insert_lite(state, ":memory:", "memory sqlite");
}
void BM_insert_commit_qdql(benchmark::State& state) {
  insert_ours(state, "insert_commit.cfg", kCreate, "commit qdql");
}
void BM_insert_commit_sqlite(benchmark::State& state) {
  insert_lite(state, "insert_commit.sqlite", "commit sqlite");
}

void layouts(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < kLayouts; ++i) b->Arg(i);
}
void walk_layouts(benchmark::internal::Benchmark* b) {
  for (int i = 1; i < kLayouts; ++i) b->Arg(i);
}

BENCHMARK(BM_pause)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_open_snapshot_qdql)->Apply(layouts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_open_process_qdql)->Apply(layouts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_open_sqlite)->Apply(layouts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_walk_qdql)->Apply(walk_layouts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_walk_sqlite)->Apply(walk_layouts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_insert_memory_qdql);
BENCHMARK(BM_insert_memory_sqlite);
BENCHMARK(BM_insert_commit_qdql)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_insert_commit_sqlite)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  exc_t::be_quiet(true);
  bench_initialize(&argc, argv);
  // Registered before the library first runs, so the directory goes after
  // whatever the library still writes there while it shuts down.
  std::atexit(teardown);
  setup();
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    for (int i = 0; i < kLayouts; ++i) {
      const layout& l = g_layouts[i];
      const std::string n = "/" + std::to_string(i);
      for (const char* scope : {"snapshot", "process"}) {
        const std::string ours = std::string("BM_open_") + scope + "_qdql" + n;
        const std::string label = std::string("open ") + scope + " + read every table, " + l.name;
        // The target holds for snapshot opens; a process open also tidies the
        // file to disk, which SQLite's open does not.
        const char* target = std::string(scope) == "snapshot" ? "<= 1.5" : "none";
        reporter.report(label + ": qdql / sqlite", reporter.ratios(ours, "BM_open_sqlite" + n),
                        target);
        // The same without the 2 ms pause before the file is read.
        reporter.report(label + ", pause apart: qdql / sqlite",
                        reporter.per_repetition(
                            {ours, "BM_pause", "BM_open_sqlite" + n},
                            [](const std::vector<double>& t) { return (t[0] - t[1]) / t[2]; }),
                        target);
      }
    }
    for (int i = 1; i < kLayouts; ++i) {
      const layout& l = g_layouts[i];
      const std::string n = "/" + std::to_string(i);
      reporter.report(std::string("scan, per row, ") + l.name + ": qdql / sqlite",
                      reporter.ratios("BM_walk_qdql" + n, "BM_walk_sqlite" + n), "<= 1.2");
    }
    // Flat in the table's size: per-row cost at 100k rows against 1k rows.
    reporter.report("scan per-row cost, 100k rows / 1k rows (qdql)",
                    reporter.per_repetition(
                        {"BM_walk_qdql/3", "BM_walk_qdql/1"},
                        [](const std::vector<double>& t) { return (t[0] / 100000) / (t[1] / 1000); }),
                    "<= 1.2");
    reporter.print({
        {"insert, process scope in memory: qdql / sqlite :memory:", "BM_insert_memory_qdql",
         "BM_insert_memory_sqlite", "<= 1.5", false},
        {"insert with commit to a file: qdql / sqlite WAL synchronous=FULL", "BM_insert_commit_qdql",
         "BM_insert_commit_sqlite", "<= 1", false},
    });
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const int status = reporter.finish();
  for (int i = 1; i < kLayouts; ++i) {
    const layout& l = g_layouts[i];
    const std::string n = "/" + std::to_string(i);
    // Cost per row in ns (times are per iteration, in microseconds).
    const double ours = ratio_reporter::median(reporter.times["BM_walk_qdql" + n]) * 1e3 / l.rows;
    const double lite = ratio_reporter::median(reporter.times["BM_walk_sqlite" + n]) * 1e3 / l.rows;
    if (ours > 0 && lite > 0)
      std::printf("scan cost per row, %s: qdql %.1f ns, sqlite %.1f ns\n", l.name, ours, lite);
  }
  for (const auto& [side, per] : g_syncs_per_change)
    std::printf("syncs per change, %s: %.2f\n", side.c_str(), per);
  benchmark::Shutdown();
  return status;
}

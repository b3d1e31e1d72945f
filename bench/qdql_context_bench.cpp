// The configuration database's in-process context against SQLite, on files
// built once in a temporary directory, in the same run:
//   open      a node database of 100 tables of 20 rows (integer and text
//             columns) opened in snapshot scope and in process scope, vs
//             SQLite opening the same file database and stepping a
//             full-table SELECT over every table;
//   walk      a SELECT of one table of 1000 rows walked with a cursor
//             through the class interface, vs SQLite preparing and stepping
//             the same full-table SELECT.
// After the runs the ratio of each pair (ours / SQLite) is printed.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>
#include "bench_node.h"
#include "bench_ratio.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "qdgl_exc.h"
#include "qdql_class.h"

namespace {

constexpr int kTables = 100;
constexpr int kRowsPerTable = 20;
constexpr int kWalkRows = 1000;

const auto kOpen = static_cast<qdql_action_requested>(18);
const auto kCreate = static_cast<qdql_action_requested>(20);

struct files {
  std::string dir, node_cfg, node_db, walk_cfg, walk_db;
};
files g_files;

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

// Builds one database file on both sides: tables of rows rows each.
void build(const std::string& cfg, const std::string& lite_path, int tables, int rows) {
  {
    qdql_context ctx(cfg.c_str(), kCreate, qdql_process_scope);
    qdql_sql_stmt ins("insert into %i ( k, v, n, w ) values ( %d, %s, %d, %s )");
    for (int t = 0; t < tables; ++t) {
      const std::string name = table_name(t);
      ctx.exec("create table %i ( k INTEGER, v CHAR, n INTEGER, w CHAR )", name.c_str());
      for (int r = 0; r < rows; ++r) ctx.exec(&ins, name.c_str(), r, "value", r % 10, "text");
    }
    // Leaves the file as a database at rest: its table section and a one-line
    // log, as SQLite's file holds its tables.  Without it every snapshot open
    // would replay the thousands of logged statements above, while a process
    // open tidies the file once and reads the table section ever after: the
    // two scopes would not read the same file.
    ctx.tidy(0);
  }
  sqlite3* db = nullptr;
  sqlite3_open(lite_path.c_str(), &db);
  lite_exec(db, "BEGIN");
  for (int t = 0; t < tables; ++t) {
    const std::string name = table_name(t);
    lite_exec(db, ("CREATE TABLE " + name + " (k INTEGER, v CHAR, n INTEGER, w CHAR)").c_str());
    for (int r = 0; r < rows; ++r) lite_insert(db, name, r, "value", r % 10);
  }
  lite_exec(db, "COMMIT");
  sqlite3_close(db);
}

void setup() {
  files& f = g_files;
  f.dir = bench_scratch_dir("qdql_context_bench");
  if (f.dir.empty()) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  setenv("QD_INSTANCE_DIR", f.dir.c_str(), 1);
  f.node_cfg = f.dir + "/node.cfg";
  f.node_db = f.dir + "/node.sqlite";
  f.walk_cfg = f.dir + "/walk.cfg";
  f.walk_db = f.dir + "/walk.sqlite";
  build(f.node_cfg, f.node_db, kTables, kRowsPerTable);
  build(f.walk_cfg, f.walk_db, 1, kWalkRows);
}

void teardown() {
  const files& f = g_files;
  for (const std::string* p : {&f.node_cfg, &f.node_db, &f.walk_cfg, &f.walk_db})
    unlink(p->c_str());
  // Whatever else the library left there (logs) goes with the directory.
  const std::string cmd = "rm -rf '" + f.dir + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", f.dir.c_str());
}

// Prepares and steps a full-table SELECT; returns the rows stepped.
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
  for (auto _ : state) {
    qdql_context ctx(g_files.node_cfg.c_str(), kOpen, scope);
    benchmark::DoNotOptimize(ctx.get_action_performed());
  }
}
void BM_open_snapshot_qdql(benchmark::State& state) { open_ours(state, qdql_snapshot_scope); }
void BM_open_process_qdql(benchmark::State& state) { open_ours(state, qdql_process_scope); }

void BM_open_sqlite(benchmark::State& state) {
  std::vector<std::string> selects;
  for (int t = 0; t < kTables; ++t) selects.push_back("SELECT * FROM " + table_name(t));
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(g_files.node_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    int rows = 0;
    for (const std::string& s : selects) rows += lite_scan(db, s.c_str());
    sqlite3_close(db);
    if (rows != kTables * kRowsPerTable) state.SkipWithError("wrong row count");
  }
}

void BM_walk_qdql(benchmark::State& state) {
  qdql_context ctx(g_files.walk_cfg.c_str(), kOpen, qdql_process_scope);
  qdql_sql_stmt sel("select * from tab0");
  for (auto _ : state) {
    qdql_relation rel(ctx, &sel);
    int rows = 0;
    for (qdql_cursor c = rel.begin(), e = rel.end(); c != e; ++c) {
      benchmark::DoNotOptimize(c["k"]);
      benchmark::DoNotOptimize(c["v"]);
      ++rows;
    }
    if (rows != kWalkRows) state.SkipWithError("wrong row count");
  }
}

void BM_walk_sqlite(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(g_files.walk_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  for (auto _ : state)
    if (lite_scan(db, "SELECT * FROM tab0") != kWalkRows) state.SkipWithError("wrong row count");
  sqlite3_close(db);
}

BENCHMARK(BM_open_snapshot_qdql);
BENCHMARK(BM_open_process_qdql);
BENCHMARK(BM_open_sqlite);
BENCHMARK(BM_walk_qdql);
BENCHMARK(BM_walk_sqlite);

}  // namespace

int main(int argc, char** argv) {
  exc_t::be_quiet(true);
  benchmark::Initialize(&argc, argv);
  // Registered before the library first runs, so the directory goes after
  // whatever the library still writes there while it shuts down.
  std::atexit(teardown);
  setup();
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print({
      {"open snapshot: qdql / sqlite", "BM_open_snapshot_qdql", "BM_open_sqlite", "<= 2", false},
      {"open process: qdql / sqlite", "BM_open_process_qdql", "BM_open_sqlite", "<= 2", false},
      {"cursor walk: qdql / sqlite", "BM_walk_qdql", "BM_walk_sqlite", "<= 2", false},
  });
  benchmark::Shutdown();
  return 0;
}

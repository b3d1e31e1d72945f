// The configuration database's SQL language against SQLite (in memory), on
// a table of 1000 rows, with the same statements and data in the same run:
// compile and execute of an INSERT with placeholders, a SELECT by equality
// on one column, and an UPDATE of one row.  Each statement is compiled
// anew every time on both sides (SQLite: prepare, bind, step, finalize).
// After the runs the ratio of each pair (ours / SQLite) is printed.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdarg.h>
#include "bench_ratio.h"

#include <map>
#include <memory>
#include <string>

#include "qdgl_input.h"
#include "qdql_db.h"
#include "qdql_pgm.h"
#include "qdql_statement.h"

namespace {

constexpr int kRows = 1000;

// A transient database holding table t (k, v, n) with kRows rows.
struct ours {
  qdql_dbms dbms;
  qdql_db& db = dbms.insert_db("bench", qdql_process_scope, qdql_db_transient);

  ours() {
    exec("CREATE TABLE t (k INTEGER, v CHAR, n INTEGER)");
    for (int i = 0; i < kRows; ++i)
      exec("INSERT INTO t (k, v, n) VALUES (%d, %s, %d)", i, "value", i % 10);
  }
  // Compiles, fills and runs one statement; returns the number of rows of a
  // SELECT result.
  int exec(const char* text, ...) {
    va_list ap;
    va_start(ap, text);
    std::unique_ptr<qdql_table_imp> result = qdql_run_statement(db, text, ap);
    va_end(ap);
    return result ? static_cast<int>(result->size()) : 0;
  }
};

struct lite {
  sqlite3* db = nullptr;
  lite() {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t (k INTEGER, v CHAR, n INTEGER)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRows; ++i) insert(i, "value", i % 10);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~lite() { sqlite3_close(db); }
  void insert(int k, const char* v, int n) {
    sqlite3_stmt* st;
    sqlite3_prepare_v2(db, "INSERT INTO t (k, v, n) VALUES (?, ?, ?)", -1, &st, nullptr);
    sqlite3_bind_int(st, 1, k);
    sqlite3_bind_text(st, 2, v, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 3, n);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  // Prepares and runs a statement to its end; returns the rows stepped.
  int run(const char* text) {
    sqlite3_stmt* st;
    sqlite3_prepare_v2(db, text, -1, &st, nullptr);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
      ++rows;
    }
    sqlite3_finalize(st);
    return rows;
  }
};

void BM_insert_qdql(benchmark::State& state) {
  ours o;
  int i = kRows;
  for (auto _ : state) o.exec("INSERT INTO t (k, v, n) VALUES (%d, %s, %d)", i++, "it's 50%", 7);
}
void BM_insert_sqlite(benchmark::State& state) {
  lite l;
  int i = kRows;
  for (auto _ : state) l.insert(i++, "it's 50%", 7);
}

void BM_select_qdql(benchmark::State& state) {
  ours o;
  for (auto _ : state) benchmark::DoNotOptimize(o.exec("SELECT v FROM t WHERE k = 500"));
}
void BM_select_sqlite(benchmark::State& state) {
  lite l;
  for (auto _ : state) benchmark::DoNotOptimize(l.run("SELECT v FROM t WHERE k = 500"));
}

void BM_update_qdql(benchmark::State& state) {
  ours o;
  for (auto _ : state) o.exec("UPDATE t SET v = 'other' WHERE k = 500");
}
void BM_update_sqlite(benchmark::State& state) {
  lite l;
  for (auto _ : state) l.run("UPDATE t SET v = 'other' WHERE k = 500");
}

BENCHMARK(BM_insert_qdql);
BENCHMARK(BM_insert_sqlite);
BENCHMARK(BM_select_qdql);
BENCHMARK(BM_select_sqlite);
BENCHMARK(BM_update_qdql);
BENCHMARK(BM_update_sqlite);

}  // namespace

int main(int argc, char** argv) {
  exc_t::be_quiet(true);
  // The point select runs on a table without index on both sides.
  return bench_ratio_main(
      argc, argv,
      {
          {"insert, compiled each time: qdql / sqlite :memory:", "BM_insert_qdql",
           "BM_insert_sqlite", "<= 1.5", false},
          {"point select where k = 500, no index: qdql / sqlite", "BM_select_qdql",
           "BM_select_sqlite", "<= 1", false},
          {"update of one row: qdql / sqlite", "BM_update_qdql", "BM_update_sqlite", "none", false},
      });
}

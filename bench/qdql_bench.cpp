// Loading a configuration database file against SQLite, in the same run:
// a table of 1000 rows and a statement log of 1000 changes (updates of one
// row, inserts and deletes, in a fixed mix).
//
//   BM_qdql_load            reads the text file: table section, then the
//                           log replayed statement by statement
//   BM_qdql_load_tables     the same file without its log (the share of the
//                           table section)
//   BM_sqlite_open_wal      opens a SQLite file database (journal_mode=WAL,
//                           synchronous=NORMAL) whose WAL still holds the
//                           1000 changes as 1000 committed transactions, and
//                           reads every row
//   BM_sqlite_replay        builds the same database in a fresh WAL file
//                           database from the same statements (one
//                           transaction), the nearest to replaying a log
//
// After the runs the ratios ours / SQLite are printed.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>
#include "bench_ratio.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qdgl_input.h"
#include "qdql_db.h"
#include "qdql_token.h"

namespace {

constexpr int kRows = 1000;
constexpr int kChanges = 1000;

std::string scratch_dir() {
  const char* d = getenv("TMPDIR");
  return std::string(d ? d : "/tmp") + "/qdql_bench." + std::to_string(getpid());
}

// The 1000 changes, as SQL statements both sides run.
std::vector<std::string> changes() {
  std::vector<std::string> s;
  for (int i = 0; i < kChanges; ++i) {
    const int k = (i * 7919) % kRows;
    switch (i % 4) {
      case 0:
      case 1:
        s.push_back("UPDATE t SET v = 'changed " + std::to_string(i) +
                    "' WHERE k = " + std::to_string(k));
        break;
      case 2:
        s.push_back("INSERT INTO t (k, v, n) VALUES (" + std::to_string(kRows + i) + ", 'new', 1)");
        break;
      default: s.push_back("DELETE FROM t WHERE k = " + std::to_string(kRows + i - 1)); break;
    }
  }
  return s;
}

struct files {
  std::string dir = scratch_dir();
  std::string cfg = dir + "/bench.cfg";
  std::string tables = dir + "/tables.cfg";
  std::string lite = dir + "/bench.sqlite";

  files() {
    mkdir_p(dir);
    // Our file: table section with its rows, ";", then the log.
    std::ofstream f(cfg, std::ios::binary | std::ios::trunc);
    f << "t (\r\n    k INTEGER, \r\n    v CHAR, \r\n    n INTEGER) {\r\n";
    for (int i = 0; i < kRows; ++i) {
      if (i) f << "\r\n";
      f << "        k = " << i << "\r\n        v = 'value " << i << "'\r\n        n = " << i % 10
        << ";\r\n";
    }
    f << "}\r\n\r\n;\r\n";
    f.flush();
    std::ofstream(tables, std::ios::binary | std::ios::trunc)
        << std::ifstream(cfg, std::ios::binary).rdbuf();
    for (const std::string& s : changes()) f << s << ";\r\n";
    f.close();

    // SQLite: the rows in the database, the changes left in its WAL.
    std::remove(lite.c_str());
    std::remove((lite + "-wal").c_str());
    std::remove((lite + "-shm").c_str());
    sqlite3* db = open_lite(lite);
    sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE t (k INTEGER, v TEXT, n INTEGER)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRows; ++i) {
      const std::string s = "INSERT INTO t (k, v, n) VALUES (" + std::to_string(i) + ", 'value " +
                            std::to_string(i) + "', " + std::to_string(i % 10) + ")";
      sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    for (const std::string& s : changes()) sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr);
    close_lite(db);
  }
  ~files() {
    for (const std::string& f :
         {cfg, tables, lite, lite + "-wal", lite + "-shm", dir + "/replay.sqlite",
          dir + "/replay.sqlite-wal", dir + "/replay.sqlite-shm"})
      std::remove(f.c_str());
    rmdir(dir.c_str());
  }

  static void mkdir_p(const std::string& d) { std::system(("mkdir -p '" + d + "'").c_str()); }
  static sqlite3* open_lite(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // Keep the WAL on close, so that every open meets the same 1000 changes.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    return db;
  }
  static void close_lite(sqlite3* db) { sqlite3_close(db); }
};

files& the_files() {
  static files f;
  return f;
}

void load(benchmark::State& state, const std::string& path) {
  size_t rows = 0;
  for (auto _ : state) {
    qdql_dbms dbms;
    qdgl_input_file in(path.c_str(), qdgl_file::deny_none);
    token_stream_of<qdql_token> ts(in, qdql_token_factory());
    qdql_db& db = dbms.insert_db(path.c_str(), ts, qdql_snapshot_scope);
    rows = db.tables()["t"].size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_qdql_load(benchmark::State& state) { load(state, the_files().cfg); }
void BM_qdql_load_tables(benchmark::State& state) { load(state, the_files().tables); }

void BM_sqlite_open_wal(benchmark::State& state) {
  files& f = the_files();
  size_t rows = 0;
  for (auto _ : state) {
    sqlite3* db = files::open_lite(f.lite);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT k, v, n FROM t", -1, &st, nullptr);
    std::vector<std::tuple<int, std::string, int>> all;
    while (sqlite3_step(st) == SQLITE_ROW)
      all.emplace_back(sqlite3_column_int(st, 0),
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                       sqlite3_column_int(st, 2));
    sqlite3_finalize(st);
    files::close_lite(db);
    rows = all.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_sqlite_replay(benchmark::State& state) {
  files& f = the_files();
  const std::string path = f.dir + "/replay.sqlite";
  std::string script = "CREATE TABLE t (k INTEGER, v TEXT, n INTEGER);BEGIN;";
  for (int i = 0; i < kRows; ++i)
    script += "INSERT INTO t (k, v, n) VALUES (" + std::to_string(i) + ", 'value " +
              std::to_string(i) + "', " + std::to_string(i % 10) + ");";
  for (const std::string& s : changes()) script += s + ";";
  script += "COMMIT;";
  for (auto _ : state) {
    state.PauseTiming();
    for (const std::string& x : {path, path + "-wal", path + "-shm"}) std::remove(x.c_str());
    state.ResumeTiming();
    sqlite3* db = files::open_lite(path);
    sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr);
    files::close_lite(db);
  }
}

BENCHMARK(BM_qdql_load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qdql_load_tables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_open_wal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_replay)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  exc_t::be_quiet(true);
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print({
      {"full load / sqlite open (WAL)", "BM_qdql_load", "BM_sqlite_open_wal", "none", false},
      {"full load / sqlite replay", "BM_qdql_load", "BM_sqlite_replay", "none", false},
      {"table section load / sqlite open (WAL)", "BM_qdql_load_tables", "BM_sqlite_open_wal",
       "none", false},
  });
  benchmark::Shutdown();
  return 0;
}

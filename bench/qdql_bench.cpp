// Loading a configuration database file against SQLite, in the same run:
// a table of 1000 rows and a statement log of 1000 changes (updates of one
// row, inserts and deletes, in a fixed mix).
//
//   BM_qdql_load            reads the text file: table section, then the
//                           log replayed statement by statement
//   BM_sqlite_open_wal      opens a SQLite file database (journal_mode=WAL,
//                           synchronous=NORMAL) whose WAL still holds the
//                           1000 changes as 1000 committed transactions, and
//                           reads every row
//   BM_qdql_load_at_rest    the file after its log is folded into its table
//                           section (a tidied file)
//   BM_sqlite_open_at_rest  the SQLite database after a checkpoint: no WAL
//                           left, every row read
//
// Opens are compared with opens: the file with its log against the database
// with its WAL, the file at rest against the database at rest.  After the
// runs the ratios ours / SQLite are printed.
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
#include "qdgl_output.h"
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
  std::string at_rest = dir + "/at_rest.cfg";
  std::string lite = dir + "/bench.sqlite";
  std::string lite_rest = dir + "/at_rest.sqlite";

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
    for (const std::string& s : changes()) f << s << ";\r\n";
    f.close();
    write_at_rest();

    // SQLite: the rows in the database, the changes left in its WAL.
    build_lite(lite, true);
    // The same database at rest: every change checkpointed into the file.
    build_lite(lite_rest, false);
  }

  // The table of kRows rows, checkpointed; then the changes, one committed
  // transaction each left in the WAL (in_wal), else checkpointed too.
  static void build_lite(const std::string& path, bool in_wal) {
    for (const std::string& x : {path, path + "-wal", path + "-shm"}) std::remove(x.c_str());
    sqlite3* db = open_lite(path);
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
    if (!in_wal) sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    close_lite(db);
  }

  // Our file at rest: the database as the log leaves it, written as a tidy
  // writes it (table section only).
  void write_at_rest() {
    qdql_dbms dbms;
    qdgl_input_file in(cfg.c_str(), qdgl_file::deny_none);
    token_stream_of<qdql_token> ts(in, qdql_token_factory());
    qdql_db& db = dbms.insert_db(cfg.c_str(), ts, qdql_snapshot_scope);
    qdgl_output_file out(at_rest.c_str(), qdgl_output_file::mode_overwrite);
    db.stream_out(out);
    out.flush();
  }
  ~files() {
    for (const std::string& f : {cfg, at_rest, lite, lite + "-wal", lite + "-shm", lite_rest,
                                 lite_rest + "-wal", lite_rest + "-shm"})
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
void BM_qdql_load_at_rest(benchmark::State& state) { load(state, the_files().at_rest); }

void sqlite_open(benchmark::State& state, const std::string& path) {
  size_t rows = 0;
  for (auto _ : state) {
    sqlite3* db = files::open_lite(path);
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

void BM_sqlite_open_wal(benchmark::State& state) { sqlite_open(state, the_files().lite); }
void BM_sqlite_open_at_rest(benchmark::State& state) { sqlite_open(state, the_files().lite_rest); }

BENCHMARK(BM_qdql_load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_open_wal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qdql_load_at_rest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_open_at_rest)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  exc_t::be_quiet(true);
  return bench_ratio_main(argc, argv,
                          {
                              {"open with a log of 1000 changes: qdql / sqlite WAL", "BM_qdql_load",
                               "BM_sqlite_open_wal", "<= 1.5", false},
                              {"open at rest: qdql / sqlite", "BM_qdql_load_at_rest",
                               "BM_sqlite_open_at_rest", "<= 1.5", false},
                          });
}

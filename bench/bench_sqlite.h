// The registry benchmarks' SQLite baseline: one commit of a row to a file,
// in two settings: durable as the node's server keeps a hive (rollback
// journal, synchronous=FULL, the lock held), and as a registry that writes
// out lazily compares (WAL, synchronous=NORMAL: the commit reaches the log,
// the sync waits for the checkpoint).  One thread.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>

enum class bench_sqlite_mode { durable = 0, wal_normal = 1 };

// The benchmark body: state.range(0) is a bench_sqlite_mode; the database
// is made at path (and its WAL beside it).
inline void bench_sqlite_commit_row(benchmark::State& state, const std::string& path) {
  const auto mode = static_cast<bench_sqlite_mode>(state.range(0));
  const std::string file = path + (mode == bench_sqlite_mode::durable ? ".durable.db" : ".wal.db");
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("sqlite3_open failed");
    sqlite3_close(db);
    return;
  }
  const char* settings = mode == bench_sqlite_mode::durable
                             ? "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; PRAGMA locking_mode=EXCLUSIVE; "
                             : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA locking_mode=EXCLUSIVE; ";
  sqlite3_exec(db, (std::string(settings) + "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v BLOB)").c_str(),
               nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t(k, v) VALUES(1, ?)", -1, &s, nullptr);
  uint32_t v = 0;
  for (auto _ : state) {
    ++v;
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_blob(s, 1, &v, 4, SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) state.SkipWithError("the insert failed");
    sqlite3_reset(s);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("the commit failed");
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// The two settings' labels, as the ratios name them.
inline constexpr const char kBenchSqliteDurable[] = "sqlite commit of a row, rollback journal synchronous=FULL";
inline constexpr const char kBenchSqliteWal[] = "sqlite commit of a row, WAL synchronous=NORMAL";

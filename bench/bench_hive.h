// A hive file written straight in the hive schema of the node's server, in
// one transaction: the benchmarks' large registries, which a program then
// mounts (RegLoadKey) or restores (RegRestoreKey) as the product would a
// saved hive, instead of laying them one commit a value.  One thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "hive.h"

class bench_hive_file {
 public:
  // A new file at path holding only the hive's root (key id 1).
  explicit bench_hive_file(const std::string& path) {
    ok_ = sqlite3_open(path.c_str(), &db_) == SQLITE_OK &&
          exec("BEGIN;" + ntnode::hive_schema_sql("main") +
               "INSERT INTO hive_keys(id, parent, name, folded) VALUES(1, 0, '', '');") &&
          sqlite3_prepare_v2(db_, "INSERT INTO hive_keys(parent, name, folded) VALUES(?, ?, lower(?))", -1,
                             &key_, nullptr) == SQLITE_OK &&
          sqlite3_prepare_v2(db_, "INSERT INTO hive_values(key, name, folded, type, data) VALUES(?, ?, lower(?), ?, ?)",
                             -1, &value_, nullptr) == SQLITE_OK;
  }
  ~bench_hive_file() {
    sqlite3_finalize(key_);
    sqlite3_finalize(value_);
    sqlite3_close(db_);
  }
  bench_hive_file(const bench_hive_file&) = delete;
  bench_hive_file& operator=(const bench_hive_file&) = delete;

  // A key named name (ASCII) below the key parent (1: the root); its id, 0
  // when it failed.
  int64_t key(int64_t parent, const std::string& name) {
    if (!ok_) return 0;
    sqlite3_bind_int64(key_, 1, parent);
    sqlite3_bind_text(key_, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(key_, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    ok_ = sqlite3_step(key_) == SQLITE_DONE;
    sqlite3_reset(key_);
    return ok_ ? sqlite3_last_insert_rowid(db_) : 0;
  }
  // A value of the key: type and its bytes as the registry stores them.
  void value(int64_t key, const std::string& name, uint32_t type, const void* data, int size) {
    if (!ok_) return;
    sqlite3_bind_int64(value_, 1, key);
    sqlite3_bind_text(value_, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(value_, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(value_, 4, type);
    sqlite3_bind_blob(value_, 5, data, size, SQLITE_TRANSIENT);
    ok_ = sqlite3_step(value_) == SQLITE_DONE;
    sqlite3_reset(value_);
  }
  // A REG_SZ value (ASCII text), stored as UTF-16LE with its terminator.
  void text_value(int64_t key, const std::string& name, const std::string& text) {
    std::string wide;
    for (char c : text) {
      wide += c;
      wide += '\0';
    }
    wide.append(2, '\0');
    value(key, name, 1 /* REG_SZ */, wide.data(), static_cast<int>(wide.size()));
  }
  // Commits the file; false when any step failed.
  bool commit() { return ok_ && exec("COMMIT;"); }

 private:
  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* key_ = nullptr;
  sqlite3_stmt* value_ = nullptr;
  bool ok_ = false;
};

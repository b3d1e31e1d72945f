// One hive file: a SQLite file of our schema, held open without sharing
// while it is mounted.
//
// Durability as Windows writes its hives: while mounted, a commit goes to
// the file's write-ahead log ("<file>-wal") without a sync, so an answered
// change survives the death of any process (the log is read back at the
// next open) and only a machine's power loss can take the changes since
// the last flush.  flush() moves the log into the file and syncs it
// (RegFlushKey, the server's periodic flush, the unload); once closed the
// file is a plain rollback-journal database with nothing beside it.
//
// Schema:
//   hive_keys(id, parent, name, folded, class, security, written)
//     id 1 is the hive's root (parent 0, name ""); (parent, folded) unique,
//     folded the name in lower case, written a Windows file time.
//   hive_values(id, key, name, folded, type, data)
//     (key, folded) unique; id gives the order of enumeration (a value
//     keeps its place when it is set again).
// Invariants:
//   1. Every key but the root has a parent that exists.
//   2. Every value's key exists.
//   3. Ids come from AUTOINCREMENT: a deleted key's id is never reused, so
//      a handle to it stays dead (1018).
//
// Used by the server's one thread only.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "qdwin/file.h"

namespace ntnode {

// A prepared statement.  Made from a string literal it is prepared once per
// database and kept (reset when it leaves scope) until the hive closes;
// made from a std::string it is prepared for this use and finalized.
class stmt {
 public:
  stmt(sqlite3* db, const char* literal_sql);
  stmt(sqlite3* db, const std::string& sql);
  stmt(const stmt&) = delete;
  stmt& operator=(const stmt&) = delete;
  ~stmt();
  bool ok() const { return s_ != nullptr; }
  stmt& bind(int i, int64_t v);
  stmt& bind(int i, const std::string& v);
  stmt& bind_blob(int i, const std::string& v);
  // SQLITE_ROW, SQLITE_DONE or an error.
  int step();
  int64_t i64(int col);
  std::string text(int col);
  std::string blob(int col);
  void reset();

 private:
  sqlite3_stmt* s_ = nullptr;
  struct kept_statement* kept_ = nullptr;  // a kept one: reset, not finalized
};

// Finalizes the kept statements of db (before it closes).
void forget_statements(sqlite3* db);

// Statements of the schema, for a database attached under a schema name.
std::string hive_schema_sql(const std::string& schema);
// True when schema of db holds our two tables and the root.
bool hive_schema_ok(sqlite3* db, const std::string& schema);

class hive {
 public:
  // Opens (create: creating when missing) the file at the mapped path,
  // holding it without sharing: 0, or 2/3 missing, 32 held elsewhere,
  // 1009 not a hive.
  static uint32_t open(const std::string& path, bool create, std::unique_ptr<hive>* out);
  hive(const hive&) = delete;
  hive& operator=(const hive&) = delete;
  ~hive();

  sqlite3* db() const { return db_; }
  const std::string& path() const { return path_; }
  // Changes committed since the last flush.
  bool dirty() const;
  // The log written into the file and the file synced: 0, or 1009.
  uint32_t flush();

 private:
  hive() = default;
  sqlite3* db_ = nullptr;
  qdwin::fhandle hold_ = nullptr;
  std::string path_;
  int64_t flushed_ = 0;   // sqlite3_total_changes64 at the last flush
  bool logged_ = false;  // in write-ahead-log mode (a hive, opened)
};

}  // namespace ntnode

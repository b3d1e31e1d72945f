// Hive files: opening, holding and the schema (hive.h).
#include "hive.h"

#include <sys/stat.h>

#include <map>
#include <utility>

#include "qdwin/errors.h"

namespace ntnode {

struct kept_statement {
  sqlite3_stmt* s = nullptr;
  bool busy = false;  // in use by a stmt now: a second user prepares its own
};
namespace {

// Keyed by database and the literal's address (literals live as long as the program).
std::map<std::pair<sqlite3*, const char*>, kept_statement> g_kept;

}  // namespace

stmt::stmt(sqlite3* db, const char* literal_sql) {
  kept_statement& k = g_kept[{db, literal_sql}];
  if ((k.s != nullptr && !k.busy) ||
      (k.s == nullptr &&
       sqlite3_prepare_v3(db, literal_sql, -1, SQLITE_PREPARE_PERSISTENT, &k.s, nullptr) == SQLITE_OK)) {
    s_ = k.s;
    k.busy = true;
    kept_ = &k;
    return;
  }
  if (sqlite3_prepare_v2(db, literal_sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
}
stmt::stmt(sqlite3* db, const std::string& sql) {
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
}
stmt::~stmt() {
  if (kept_ == nullptr) {
    sqlite3_finalize(s_);
    return;
  }
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  kept_->busy = false;
}

void forget_statements(sqlite3* db) {
  for (auto it = g_kept.begin(); it != g_kept.end();) {
    if (it->first.first == db) {
      sqlite3_finalize(it->second.s);
      it = g_kept.erase(it);
    } else {
      ++it;
    }
  }
}
stmt& stmt::bind(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}
stmt& stmt::bind(int i, const std::string& v) {
  sqlite3_bind_text(s_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
  return *this;
}
stmt& stmt::bind_blob(int i, const std::string& v) {
  sqlite3_bind_blob(s_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
  return *this;
}
int stmt::step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
int64_t stmt::i64(int col) { return sqlite3_column_int64(s_, col); }
std::string stmt::text(int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  return p ? std::string(p, size_t(sqlite3_column_bytes(s_, col))) : std::string();
}
std::string stmt::blob(int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
  return p ? std::string(p, size_t(sqlite3_column_bytes(s_, col))) : std::string();
}
void stmt::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

std::string hive_schema_sql(const std::string& schema) {
  return "CREATE TABLE " + schema +
         ".hive_keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, "
         "name TEXT NOT NULL, folded TEXT NOT NULL, class TEXT NOT NULL DEFAULT '', "
         "security BLOB, written INTEGER NOT NULL DEFAULT 0, UNIQUE(parent, folded));"
         "CREATE TABLE " +
         schema +
         ".hive_values(id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL, "
         "name TEXT NOT NULL, folded TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, "
         "UNIQUE(key, folded));";
}

bool hive_schema_ok(sqlite3* db, const std::string& schema) {
  std::string sql = "SELECT count(*) FROM " + schema +
                    ".sqlite_master WHERE type='table' AND name IN ('hive_keys','hive_values')";
  stmt tables(db, sql);
  if (!tables.ok() || tables.step() != SQLITE_ROW || tables.i64(0) != 2) return false;
  sql = "SELECT count(*) FROM " + schema + ".hive_keys WHERE id=1 AND parent=0";
  stmt root(db, sql);
  return root.ok() && root.step() == SQLITE_ROW && root.i64(0) == 1;
}

uint32_t hive::open(const std::string& path, bool create, std::unique_ptr<hive>* out) {
  using namespace qdwin;
  std::unique_ptr<hive> h(new hive);
  h->path_ = path;
  h->hold_ = create_file(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                         create ? OPEN_ALWAYS : OPEN_EXISTING, false);
  if (h->hold_ == nullptr) return get_last_error();
  struct stat st{};
  // Only a base hive starts from an empty file; a file to load must be a hive already.
  bool empty = create && ::stat(path.c_str(), &st) == 0 && st.st_size == 0;
  if (sqlite3_open_v2(path.c_str(), &h->db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    return 1009;
  sqlite3_busy_timeout(h->db_, 0);
  // Nobody else may open a mounted file anyway (held without sharing), so
  // SQLite keeps its lock and page cache between calls instead of checking
  // the file again for every statement.
  sqlite3_exec(h->db_, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
  if (empty) {
    std::string sql = "BEGIN;" + hive_schema_sql("main") +
                      "INSERT INTO hive_keys(id, parent, name, folded) VALUES(1, 0, '', '');"
                      "COMMIT;";
    if (sqlite3_exec(h->db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return 1009;
  }
  if (!hive_schema_ok(h->db_, "main")) return 1009;
  // A hive only (a file that is none stays as it was): the log without
  // shared memory (the lock is exclusive), commits without a sync.
  if (sqlite3_exec(h->db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr,
                   nullptr) != SQLITE_OK)
    return 1009;
  h->logged_ = true;
  *out = std::move(h);
  return 0;
}

bool hive::dirty() const { return db_ != nullptr && sqlite3_total_changes64(db_) != flushed_; }

uint32_t hive::flush() {
  flushed_ = sqlite3_total_changes64(db_);
  return sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
                 SQLITE_OK
             ? 0
             : 1009;
}

hive::~hive() {
  // SQLite first: closing the holder's descriptor while SQLite has the file
  // open would drop SQLite's own locks on it.
  forget_statements(db_);
  // The log into the file, synced, and the file back to a rollback journal:
  // nothing stays beside it.
  if (logged_)
    sqlite3_exec(db_, "PRAGMA synchronous=FULL; PRAGMA journal_mode=DELETE", nullptr, nullptr,
                 nullptr);
  sqlite3_close(db_);
  if (hold_ != nullptr) qdwin::close_handle(hold_);
}

}  // namespace ntnode

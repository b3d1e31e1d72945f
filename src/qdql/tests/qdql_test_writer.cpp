// Test helper: opens a database file as a process-scope context does (read,
// tidy) and makes `count` logged changes to table t, each an insert of the
// next number, every third followed by an update that rewrites it.
// Usage: qdql_test_writer <file> <count>.  Exit code 0 when all are done.
#include <stdlib.h>

#include <string>

#include "qdgl_input.h"
#include "qdgl_sync.h"
#include "qdql_db.h"
#include "qdql_pgm.h"
#include "qdql_token.h"

namespace {
void exec(qdql_db& db, const std::string& sql) {
  qdgl_sync_monitor lock(db);
  qdgl_input_str in(sql.c_str());
  token_stream_of<qdql_token> ts(in, qdql_token_factory());
  qdql_pgm pgm(ts);
  delete pgm.exec(db);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int count = atoi(argv[2]);
  try {
    qdql_dbms dbms;
    qdql_db* db;
    {
      qdgl_input_file in(argv[1], qdgl_file::deny_write);
      token_stream_of<qdql_token> ts(in, qdql_token_factory());
      db = &dbms.insert_db(argv[1], ts, qdql_process_scope);
    }
    db->tidy(0);
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      exec(*db, "insert into t (n) values (" + n + ")");
      if (i % 3 == 2) exec(*db, "update t set n = " + n + " where n = " + n);
    }
  } catch (const exc_t&) {
    return 1;
  }
  return 0;
}

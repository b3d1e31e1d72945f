// The outside calls of the daemon's settings and incarnation (GsEnv), behind
// a table that tests may replace to feed tables and inject failures: the
// database calls, in the form of the database's procedural interface
// (handles are opaque), and the database names.
//
// Called by gs_get_env_init and gs_increment_incarnation_number, on the
// main thread.  Replace entries only on the main thread; a replacement must
// stay valid until qdgsd_env_reset_os() restores the real calls (tests use
// qdtest::scoped_os).
#pragma once

#include <cstdint>

struct qdgsd_env_os_calls {
  // Every database call returns 0 on success.
  uint32_t (*open)(void** db, const char* file, int action, int scope);
  uint32_t (*close)(void* db);
  // Runs one statement with two integer placeholders.
  uint32_t (*exec)(void* db, const char* statement, int a, int b);
  uint32_t (*tableNew)(void** table, void* db, const char* statement);
  uint32_t (*tableEmpty)(void* table, int* empty);
  uint32_t (*tableSize)(void* table, int* rows);
  uint32_t (*tableDelete)(void* table);
  // 0x20040000 when the table has no row.
  uint32_t (*rowIterNew)(void** iterator, void* table);
  uint32_t (*rowIterDelete)(void* iterator);
  // The text stays valid until the table is deleted.
  uint32_t (*getChar)(void* iterator, const char* column, const char** text);
  uint32_t (*getI32)(void* iterator, const char* column, int* value);
  // The database names, as the configuration-access library gives them
  // (kind 1 computer, 2 cluster).  0 on success, the path then being a
  // qdpl_malloc'd text that the caller frees.
  uint32_t (*databaseName)(int kind, char** path);
};

// The table in use: the database's procedural interface (computer and
// cluster scopes through the node's database daemon) until replaced.
qdgsd_env_os_calls& qdgsd_env_os();
// Back to the real calls.
void qdgsd_env_reset_os();

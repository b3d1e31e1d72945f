// qdts internals: the outside calls of the topology client, behind three
// tables that tests may replace: the platform layer's sessions and shared
// memory, the settings read (database paths, qdts_environment, kernel-object
// names) and the host lookups.  Used by the library's own sources and by its
// tests only.
//
// Called by the hb_ calls, on the thread that made each (several threads
// of a client may be inside the library at once).  Replace entries only
// while no other thread is inside the library; a replacement must stay valid
// until the table's reset restores the real calls (tests use
// qdtest::scoped_os), that is past the hb_terminate that ends the session
// it served.
#pragma once

#include <stdint.h>

#include "qdpl_session.h"

// Platform layer calls.
struct qdts_platform_os_calls {
  qdpl_rc (*session_client_new)(qdpl_session*, const char*, int, int, int);
  qdpl_rc (*session_delete)(qdpl_session);
  qdpl_rc (*outmsg_new)(qdpl_outmsg*, qdpl_session, int, void**);
  qdpl_rc (*write_block)(qdpl_outmsg);
  qdpl_rc (*outmsg_delete)(qdpl_outmsg);
  qdpl_rc (*read_block)(qdpl_inmsg*, qdpl_session, void**, int*, int*);
  qdpl_rc (*read_timed_block)(qdpl_inmsg*, qdpl_session, void**, int*, int*, int);
  qdpl_rc (*inmsg_delete)(qdpl_inmsg);
  qdpl_rc (*mem_shared_new)(qdpl_mem*, void**, const char*, int, int);
  qdpl_rc (*mem_shared_delete)(qdpl_mem, int);
};
qdts_platform_os_calls& qdts_platform_os();
void qdts_platform_reset_os();

// One row read of qdts_environment from one database.
struct ts_env_row {
  int rows = 0;                // rows of the table
  uint32_t column_rc[3] = {};  // per column: 0 read, else the failure's code
  char value[3][256] = {};     // local_comm, mem_shared_1_name, mem_shared_2_name
};
// The settings read.  The real calls read the database files through the
// database library and ask the configuration-access library for names.
struct qdts_settings_os_calls {
  uint32_t (*get_db_name)(int scope, char** path);  // 1 computer, 2 cluster
  // Opens the database, selects "select * from qdts_environment" and reads
  // the three columns of the first row.  Status codes: 1 open failed, 2
  // select failed (rc holds the database's code).
  int (*read_env)(const char* path, int scope, ts_env_row* row, uint32_t* rc);
  uint32_t (*get_object_name)(const char* logical, char** name);
};
qdts_settings_os_calls& qdts_settings_os();
void qdts_settings_reset_os();

// Host lookups: name to first IPv4 address, address to official name.
struct qdts_host_os_calls {
  bool (*by_name)(const char* name, uint32_t* address);
  bool (*by_address)(uint32_t address, char* name, int size);
};
qdts_host_os_calls& qdts_host_os();
void qdts_host_reset_os();

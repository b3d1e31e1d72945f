// Seams of the node server: the calls through which it ends a hive call's
// transaction, so that tests fail the commit or stop the server inside a
// transaction.  One table per process (<module>_os form, see
// testing/qdtest/qdtest_seam.h); replace entries only while the server's
// thread is not inside a call.
#pragma once
#include <sqlite3.h>

struct ntnoded_os_calls {
  // Called inside every changing call's transaction, after its changes and
  // before the commit; call is the wire op's name ("restore", "set", ...).
  void (*in_transaction)(const char* call);
  // Commits the transaction of db: SQLITE_OK, or a failure after which the
  // server rolls back and answers 1016.
  int (*commit)(sqlite3* db);
};

ntnoded_os_calls& ntnoded_os();
void ntnoded_reset_os();

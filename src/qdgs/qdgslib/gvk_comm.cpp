// The daemon channel: the local_comm endpoint from the qdgs_environment
// table of the cluster database, the session to the daemon, and the framing
// of messages (16-bit type, two zero bytes, the body).
#include <stddef.h>

#include "gvk_internal.h"
#include "qdcf.h"
#include "qdql_api.h"

// Finds the daemon's endpoint name, opens a session on it and moves framed messages over that
// session. gs_get_env_init must run first: it reads the name from the database and keeps it behind
// g_gs_config_data, from which gs_get_env hands out copies. comm_init uses one such copy to open
// the session. write_comm, read_comm and comm_drop then work on supplicant.session, so that has to
// be set before messages are exchanged.
void** g_gs_config_data;
const char GS_local_comm[] = "local_comm";
const char environment_statement[] = "select * from qdgs_environment";
const char* kcluster_DB = "qdcluster.cfg";
void* configDB;

namespace {

constexpr unsigned long kEnvFailure = 0x0332001E;
constexpr unsigned long kEnvInfo = 0x00320022;

// Counts the terminating NUL in the allocation. Returns null when memory runs out; otherwise the
// caller owns the copy and releases it with qdgs_os().free.
char* copy_text(const char* text) {
  size_t n = strlen(text) + 1;
  char* c = static_cast<char*>(qdgs_os().malloc(static_cast<int>(n)));
  if (c) memcpy(c, text, n);
  return c;
}

// Releases both levels, the text and the cell that points to it. Clearing the global makes a
// second call do nothing.
void drop_env() {
  if (g_gs_config_data) {
    qdgs_os().free(*g_gs_config_data);
    qdgs_os().free(g_gs_config_data);
  }
  g_gs_config_data = nullptr;
}

// Reads the one row's local_comm: 0 and a copy of the text, or 5 or 33.
int read_local_comm(qdql_context* db, char** text) {
  qdql_relation* table = nullptr;
  uint32_t rc = qdql_table_new(&table, db, environment_statement);
  if (rc != 0) {
    gvk_log(kEnvFailure,
            "QDGS Library: Failed on qdql_table_new() for the GS environment data, rc is %lx\n",
            static_cast<unsigned long>(rc));
    return GVK_NO_CONFIGURATION;
  }
  // Starts as the failure code, so the branches below need only log; just the allocation failure
  // and the success change it.
  int result = GVK_NO_CONFIGURATION;
  int empty = 0;
  unsigned rows = 0;
  qdql_cursor* row = nullptr;
  const char* value = nullptr;
  // This branch returns early and so deletes the table itself. If the emptiness query fails,
  // control goes on to the row count, which rejects a table without exactly one row.
  if (qdql_table_empty(table, &empty) == 0 && empty) {
    gvk_log(kEnvInfo, "QDGS Library: Empty Table");
    rc = qdql_table_delete(table);
    if (rc != 0)
      gvk_log(kEnvFailure, "QDGS Library: Failed deleting table, rc is %lx\n",
              static_cast<unsigned long>(rc));
    else
      gvk_log(kEnvFailure, "QDGS Library: Global table has zero rows.\n");
    return GVK_NO_CONFIGURATION;
  }
  if ((rc = qdql_table_size(table, &rows)) != 0 || rows != 1) {
    gvk_log(kEnvFailure, rows == 0 ? "QDGS Library: Global table has zero rows.\n"
                                   : "QDGS Library: Number of rows != 1. Exiting\n");
  } else if ((rc = qdql_row_iter_new(&row, table)) != 0) {
    gvk_log(kEnvFailure,
            rc == QDQL_NO_MORE
                ? "QDGS Library: Failed on qdql_row_iter_new(), rc is %lx.  The configuration may "
                  "be bad.\n"
                : "QDGS Library: Failed on qdql_row_iter_new(), rc is %lx.  I am confused.\n",
            static_cast<unsigned long>(rc));
  } else if ((rc = qdql_row_iter_get_char(row, GS_local_comm, &value)) != 0 || !value) {
    gvk_log(kEnvFailure, "QDGS Library: Error in getting Supp Comm, rc is %lx\n",
            static_cast<unsigned long>(rc));
  } else if (!(*text = copy_text(value))) {
    gvk_log(kEnvFailure,
            "QDGS Library: unable to allocate memory for the GS_local_comm variable.\n");
    result = GVK_OUT_OF_MEMORY;
  } else {
    result = 0;
  }
  // The branches of the chain above all meet here. The column text was copied beforehand, so the
  // result does not depend on the table's storage.
  qdql_table_delete(table);
  return result;
}

}  // namespace

// May be run again, since the former value is dropped first. On each failure return
// g_gs_config_data is null, so gs_get_env then answers GVK_NO_CONFIGURATION rather than an old
// name.
int gs_get_env_init() {
  drop_env();
  char* name = nullptr;
  if (qdcf_get_db_name(qdcf_scope_cluster, &name) != 0 || !name) {
    // The default is copied to the heap so that name can be freed the same way whichever source it
    // came from.
    name = copy_text(kcluster_DB);
    if (!name) return GVK_OUT_OF_MEMORY;
    gvk_log(kEnvInfo,
            "QDGS Library: Failed to get the name of the Cluster Database - defaulting to %s",
            name);
  }
  gvk_log(kEnvInfo, "QDGS Library: cluster_database is %s\n", name);
  g_gs_config_data = static_cast<void**>(qdgs_os().malloc(sizeof(void*)));
  if (!g_gs_config_data) {
    qdgs_os().free(name);
    return GVK_OUT_OF_MEMORY;
  }
  *g_gs_config_data = nullptr;
  qdql_context* db = nullptr;
  uint32_t rc =
      qdql_database_open(&db, name, static_cast<qdql_action_requested>(18), qdql_cluster_scope);
  if (rc != 0) {
    gvk_log(kEnvFailure, "QDGS Library: Failed to open %s, rc is %lx\n", name,
            static_cast<unsigned long>(rc));
    qdgs_os().free(name);
    drop_env();
    return GVK_NO_CONFIGURATION;
  }
  qdgs_os().free(name);
  char* text = nullptr;
  int result = read_local_comm(db, &text);
  qdql_database_close(db);
  if (result != 0) {
    drop_env();
    return result;
  }
  *g_gs_config_data = text;
  gvk_log(kEnvInfo, "QDGS Library: GS Local Comm is %s\n", text);
  return 0;
}

// Gives the caller its own copy to free. A null or different column name answers 30, and *value is
// written only on success.
int gs_get_env(void** value, const char* column) {
  if (!column || strcmp(column, GS_local_comm) != 0) return 30;
  if (!g_gs_config_data || !*g_gs_config_data) return GVK_NO_CONFIGURATION;
  char* c = copy_text(static_cast<const char*>(*g_gs_config_data));
  if (!c) return GVK_OUT_OF_MEMORY;
  *value = c;
  return 0;
}

int comm_init(qdpl_session* session) {
  void* name = nullptr;
  int rc = gs_get_env(&name, GS_local_comm);
  if (rc != 0) {
    gvk_log(kEnvFailure, "GS_Local_Comm not specified.");
    return rc;
  }
  gvk_trace(ID_INTERNAL, "basename is %s\n", static_cast<char*>(name));
  qdpl_rc prc = qdgs_os().session_client_new(session, static_cast<char*>(name), 0, 5000, 0);
  // The name is needed only for the call above, so it is freed before the result is looked at,
  // which covers success and failure alike.
  qdgs_os().free(name);
  if (prc != 0) {
    gvk_log(kEnvFailure, "Communication channel could not be created: rc is %ld\n",
            static_cast<long>(prc));
    return GVK_NO_DAEMON_CHANNEL;
  }
  return 0;
}

// Answers -1 when the outgoing block cannot be prepared and GVK_WRITE_FAILED when it cannot be
// written. header->length counts the body alone; the header size is added here.
int write_comm(const kgs_msg_hdr* header, const void* body) {
  gvk_trace(ID_INTERNAL, "type of daemon message is %d\nlength of daemon_message is %d\n",
            header->type, header->length);
  qdpl_outmsg msg = nullptr;
  void* data = nullptr;
  const int head = static_cast<int>(sizeof(kgs_msg_hdr));
  int size = header->length + head;
  qdpl_rc rc = qdgs_os().outmsg_new(&msg, supplicant.session, size, &data);
  if (rc != 0) {
    gvk_trace(ID_INTERNAL, "commRC for qdpl_outmsg_new (header) is %lx\n",
              static_cast<unsigned long>(rc));
    return -1;
  }
  char* p = static_cast<char*>(data);
  // The length word goes out as 0: the daemon takes the block's length.
  put16(p + offsetof(kgs_msg_hdr, type), header->type);
  put16(p + offsetof(kgs_msg_hdr, length), 0);
  // With a length of 0 the body is not touched, so a message of only a header may pass null.
  if (header->length) memcpy(p + head, body, header->length);
  if (qdgs_os().outmsg_set_length(msg, size) != 0) {
    qdgs_os().outmsg_delete(msg);
    return -1;
  }
  rc = qdgs_os().write_block(msg);
  // The block is deleted whether or not the write worked; rc keeps the write's result for the test
  // below.
  qdgs_os().outmsg_delete(msg);
  if (rc != 0) {
    gvk_trace(ID_INTERNAL, "commRC for qdpl_write_block is %lx\n", static_cast<unsigned long>(rc));
    return GVK_WRITE_FAILED;
  }
  return 0;
}

// A timeout of 0xFFFFFFFF waits without limit; other values use the timed read, masked to 31 bits
// so that the int argument cannot be negative. On success the caller owns *buffer.
int read_comm(void** buffer, int* length, uint32_t timeout) {
  qdpl_inmsg msg = nullptr;
  void* data = nullptr;
  int n = 0;
  qdpl_rc rc = timeout == 0xFFFFFFFFu
                   ? qdgs_os().read_block(&msg, supplicant.session, &data, &n, nullptr)
                   : qdgs_os().read_timed_block(&msg, supplicant.session, &data, &n, nullptr,
                                                static_cast<int>(timeout & 0x7FFFFFFF));
  // An expired timed read is an ordinary outcome and is returned without a trace. The same code
  // from the unlimited read falls through and is treated as a failure.
  if (rc == QDPL_RC_TIMEOUT && timeout != 0xFFFFFFFFu) return static_cast<int>(rc);
  if (rc != 0) {
    gvk_trace(ID_INTERNAL, "commRC for qdpl_read_block is %lx\n", static_cast<unsigned long>(rc));
    return static_cast<int>(rc);
  }
  *buffer = qdgs_os().malloc(n > 0 ? n : 1);
  // An empty message still asks for one byte, so null here means that allocation failed. The
  // incoming message is released on this path too.
  if (!*buffer) {
    gvk_trace(ID_INTERNAL, "Unable to allocate the %d bytes needed: *bufptr == NULL\n", n);
    qdgs_os().inmsg_delete(msg);
    return GVK_OUT_OF_MEMORY;
  }
  // The bytes are copied because data belongs to msg, which is deleted just below.
  if (n) memcpy(*buffer, data, n);
  *length = n;
  rc = qdgs_os().inmsg_delete(msg);
  if (rc != 0) {
    // The message is whole in the buffer: a failed release loses nothing.
    gvk_trace(ID_INTERNAL, "commRC for qdpl_inmsg_delete is %lx\n", static_cast<unsigned long>(rc));
  }
  return 0;
}

// Clearing the pointer lets this be called again, or without a session, with no effect.
void comm_drop() {
  if (supplicant.session) qdgs_os().session_delete(supplicant.session);
  supplicant.session = nullptr;
}

// qdql_daemon_client.h: the client of the configuration database daemon.
//
// Databases of computer scope (2), cluster scope (3) and every scope above
// are held by the node's database daemon qdqld.  A qdql_context_computer_local
// owns no data but the daemon's handle of its database: every operation is
// one text request over the core build's text RPC, on one connection that the
// whole process shares.  The connection is made by the first request: the
// settings come from the one row of qdql_environment in the cluster database
// (local_comm: the daemon's service name; server_connect_retry_count: how
// many failed attempts are followed by another; server_connect_retry_timeout:
// the pause in ms between attempts), read in snapshot scope.  A connection
// whose server was found dead is forgotten, and the next request connects
// anew with freshly read settings.
//
// Requests (one line each, the reply read with the SQL lexer):
//   open 'path' action scope   reply: the handle (an integer)
//   close handle               reply: ignored
//   exec handle statement      reply: empty
//   selection handle statement reply: a table name and the table's body
//   tidy handle                reply: empty
//   export handle 'path'       reply: empty
//   action handle              reply: the action performed (an integer)
// Paths are the full path of the name, between single quotes with every
// quote inside doubled.  Any other reply is the daemon's error reply: "exc",
// the daemon's file, line, status code and message (exactly five tokens);
// it is thrown here as the exception of that code (exc_t::throw_qdgl_error)
// with " (FROM QDQLD.EXE)" appended to the message.
//
// Failures (general library exceptions):
//   - the cluster database's path cannot be had: exc_unmapped_t carrying
//     the configuration-access library's status code;
//   - the settings cannot be read or qdql_environment has not exactly one
//     row: the opening or query exception, or exc_assertion_failed_t
//     ("assertion failed: env.size() == 1");
//   - every connection attempt failed (retry count + 1 attempts, at least
//     one, a pause between two): exc_server_died_t ("exc_server_died",
//     0x20030019);
//   - a request cannot be sent or its reply cannot be read, the daemon's
//     closing the connection before its reply included: exc_comm_failure_t;
//     the connection is then forgotten;
//   - a context whose connection was replaced meanwhile: exc_server_died_t
//     without any request (its handle belonged to the old connection);
//   - an error reply with more than five tokens: exc_assertion_failed_t
//     ("assertion failed: tokens.new_token() == 0");
//   - an empty reply to "open" or "action": exc_unexpected_end_of_input_t;
//   - the constructor by cluster index, get_db, get_timestamp, push_back:
//     exc_should_not_execute_t ("exc_should_not_execute").
// The destructor never throws: closing drops every failure.
//
// Threads: any thread.  One process-wide lock serialises the requests, so
// threads that bypass the procedural interface's own lock never interleave
// on the shared connection; it is held while a reply is awaited.
#pragma once

#include <stdint.h>

#include "qdgl_ntarray.h"
#include "qdgl_rpc.h"
#include "qdql_context.h"
#include "qdql_daemon_os.h"
#include "qdql_token.h"

class qdql_context;

class qdql_context_computer_local : public qdql_context_imp {
 public:
  // Sends "open" and keeps the handle of the reply.
  qdql_context_computer_local(const qdql_db_name& name, qdql_action_requested action,
                              qdql_scope_requested scope);
  // Not available: exc_should_not_execute_t.
  explicit qdql_context_computer_local(long cluster_index);
  qdql_context_computer_local(const qdql_context_computer_local&) = delete;
  qdql_context_computer_local& operator=(const qdql_context_computer_local&) = delete;
  // Sends "close"; drops every failure.
  ~qdql_context_computer_local() override;

  void exec(const char* statement) override;
  // A new table made from the reply; the caller owns it.
  qdql_table_imp* select(const char* statement) override;
  // The id is not sent.
  void tidy(unsigned long id) override;
  void export_db(const char* file) const override;
  qdql_db* get_db() const override;
  // Sends "action".
  int get_action_performed() const override;
  // 2, whatever scope was asked for, without a request.
  qdql_scope_requested get_scope_requested() const override { return qdql_computer_scope; }
  qdql_timestamp get_timestamp() const override;
  void push_back(qdql_table_imp& table) override;

  uint32_t get_handle() const { return _handle; }

 private:
  uint32_t _handle;
  uint64_t _connection;  // the shared connection that opened it
};

// Sends one request (for "diagnostic", "cluster", "tidy_all") on a connection
// of its own to the daemon named by the settings, one attempt (a failed
// connection is the socket layer's exc_comm_failure_t).  The reply is
// awaited in both forms, as the text RPC ends every exchange; with
// read_reply its first token is read, and an error reply is thrown as the
// daemon's exception; without, the reply is not examined.  Throws the
// library's exceptions as above.
void qdql_daemon_send(const char* request, bool read_reply);

// The column of the one row of table, by "select %i from %i" on ctx; any
// other row count throws exc_assertion_failed_t ("assertion failed:
// env.size() == 1"), a value of another type its conversion error.
qdgl_ntarray_of<char, 0> ctx_getenv_str(const qdql_context& ctx, const char* table,
                                        const char* column);
int ctx_getenv_int(const qdql_context& ctx, const char* table, const char* column);

// Reads the rest of an error reply (its marker already read) and throws the
// daemon's exception here.
[[noreturn]] void throw_daemon_error(token_stream_of<qdql_token>& reply);

// The client reaches its platform through qdql_daemon_os.h.

// Forgets the shared connection (the next request connects anew); contexts
// opened on it are stale from then on.
void qdql_daemon_disconnect();
